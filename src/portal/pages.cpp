/*
 * Serves the portal's HTML pages: sign-in, the device list with rename and remove, and the
 * confirmation of a computer's code. Handle checks the host and origin, finds the account through
 * the session cookie, checks the form token of a POST and then picks one page method; it adds the
 * common headers to whatever comes back. The page methods join HTML by hand and pass it through
 * page and layout, so text from outside has to go through EscapeHTML where it is joined. Changes
 * happen on POST and end in a redirect or a result page. Session and sign-in tokens reach the
 * store only as hashes.
 */
#include "portal/pages.h"

#include <algorithm>
#include <cctype>
#include <ctime>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/html.h"
#include "portal/input.h"
#include "rendezvous/signal.h"

namespace tw::portal {

using base::Error;
using base::Result;

namespace {

// Handle answers this text at /style.css; its content policy allows styles from the portal itself
// but no inline ones, so new rules belong here. The order matters: input.name and input[type=text]
// have equal specificity, and the later rule wins, which gives device names normal spacing and
// case.
constexpr const char* kStyle = R"(body{font:16px/1.5 system-ui,sans-serif;margin:0;background:#f4f6f8;color:#1b2733}
header{background:#12344d;color:#fff;padding:.8em 1.5em;display:flex;justify-content:space-between;align-items:center}
header a{color:#fff;text-decoration:none;font-weight:600}
main{max-width:46em;margin:2em auto;padding:0 1em}
section{background:#fff;border-radius:8px;padding:1.2em 1.5em;box-shadow:0 1px 3px rgba(0,0,0,.12);margin-bottom:1.2em}
table{border-collapse:collapse;width:100%}th,td{text-align:left;padding:.5em;border-bottom:1px solid #e3e8ee}
.online{color:#177245;font-weight:600}.offline{color:#7a8793}
button{font:inherit;padding:.45em 1.1em;border-radius:6px;border:1px solid #12344d;background:#12344d;color:#fff;cursor:pointer}
a.button{display:inline-block;padding:.45em 1.1em;border-radius:6px;background:#12344d;color:#fff;text-decoration:none}
button.secondary{background:#fff;color:#12344d}button:disabled{opacity:.45;cursor:default}
input[type=text]{font:inherit;padding:.4em;border:1px solid #9aa8b5;border-radius:6px;letter-spacing:.15em;text-transform:uppercase}
code{background:#eef1f4;padding:.1em .35em;border-radius:4px}.code{font-size:1.6em;letter-spacing:.2em;font-weight:700}
.note{color:#56636f;font-size:.92em}.error{color:#a1261b;font-weight:600}
header form{margin:0}header button{background:transparent;border-color:#fff}
.busy{color:#9a5b00;font-weight:600}td form{display:inline;margin:0 .3em 0 0}
input.name{letter-spacing:normal;text-transform:none;width:11em}
)";

// The CSRF token of a sign-in session: derived from the session's secret, so it needs no storage and is
// worthless without the cookie that an attacker's page cannot read.
std::string csrfOf(const std::string& token) {
  // The prefix differs from the one in signInCsrfOf, so a token made for one kind of form does not
  // pass for the other, even over equal cookie text.
  return base::Base64RawURLEncode(base::Sha256("tidewell-portal-csrf:" + token));
}

// The CSRF token of the sign-in form, which is posted before any sign-in session exists: derived from a
// cookie of its own (SameSite=Strict, so another site's form post arrives without it).
std::string signInCsrfOf(const std::string& cookie) {
  return base::Base64RawURLEncode(base::Sha256("tidewell-portal-sign-in-csrf:" + cookie));
}

// A missing parameter and an empty one look the same to the callers.
std::string param(const PageRequest& req, const std::string& name) {
  auto it = req.params.find(name);
  return it == req.params.end() ? std::string() : it->second;
}

// Formats Unix seconds in UTC, so the text does not depend on the server's time zone: 86400 gives
// "1970-01-02 00:00 UTC". Zero and negative values mean that there is no time to show.
std::string when(int64_t unix) {
  if (unix <= 0) return "never";
  std::time_t t = static_cast<std::time_t>(unix);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M UTC", &tm);
  return buf;
}

// content is inserted as markup and must already be escaped, while title is escaped in
// HTMLDocument. An empty email leaves out the sign-out form; with an email, csrf must be the
// session's token, or Handle will refuse that form.
std::string layout(const std::string& title, const std::string& email, const std::string& csrf,
                   const std::string& content) {
  std::string header = "<header><a href=\"/\">Tidewell</a>";
  if (!email.empty()) {
    header += "<form method=\"post\" action=\"/sign-out\"><span>" + EscapeHTML(email) +
              "</span> <input type=\"hidden\" name=\"csrf\" value=\"" + EscapeHTML(csrf) +
              "\"><button type=\"submit\">Sign out</button></form>";
  }
  return HTMLDocument(title, "/style.css", "", header + "</header><main>" + content + "</main>");
}

PageResponse page(int status, const std::string& title, const std::string& email, const std::string& csrf,
                  const std::string& content) {
  PageResponse r;
  r.status = status;
  r.body = layout(title, email, csrf, content);
  return r;
}

// The error goes to ReportStoreFailure, and the person sees only a general text. A store that is
// unavailable gives 503, which invites a reload; any other failure gives 500.
PageResponse failure(const Error& err) {
  ReportStoreFailure(err);
  if (base::Is(err, kErrStoreUnavailable)) {
    return PlainPage(503, "Try again", "The portal is busy for a moment. Reload this page in a few seconds.");
  }
  return PlainPage(500, "Something went wrong", "The portal could not read its records.");
}

// The 10 minutes are plain text here, while the lifetime of a link comes from kSignInSeconds; a
// change to one needs a change to the other.
std::string signInHelp(const Settings& s) {
  return "<section><h1>Sign in</h1><p>Sign-in links are made on the computer that runs the portal:</p>"
         "<p><code>tidewell-portal --db FILE --origin " +
         EscapeHTML(s.origin) +
         " --sign-in-link you@example.org</code></p><p>Open the link it prints within 10 minutes; it works "
         "once.</p></section>";
}

PageResponse redirect(const std::string& to) {
  PageResponse r;
  // 303 makes the browser fetch the target with GET, so reloading the page that follows does not
  // send the form again.
  r.status = 303;
  r.body = "";
  r.headers.push_back({"Location", to});
  return r;
}

}  // namespace

// body goes in unescaped, unlike the title and the two addresses.
std::string HTMLDocument(const std::string& title, const std::string& stylesheet, const std::string& script,
                         const std::string& body) {
  std::string head =
      "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">"
      "<link rel=\"stylesheet\" href=\"" +
      EscapeHTML(stylesheet) + "\">";
  // The pages built through layout pass no script, and the content policy that Handle sends would
  // block one.
  if (!script.empty()) head += "<script src=\"" + EscapeHTML(script) + "\" defer></script>";
  return head + "<title>" + EscapeHTML(title) + " · Tidewell</title></head><body>" + body + "</body></html>";
}

// Takes plain text, not markup, since both strings are escaped. It needs no account, so it also
// serves for refusals made before the session is looked up; its header has no sign-out form.
PageResponse PlainPage(int status, const std::string& title, const std::string& text) {
  return page(status, title, "", "",
              "<section><h1>" + EscapeHTML(title) + "</h1><p>" + EscapeHTML(text) + "</p></section>");
}

std::string HostOfOrigin(const std::string& origin) {
  size_t p = origin.find("://");
  return p == std::string::npos ? origin : origin.substr(p + 3);
}

// Another site's origin is refused at once. An absent or "null" origin passes with a fetch_site of
// "same-origin", and an absent one also passes on GET, since a typed address or a followed link
// has none. A GET can therefore come from anywhere, so a page must not change an account or a
// device on GET.
bool FromOwnPages(const PageRequest& req, const std::string& origin) {
  if (req.origin == origin) return true;
  if (!req.origin.empty() && req.origin != "null") return false;
  if (req.fetch_site == "same-origin") return true;
  return req.method == "GET" && req.origin.empty();
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The cast keeps bytes above 127 from reaching tolower as negative values, for which it is
    // undefined.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Walks the parts between semicolons and answers the first one with this name. For "a=1; b=2" and
// "b", the second part is " b=2", which is trimmed to "b=2" and gives "2". An absent cookie and an
// empty one both give "".
std::string CookieValue(const std::string& header, const std::string& name) {
  size_t i = 0;
  while (i < header.size()) {
    size_t end = header.find(';', i);
    if (end == std::string::npos) end = header.size();
    std::string part = header.substr(i, end - i);
    size_t s = part.find_first_not_of(' ');
    if (s != std::string::npos) part = part.substr(s);
    // The size test comes first so that the index of '=' is within the part. Requiring '=' right
    // after the name keeps "ab=1" from matching "a".
    if (part.size() > name.size() && part.compare(0, name.size(), name) == 0 && part[name.size()] == '=') {
      return part.substr(name.size() + 1);
    }
    i = end + 1;
  }
  return {};
}

// now is in seconds. The account is checked first, so no token is stored for an unknown email. The
// store gets only the hash; the token itself exists in the returned link alone, so a lost link
// cannot be shown again.
Result<std::string> NewSignInLink(Store& store, const std::string& origin, const std::string& email, int64_t now) {
  auto exists = store.AccountExists(email);
  if (!exists.ok()) return exists.error();
  if (!*exists) return Error("no account " + email + " (create it with --add-account)");
  auto token = NewToken();
  if (!token.ok()) return token.error();
  if (Error e = store.PutSignInToken(TokenHash(*token), email, now + Pages::kSignInSeconds)) return e;
  return origin + "/sign-in?token=" + *token;
}

// Callers have to ask here before Handle, which ends in the device list for a path it does not
// know. The method lists matter as well: Handle checks the form token only on POST, so a path that
// changes something, such as /devices/remove, must stay out of the GET list.
bool Pages::Serves(const std::string& method, const std::string& path) {
  if (method == "GET") return path == "/" || path == "/verify" || path == "/sign-in" || path == "/style.css";
  if (method == "POST") {
    return path == "/verify" || path == "/sign-out" || path == "/sign-in" || path == "/devices/rename" ||
           path == "/devices/remove";
  }
  return false;
}

PageResponse Pages::Handle(const PageRequest& req) {
  // The steps run in a lambda so that each early return still passes through the headers added
  // below.
  PageResponse out = [&]() -> PageResponse {
    // A page answered under another host name could be a DNS-rebinding attacker's page.
    if (!EqualFoldASCII(req.host, HostOfOrigin(settings_.origin))) {
      return PlainPage(421, "Wrong address", "Open this portal at " + settings_.origin + ".");
    }
    if (!FromOwnPages(req, settings_.origin)) {
      return PlainPage(403, "Refused", "This request did not come from the portal's own pages.");
    }
    // Answered before the session lookup, so the stylesheet costs no store call and also loads for
    // a signed-out browser.
    if (req.path == "/style.css") {
      PageResponse css;
      css.content_type = "text/css; charset=utf-8";
      css.body = kStyle;
      return css;
    }
    // clock_ counts milliseconds; the store and the pages reckon in seconds.
    int64_t now = clock_() / 1000;
    std::string token = CookieValue(req.cookie, kCookie);
    std::string email;
    // A missing or malformed cookie counts as signed out without asking the store.
    if (ValidID(token)) {
      auto found = store_.WebSessionEmail(TokenHash(token), now);
      // A store failure is shown as a failure; treating it as signed out would send the person off
      // to make a new link for nothing.
      if (!found.ok()) return failure(found.error());
      if (*found) email = **found;
    }
    std::string csrf = email.empty() ? std::string() : csrfOf(token);
    // Comes before the form check because a browser that is signing in has no session to derive a
    // token from; signIn checks its own form token.
    if (req.path == "/sign-in") return signIn(req, token, email);
    // The test for an empty email is essential: when signed out, csrf is "", and a form without
    // the field would compare equal to it. Past this line a POST has an account and a matching
    // token.
    if (req.method == "POST" && (email.empty() || !base::ConstantTimeEqual(param(req, "csrf"), csrf))) {
      return PlainPage(403, "Refused", "This form has expired. Go back, reload the page and try again.");
    }
    if (req.path == "/sign-out") return signOut(req, token);
    // From here on a GET without a session gets the help text, whatever page it asked for, and the
    // methods below can rely on an email.
    if (email.empty()) return page(200, "Sign in", "", "", signInHelp(settings_));
    if (req.path == "/verify") return verify(req, email, csrf);
    if (req.path == "/devices/rename" || req.path == "/devices/remove") return manage(req, email, csrf);
    return home(req, email, csrf);
  }();
  // Pages carry the email and form tokens, so no cache may keep them.
  out.headers.push_back({"Cache-Control", "no-store"});
  // With default-src 'none', scripts, images and frames are blocked; a page that needs one has to
  // widen this policy. frame-ancestors and X-Frame-Options both forbid framing, the latter for
  // browsers that know only the older header.
  out.headers.push_back({"Content-Security-Policy",
                         "default-src 'none'; style-src 'self'; form-action 'self'; frame-ancestors 'none'; "
                         "base-uri 'none'"});
  out.headers.push_back({"X-Frame-Options", "DENY"});
  out.headers.push_back({"X-Content-Type-Options", "nosniff"});
  out.headers.push_back({"Referrer-Policy", kReferrerPolicy});
  return out;
}

// Opening the link only shows who it signs in as; the person's click (a form post, refused from other
// sites) signs in. A link opened by another site's navigation therefore cannot replace the signed-in account.
PageResponse Pages::signIn(const PageRequest& req, const std::string& session, const std::string& current) {
  // Comes from the link's query on GET and from the hidden field of the form on POST.
  const std::string token = param(req, "token");
  const int64_t now = clock_() / 1000;
  // Built ahead because two places need it: the peek that finds nothing, and the take that comes
  // too late.
  const PageResponse invalid =
      PlainPage(403, "Sign-in link not valid",
                "This sign-in link has been used or has expired. Make a new one with --sign-in-link.");
  if (!ValidID(token)) return PlainPage(403, "Sign-in link not valid", "This sign-in link is not valid.");
  // Peeking leaves the token usable, so opening or reloading the link does not spend it; only the
  // take in the POST branch does.
  auto target = store_.PeekSignInToken(TokenHash(token), now);
  if (!target.ok()) return failure(target.error());
  if (!*target) return invalid;
  const std::string& email = **target;
  if (email == current) return redirect("/");  // already signed in as that account: the link is left unused

  std::string formCookie = CookieValue(req.cookie, kSignInCookie);
  if (req.method == "POST") {
    // The cookie has to be valid before the comparison: without one, the expected value would be
    // the hash of a fixed text, which is the same for everybody.
    if (!ValidID(formCookie) || !base::ConstantTimeEqual(param(req, "csrf"), signInCsrfOf(formCookie))) {
      return PlainPage(403, "Refused", "This form has expired. Go back, reload the page and try again.");
    }
    // Signed in as another account: the switch needs the confirmation that only a page made for this
    // session carries (the page is shown again when the browser arrived without its session cookie).
    if (current.empty() || base::ConstantTimeEqual(param(req, "switch"), csrfOf(session))) {
      auto taken = store_.TakeSignInToken(TokenHash(token), now);
      if (!taken.ok()) return failure(taken.error());
      // The take decides, not the earlier peek: a second post of the same form can pass the peek
      // too and then finds the token gone here.
      if (!*taken) return invalid;
      auto fresh = NewToken();
      if (!fresh.ok()) return PlainPage(500, "Something went wrong", "No sign-in session could be made.");
      // The session gets a new random token, never a value that the browser brought along. The
      // store's expiry and the cookie's Max-Age use the same kWebSessionSeconds.
      if (Error e = store_.PutWebSession(TokenHash(*fresh), **taken, now + kWebSessionSeconds)) return failure(e);
      // On a switch the old session is deleted only after the new one is stored, so a failure to
      // store leaves the old one working.
      if (!current.empty()) {
        if (Error e = store_.DeleteWebSession(TokenHash(session))) return failure(e);
      }
      PageResponse r = redirect("/");
      r.headers.push_back({"Set-Cookie", std::string(kCookie) + "=" + *fresh +
                                             "; Path=/; Max-Age=" + std::to_string(kWebSessionSeconds) +
                                             "; HttpOnly; Secure; SameSite=Strict"});
      // The path must be the one the cookie was set with, or the browser would keep it.
      r.headers.push_back({"Set-Cookie", std::string(kSignInCookie) +
                                             "=; Path=/sign-in; Max-Age=0; HttpOnly; Secure; SameSite=Strict"});
      return r;
    }
  }

  // Reached on GET, and on a POST that lacks the confirmation for switching. A valid cookie is
  // kept, so a form already open in another tab still matches it.
  bool newCookie = !ValidID(formCookie);
  if (newCookie) {
    auto made = NewToken();
    if (!made.ok()) return PlainPage(500, "Something went wrong", "No sign-in form could be made.");
    formCookie = *made;
  }
  // The form tag stays open here; both branches below add their button and close it.
  std::string form = "<form method=\"post\" action=\"/sign-in\"><input type=\"hidden\" name=\"token\" value=\"" +
                     EscapeHTML(token) + "\"><input type=\"hidden\" name=\"csrf\" value=\"" +
                     EscapeHTML(signInCsrfOf(formCookie)) + "\">";
  std::string c;
  if (current.empty()) {
    c = "<section><h1>Sign in</h1><p>This link signs this browser in as <strong>" + EscapeHTML(email) +
        "</strong>.</p>" + form + "<p><button type=\"submit\" id=\"sign-in\">Sign in as " + EscapeHTML(email) +
        "</button></p></form></section>";
  } else {
    // The switch field holds the token of the current session, which the POST branch compares
    // before it replaces that session.
    c = "<section><h1>Switch account</h1><p>This browser is signed in as <strong>" + EscapeHTML(current) +
        "</strong>. This link signs it in as <strong>" + EscapeHTML(email) + "</strong> instead.</p>" + form +
        "<input type=\"hidden\" name=\"switch\" value=\"" + EscapeHTML(csrfOf(session)) +
        "\"><p><button type=\"submit\" id=\"sign-in\">Sign out " + EscapeHTML(current) + " and sign in as " +
        EscapeHTML(email) + "</button> <a href=\"/\">Stay signed in as " + EscapeHTML(current) +
        "</a></p></form></section>";
  }
  // The header's sign-out form belongs to the current session, so it gets that session's token and
  // not the one of the sign-in form.
  PageResponse r = page(200, current.empty() ? "Sign in" : "Switch account", current,
                        current.empty() ? std::string() : csrfOf(session), c);
  if (newCookie) {
    r.headers.push_back({"Set-Cookie", std::string(kSignInCookie) + "=" + formCookie + "; Path=/sign-in; Max-Age=" +
                                           std::to_string(kSignInSeconds) + "; HttpOnly; Secure; SameSite=Strict"});
  }
  return r;
}

PageResponse Pages::signOut(const PageRequest&, const std::string& token) {
  // The session is deleted before the cookie is cleared. If the store fails, the browser keeps its
  // cookie and the person can sign out again.
  if (Error e = store_.DeleteWebSession(TokenHash(token))) return failure(e);
  PageResponse r = redirect("/");
  r.headers.push_back({"Set-Cookie", std::string(kCookie) + "=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Strict"});
  return r;
}

std::string Pages::deviceRow(const Device& d, const std::string& csrf, int64_t now) {
  auto inUse = broker_.InUse(d);
  int64_t seen = presence_.LastSeen(d);
  // Each value is the end of a class attribute with the cell's text, completing the <td class=" in
  // the row below. An open session outranks presence, and an error from InUse falls back to
  // presence, so one failed query does not spoil the list. A device seen exactly kOfflineSeconds
  // ago still counts as online.
  std::string state = inUse.ok() && *inUse                      ? "busy\">In use"
                      : now - seen <= Presence::kOfflineSeconds ? "online\">Online"
                                                                : "offline\">Offline";
  std::string role = d.host && d.viewer ? "computer and viewer" : d.host ? "computer" : "viewer";
  // Escaped once here for all uses in the row, in cells as well as in attributes.
  std::string name = EscapeHTML(d.name), id = EscapeHTML(d.device_id), token = EscapeHTML(csrf);
  // Both forms of the row need these two fields: Handle checks csrf, and manage reads device.
  std::string hidden = "<input type=\"hidden\" name=\"csrf\" value=\"" + token +
                       "\"><input type=\"hidden\" name=\"device\" value=\"" + id + "\">";
  std::string row = "<tr data-device=\"" + id + "\"><td>" + name + "</td><td>" + role + "</td><td class=\"" + state +
                    "</td><td>" + EscapeHTML(when(seen)) + "</td><td>";
  if (d.host) row += "<a class=\"button\" href=\"/viewer?host=" + id + "\">Connect</a> ";
  row += "<form method=\"post\" action=\"/devices/rename\">" + hidden +
         "<input type=\"text\" class=\"name\" name=\"name\" maxlength=\"80\" required value=\"" + name +
         "\" aria-label=\"New name for " + name +
         "\"> <button type=\"submit\" class=\"secondary\">Rename</button></form>"
         "<form method=\"post\" action=\"/devices/remove\">" +
         hidden + "<button type=\"submit\" class=\"secondary\">Remove</button></form></td></tr>";
  return row;
}

PageResponse Pages::home(const PageRequest&, const std::string& email, const std::string& csrf) {
  auto devices = store_.DevicesOf(email);
  if (!devices.ok()) return failure(devices.error());
  // Compares bytes, so upper-case names come before lower-case ones: "Zoe" stands ahead of "anna".
  std::sort(devices->begin(), devices->end(), [](const Device& a, const Device& b) { return a.name < b.name; });
  int64_t now = clock_() / 1000;
  const std::string head =
      "<table><thead><tr><th>Name</th><th>Role</th><th>State</th><th>Last seen</th><th></th></tr></thead><tbody>";
  std::string hosts, viewers;
  // A device with both roles is listed once, under the computers. All rows share one now, so they
  // are judged at the same moment.
  for (const Device& d : *devices) (d.host ? hosts : viewers) += deviceRow(d, csrf, now);
  std::string c = "<section id=\"computers\"><h1>Your computers</h1>";
  c += hosts.empty() ? "<p>No computer is enrolled in this account yet.</p>" : head + hosts + "</tbody></table>";
  c += "</section><section id=\"viewers\"><h2>Your viewers</h2>";
  c += viewers.empty() ? "<p>No viewer is enrolled in this account yet.</p>" : head + viewers + "</tbody></table>";
  c += "<p class=\"note\">Removing a device signs it out at once and ends a session it has open; it can be "
       "enrolled again later.</p>";
  c += "</section><section><h2>Enroll a computer</h2><p>On the computer, run</p><p><code>tidewell-stream-server "
       "--account-login --account-url " +
       EscapeHTML(settings_.origin) +
       " --account-state ~/.config/tidewell/host.json</code></p><p>and confirm the code it shows on the <a "
       "href=\"/verify\">verification page</a>.</p></section>";
  return page(200, "Your computers", email, csrf, c);
}

PageResponse Pages::manage(const PageRequest& req, const std::string& email, const std::string& csrf) {
  std::string id = param(req, "device");
  // Refuses a malformed id before the store is asked.
  if (!ValidID(id)) return PlainPage(400, "Refused", "Choose a device from the list.");
  auto found = store_.DeviceByID(id);
  if (!found.ok()) return failure(found.error());
  // Another account's device reads exactly like one that does not exist.
  if (!*found || (*found)->email != email || !(*found)->access) {
    return page(404, "Not found", email, csrf,
                "<section><h1>Not found</h1><p>This device is no longer in your account.</p><p><a href=\"/\">Your "
                "computers</a></p></section>");
  }
  const Device& d = **found;
  if (req.path == "/devices/rename") {
    std::string name = param(req, "name");
    if (!rendezvous::validName(name)) {
      return page(400, "Rename", email, csrf,
                  "<section><h1>Rename</h1><p class=\"error\">That name cannot be used: give 1 to 80 characters "
                  "without control characters.</p><p><a href=\"/\">Your computers</a></p></section>");
    }
    auto renamed = store_.RenameDevice(d.device_id, email, name);
    if (!renamed.ok()) return failure(renamed.error());
    return redirect("/");
  }
  // The button in the list sends no confirm field, so the first post only shows the question; the
  // form on that page repeats the post with "yes". Both posts pass the same ownership check above.
  if (param(req, "confirm") != "yes") {
    std::string what = d.host ? "It can no longer be reached from your viewers" : "It can no longer connect";
    return page(200, "Remove a device", email, csrf,
                "<section><h1>Remove " + EscapeHTML(d.name) + "?</h1><p>" + what +
                    ", and a session it has open ends now. To use it again, enroll it again.</p>"
                    "<form method=\"post\" action=\"/devices/remove\"><input type=\"hidden\" name=\"csrf\" "
                    "value=\"" +
                    EscapeHTML(csrf) + "\"><input type=\"hidden\" name=\"device\" value=\"" + EscapeHTML(d.device_id) +
                    "\"><input type=\"hidden\" name=\"confirm\" value=\"yes\"><p><button type=\"submit\" "
                    "id=\"confirm-remove\">Remove</button> <a href=\"/\">Keep it</a></p></form></section>");
  }
  // Revoked first, so that the device cannot open a new session while its open ones are being closed.
  if (Error e = store_.Revoke(d.device_id)) return failure(e);
  if (Error e = broker_.EndSessionsOf(d.device_id)) return failure(e);
  return redirect("/");
}

PageResponse Pages::verify(const PageRequest& req, const std::string& email, const std::string& csrf) {
  // One address serves three steps: no code shows the entry form, a GET with a code shows the
  // waiting computer, and a POST with the code and a decision settles it.
  std::string typed = param(req, "code");
  // The section stays open, so that each use can add a message before closing it. The typed code
  // is put back into the field, cut to the 16 characters that the field accepts.
  std::string form =
      "<section><h1>Confirm a computer</h1><form method=\"get\" action=\"/verify\"><p><label>Code shown on the "
      "computer<br><input type=\"text\" name=\"code\" autocomplete=\"off\" autofocus maxlength=\"16\" "
      "placeholder=\"BCDF-GHJK\" value=\"" +
      EscapeHTML(typed.substr(0, 16)) + "\"></label></p><p><button type=\"submit\">Continue</button></p></form>";
  if (typed.empty()) return page(200, "Confirm a computer", email, csrf, form + "</section>");
  // The budget is per account, not per browser, and limits guessing of codes. It comes after the
  // empty check, so opening the page is free, but showing a computer and then deciding takes two
  // lookups. Allow wants milliseconds, hence the undivided clock.
  if (!lookups_.Allow(email, clock_())) {
    return page(429, "Confirm a computer", email, csrf,
                form + "<p class=\"error\">Too many codes were tried. Wait a minute, then try again.</p></section>");
  }

  auto flow = enrollment_.PendingFlow(typed);
  if (!flow.ok()) return failure(flow.error());
  if (!*flow) {
    return page(404, "Confirm a computer", email, csrf,
                form +
                    "<p class=\"error\">No computer is waiting with this code. Check the code, or start the "
                    "sign-in on the computer again.</p></section>");
  }
  const Flow& f = **flow;
  std::string roles = f.host && f.viewer ? "host and viewer" : f.host ? "host (others can connect to it)" : "viewer";
  // Showing the flow decides nothing; a link with a code in it still needs the person's click on a
  // form that carries csrf.
  if (req.method == "GET") {
    // Shows the code stored with the flow, not the typed text, so the person compares the
    // computer's screen with the real one: "BCDFGHJK" appears as "BCDF-GHJK". The hidden field
    // sends it without the dash.
    std::string c = "<section><h1>Confirm a computer</h1><p class=\"code\">" + EscapeHTML(FormatUserCode(f.user_code)) +
                    "</p><p>Check that the computer shows this code. Approving adds it to <strong>" +
                    EscapeHTML(email) + "</strong>.</p><table><tr><th>Name</th><td>" + EscapeHTML(f.name) +
                    "</td></tr><tr><th>Role</th><td>" + EscapeHTML(roles) +
                    "</td></tr></table><form method=\"post\" action=\"/verify\"><input type=\"hidden\" "
                    "name=\"csrf\" value=\"" +
                    EscapeHTML(csrf) + "\"><input type=\"hidden\" name=\"code\" value=\"" + EscapeHTML(f.user_code) +
                    "\"><p><button type=\"submit\" name=\"decision\" value=\"approve\">Approve</button> <button "
                    "type=\"submit\" class=\"secondary\" name=\"decision\" value=\"deny\">Deny</button></p></form>"
                    "</section>";
    return page(200, "Confirm a computer", email, csrf, c);
  }
  std::string decision = param(req, "decision");
  // An unknown or missing decision is refused instead of being taken as a denial, which would end
  // the flow by mistake.
  if (decision != "approve" && decision != "deny") return PlainPage(400, "Refused", "Choose Approve or Deny.");
  auto decided = enrollment_.Decide(f.flow_id, decision == "approve", email);
  if (!decided.ok()) return failure(decided.error());
  // PendingFlow and Decide are separate calls, so another tab may decide in between; the answer of
  // Decide tells, and the person gets 409 instead of a false success.
  if (!*decided) {
    return page(409, "Confirm a computer", email, csrf,
                "<section><h1>Already decided</h1><p>This code was decided a moment ago.</p></section>");
  }
  std::string c = decision == "approve"
                      ? "<section><h1>Approved</h1><p><strong>" + EscapeHTML(f.name) +
                            "</strong> is being added to your account; it finishes by itself within a few "
                            "seconds.</p><p><a href=\"/\">Your computers</a></p></section>"
                      : "<section><h1>Denied</h1><p><strong>" + EscapeHTML(f.name) +
                            "</strong> was not added.</p><p><a href=\"/\">Your computers</a></p></section>";
  return page(200, decision == "approve" ? "Approved" : "Denied", email, csrf, c);
}

}  // namespace tw::portal
