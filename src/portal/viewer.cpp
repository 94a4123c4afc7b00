#include "portal/viewer.h"

#include <cctype>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/crypto.h"
#include "portal/input.h"
#include "portal/web_assets.h"

namespace tw::portal {

namespace {

// The script talks only to the portal's own API; the video arrives over WebRTC, which CSP does not govern.
constexpr const char* kPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self'; "
    "media-src 'self' blob: mediastream:; form-action 'self'; frame-ancestors 'none'; base-uri 'none'";

std::string param(const PageRequest& req, const std::string& name) {
  auto it = req.params.find(name);
  return it == req.params.end() ? std::string() : it->second;
}

PageResponse text(int status, const std::string& content_type, std::string body) {
  PageResponse r;
  r.status = status;
  r.content_type = content_type;
  r.body = std::move(body);
  return r;
}

PageResponse json(int status, const nlohmann::json& body) { return text(status, "application/json", body.dump()); }

// The page's approval answers every store failure as "try again"; the operator learns what it was.
PageResponse storeUnavailable(const base::Error& err) {
  ReportStoreFailure(err);
  return json(503, {{"error", "store_unavailable"}});
}

}  // namespace

bool ViewerPages::Serves(const std::string& method, const std::string& path) {
  if (method == "GET") return path == "/viewer" || path == "/viewer.js" || path == "/viewer.css";
  if (method == "POST") return path == "/viewer/approve";
  return false;
}

std::string ViewerPages::CsrfOf(const std::string& session_token) {
  return base::Base64RawURLEncode(base::Sha256("tidewell-portal-viewer-csrf:" + session_token));
}

PageResponse ViewerPages::Handle(const PageRequest& req) {
  PageResponse out = [&]() -> PageResponse {
    // A page answered under another host name could be a DNS-rebinding attacker's page.
    if (!EqualFoldASCII(req.host, HostOfOrigin(settings_.origin))) {
      return PlainPage(421, "Wrong address", "Open this portal at " + settings_.origin + ".");
    }
    if (!FromOwnPages(req, settings_.origin)) {
      return req.method == "POST" ? json(403, {{"error", "origin_refused"}})
                                  : PlainPage(403, "Refused", "This request did not come from the portal's own pages.");
    }
    if (req.path == "/viewer.js") return text(200, "text/javascript; charset=utf-8", std::string(web::kViewerScript));
    if (req.path == "/viewer.css") return text(200, "text/css; charset=utf-8", std::string(web::kViewerStyle));

    std::string token = CookieValue(req.cookie, Pages::kCookie);
    std::string email;
    if (ValidID(token)) {
      auto found = store_.WebSessionEmail(TokenHash(token), clock_() / 1000);
      if (!found.ok()) {
        ReportStoreFailure(found.error());
        return req.method == "POST" ? json(503, {{"error", "store_unavailable"}})
                                    : PlainPage(503, "Try again", "The portal is busy for a moment. Reload this page.");
      }
      if (*found) email = **found;
    }
    if (req.path == "/viewer/approve") return approve(req, email, token);
    return page(req, email, email.empty() ? std::string() : CsrfOf(token));
  }();
  out.headers.push_back({"Cache-Control", "no-store"});
  out.headers.push_back({"Content-Security-Policy", kPolicy});
  out.headers.push_back({"X-Frame-Options", "DENY"});
  out.headers.push_back({"X-Content-Type-Options", "nosniff"});
  out.headers.push_back({"Referrer-Policy", kReferrerPolicy});
  return out;
}

PageResponse ViewerPages::page(const PageRequest& req, const std::string& email, const std::string& csrf) {
  std::string host = param(req, "host");
  if (!ValidID(host)) {
    return PlainPage(400, "No computer chosen", "Open the viewer from the list of your computers.");
  }
  std::string hostName;
  if (!email.empty()) {
    auto hosts = store_.HostsOf(email);
    if (hosts.ok()) {
      for (const Device& d : *hosts) {
        if (d.device_id == host) hostName = d.name;
      }
    }
  }
  std::string title = hostName.empty() ? "Viewer" : hostName;
  std::string body =
      "<div id=\"viewer\" data-host=\"" + EscapeHTML(host) + "\" data-host-name=\"" + EscapeHTML(hostName) +
      "\" data-email=\"" + EscapeHTML(email) + "\" data-csrf=\"" + EscapeHTML(csrf) +
      "\"><header class=\"bar\"><a href=\"/\">Tidewell</a><span id=\"title\">" + EscapeHTML(title) +
      "</span><span class=\"spacer\"></span><span id=\"stats\" aria-label=\"Connection statistics\"></span>"
      "<button type=\"button\" id=\"fullscreen\" disabled>Fullscreen</button>"
      "<button type=\"button\" id=\"disconnect\" disabled>Disconnect</button></header>"
      "<p id=\"state\" role=\"status\" aria-live=\"polite\">Loading the viewer…</p>"
      "<p id=\"error\" role=\"alert\" hidden></p>"
      "<section id=\"enroll\" hidden><h1>Allow this browser to connect</h1>"
      "<p>This browser is not yet one of your viewers. Confirm the code below to add it to your account.</p>"
      "<p class=\"code\" id=\"code\"></p><p id=\"enroll-action\"></p></section>"
      "<div id=\"stage\"><video id=\"video\" autoplay muted playsinline disablepictureinpicture></video>"
      "<textarea id=\"keys\" aria-label=\"Keyboard input for the remote computer\" autocomplete=\"off\" "
      "autocapitalize=\"off\" spellcheck=\"false\"></textarea>"
      "<div id=\"ended\" hidden><p id=\"ended-text\"></p><button type=\"button\" id=\"reconnect\">Reconnect</button>"
      "</div></div><noscript><p>The viewer needs JavaScript.</p></noscript></div>";
  return text(200, "text/html; charset=utf-8", HTMLDocument(title, "/viewer.css", "/viewer.js", body));
}

PageResponse ViewerPages::approve(const PageRequest& req, const std::string& email, const std::string& token) {
  if (email.empty()) return json(401, {{"error", "sign_in_required"}});
  if (!base::ConstantTimeEqual(param(req, "csrf"), CsrfOf(token))) return json(403, {{"error", "csrf_refused"}});
  std::string flowID = param(req, "flow");
  if (!ValidID(flowID)) return json(400, {{"error", "invalid_request"}});
  auto flow = enrollment_.PendingFlow(param(req, "code"));
  if (!flow.ok()) return storeUnavailable(flow.error());
  // Only the page that started the flow knows its id; a code alone (which is shown) is not enough here.
  if (!*flow || !base::ConstantTimeEqual((*flow)->flow_id, flowID)) {
    // Approving twice (a second click, or after --auto-approve) is no failure for the owner it was
    // approved for; anyone else learns nothing about the flow.
    auto already = enrollment_.ApprovedFlow(flowID, param(req, "code"), email);
    if (!already.ok()) return storeUnavailable(already.error());
    if (*already && !(*already)->host && (*already)->viewer) {
      return json(200, {{"approved", true}, {"already_approved", true}, {"email", email}});
    }
    return json(404, {{"error", "unknown_flow"}});
  }
  // One click approves a browser viewer only; a computer that offers itself as a host goes through /verify.
  if ((*flow)->host || !(*flow)->viewer) return json(403, {{"error", "viewer_flow_required"}});
  auto decided = enrollment_.Decide(flowID, true, email);
  if (!decided.ok()) return storeUnavailable(decided.error());
  if (!*decided) return json(409, {{"error", "already_decided"}});
  return json(200, {{"approved", true}, {"email", email}});
}

}  // namespace tw::portal
