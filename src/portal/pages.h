// The owner's web pages: sign-in by a one-time link (opened, then confirmed by a click), the account's
// devices ("/": computers and viewers with role, state and last sighting, each renamed or removed there), the
// enrollment confirmation ("/verify") and sign-out. Removing a device revokes it (its credential is refused
// from then on) and ends its live sessions through the broker.
//
// Every page checks that Host names the portal's origin and that a form post (and any request with an
// Origin) comes from the portal's own pages (FromOwnPages); every form carries a CSRF token bound to the
// sign-in session.
// The session cookie is HttpOnly, Secure and SameSite=Strict and stands only for its SHA-256 in the store.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/html.h"
#include "portal/broker.h"
#include "portal/enrollment.h"
#include "portal/limits.h"
#include "portal/service.h"
#include "portal/store.h"

namespace tw::portal {

struct PageRequest {
  std::string method;  // "GET" or "POST"
  std::string path;
  std::map<std::string, std::string> params;  // query, or the form of a POST
  std::string cookie;                         // the Cookie header
  std::string host;                           // the Host header
  std::string origin;                         // the Origin header ("" when absent)
  std::string fetch_site;                     // the Sec-Fetch-Site header ("" when absent)
};

struct PageResponse {
  int status = 200;
  std::string content_type = "text/html; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

class Pages {
 public:
  static constexpr int64_t kSignInSeconds = 600;
  static constexpr int64_t kWebSessionSeconds = 12 * 3600;
  static constexpr const char* kCookie = "tw_session";
  static constexpr const char* kSignInCookie = "tw_sign_in";  // anchors the sign-in form's CSRF token

  Pages(Store& store, Enrollment& enrollment, Broker& broker, Presence& presence, const Settings& settings, Clock clock)
      : store_(store),
        enrollment_(enrollment),
        broker_(broker),
        presence_(presence),
        settings_(settings),
        clock_(std::move(clock)),
        lookups_(1.0 / 6.0 / settings.instances, 10.0 / settings.instances) {}

  // Whether the portal serves path as a page.
  static bool Serves(const std::string& method, const std::string& path);
  PageResponse Handle(const PageRequest& req);

 private:
  PageResponse home(const PageRequest& req, const std::string& email, const std::string& csrf);
  PageResponse verify(const PageRequest& req, const std::string& email, const std::string& csrf);
  // session: the browser's sign-in session token ("" none); current: its account ("" when not signed in).
  PageResponse signIn(const PageRequest& req, const std::string& session, const std::string& current);
  PageResponse signOut(const PageRequest& req, const std::string& token);
  // POST /devices/rename and /devices/remove (the latter asks once more before it acts).
  PageResponse manage(const PageRequest& req, const std::string& email, const std::string& csrf);
  // One table row of a device with its state, last sighting and forms.
  std::string deviceRow(const Device& d, const std::string& csrf, int64_t now);

  Store& store_;
  Enrollment& enrollment_;
  Broker& broker_;
  Presence& presence_;
  const Settings& settings_;
  Clock clock_;
  // Codes tried per account: a code is the only secret of a waiting computer, so nobody may guess at it.
  // Each of several instances holds its share, so the account's tries in all stay within the budget.
  RateLimiter lookups_;
};

// Creates a one-time sign-in link for an existing account: the token is printed once and stored only as
// its SHA-256, valid for 10 minutes.
base::Result<std::string> NewSignInLink(Store& store, const std::string& origin, const std::string& email, int64_t now);

using base::EscapeHTML;

// "host[:port]" of an origin, as a request's Host header names it.
std::string HostOfOrigin(const std::string& origin);
// Whether a request may act as one from the portal's pages: its Origin is the portal's origin, or it has
// none (or "null", which a browser sends where a referrer policy or a redirect hides it) and the browser
// says by Sec-Fetch-Site that the request comes from the same origin. A navigation (GET without Origin)
// passes too. Browsers set both headers themselves; no page can choose them.
bool FromOwnPages(const PageRequest& req, const std::string& origin);
// The Referrer-Policy of every page: same-origin form posts keep their Origin, other sites learn nothing
// (the sign-in link carries its token in the query).
inline constexpr const char* kReferrerPolicy = "same-origin";
// Equality of two texts without regard to ASCII letter case (host names).
bool EqualFoldASCII(std::string_view a, std::string_view b);
// The value of the cookie `name` in a Cookie header, or "" when it has none.
std::string CookieValue(const std::string& header, const std::string& name);

// A whole HTML page of the portal: the head (charset, viewport, the stylesheet, the script when there is one,
// deferred, and the title with " · Tidewell") and body. The title and paths are escaped here; body is markup
// the caller has built with EscapeHTML around everything that is not its own.
std::string HTMLDocument(const std::string& title, const std::string& stylesheet, const std::string& script,
                         const std::string& body);
// A page of a title and one paragraph of text (both escaped), in the style of the owner's pages.
PageResponse PlainPage(int status, const std::string& title, const std::string& text);

}  // namespace tw::portal
