// The viewer's routes on the real tidewell-portal over verified HTTPS: the page and its assets with their
// policy headers, and the owner's one-click approval, which takes only a signed-in owner's same-origin
// request with the viewer's own CSRF token for the viewer-only flow whose id the page holds.
// Origin is set by hand: the same-origin one a browser sends, or the foreign one another site's page would
// make it send (no page of a second origin can be served here); the page's own click is tests/lan.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "account/client.h"
#include "account/identity.h"
#include "base/base64.h"
#include "base/context.h"
#include "support/account_fixture.h"
#include "support/portal_process.h"

namespace tw::test {
namespace {

using accounttest::ScopedEnv;
using accounttest::TempDir;
using namespace std::chrono_literals;

const char* kForm = "application/x-www-form-urlencoded";

std::string match(const std::string& text, const std::string& pattern) {
  std::smatch m;
  return std::regex_search(text, m, std::regex(pattern)) ? m[1].str() : std::string();
}

class PortalViewer : public ::testing::Test {
 protected:
  void SetUp() override {
    portal = PortalProcess::Start({"--dev-tls", tmp / "tls", "--db", tmp / "portal.db", "--add-account",
                                   "owner@example.org", "--sign-in-link", "owner@example.org"});
    web = std::make_unique<Web>(portal->Origin(), portal->CAFile());
    trust = std::make_unique<ScopedEnv>("SSL_CERT_FILE", portal->CAFile());
    cookie = SignIn(*web, portal->SignInLink());
    ASSERT_FALSE(cookie.empty());
  }

  // A flow started the way the page starts one (or, with host, the way a computer does).
  account::Pending begin(bool viewer, bool host) {
    auto c = account::Client::New(portal->Origin(), false);
    EXPECT_TRUE(c.ok());
    auto id = account::NewIdentity(c->Origin());
    EXPECT_TRUE(id.ok());
    auto p = c->Begin(base::Context::Background(), *id, "Chromium viewer on Linux", viewer, host);
    EXPECT_TRUE(p.ok()) << p.error().message();
    ids.push_back(*id);
    return p.ok() ? *p : account::Pending{};
  }

  TempDir tmp;
  std::unique_ptr<PortalProcess> portal;
  std::unique_ptr<Web> web;
  std::unique_ptr<ScopedEnv> trust;
  std::string cookie;
  std::vector<account::Identity> ids;
};

TEST_F(PortalViewer, PageAndAssetsCarryTheirPolicy) {
  const std::string host = base::Base64RawURLEncode(std::string(32, 'h'));
  WebAnswer signedIn = web->Get("/viewer?host=" + host, {{"Cookie", cookie}});
  ASSERT_EQ(signedIn.status, 200) << signedIn.body;
  EXPECT_EQ(match(signedIn.body, "data-host=\"([^\"]*)\""), host);
  EXPECT_EQ(match(signedIn.body, "data-email=\"([^\"]*)\""), "owner@example.org");
  EXPECT_EQ(match(signedIn.body, "data-csrf=\"([A-Za-z0-9_-]{43})\"").size(), 43u);
  EXPECT_NE(signedIn.body.find("<script src=\"/viewer.js\" defer></script>"), std::string::npos);
  const std::string csp = signedIn.Header("Content-Security-Policy");
  EXPECT_NE(csp.find("script-src 'self'"), std::string::npos) << csp;
  EXPECT_NE(csp.find("connect-src 'self'"), std::string::npos) << csp;
  EXPECT_NE(csp.find("frame-ancestors 'none'"), std::string::npos) << csp;
  EXPECT_EQ(csp.find("unsafe"), std::string::npos) << csp;
  EXPECT_EQ(signedIn.Header("X-Frame-Options"), "DENY");
  EXPECT_EQ(signedIn.Header("Cache-Control"), "no-store");

  // Anyone may load the page; without a sign-in it carries no token.
  WebAnswer anonymous = web->Get("/viewer?host=" + host);
  ASSERT_EQ(anonymous.status, 200);
  EXPECT_NE(anonymous.body.find("data-csrf=\"\""), std::string::npos);
  EXPECT_NE(anonymous.body.find("data-email=\"\""), std::string::npos);

  // A host id that is not one, another Host name, a foreign Origin (written by hand: no page of a second
  // origin can be served here to make a browser send it).
  EXPECT_EQ(web->Get("/viewer?host=%3Cscript%3E", {{"Cookie", cookie}}).status, 400);
  EXPECT_EQ(web->Get("/viewer").status, 400);
  EXPECT_EQ(web->Get("/viewer?host=" + host, {{"Host", "evil.example"}}).status, 421);
  EXPECT_EQ(web->Get("/viewer?host=" + host, {{"Origin", "https://evil.example"}}).status, 403);

  WebAnswer script = web->Get("/viewer.js");
  ASSERT_EQ(script.status, 200);
  EXPECT_EQ(script.Header("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_NE(script.body.find("'tidewell-ice+jws'"), std::string::npos);
  EXPECT_EQ(script.body.rfind("R\"js(", 0), std::string::npos) << "served without its C++ wrapping";
  WebAnswer style = web->Get("/viewer.css");
  ASSERT_EQ(style.status, 200);
  EXPECT_EQ(style.Header("Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(web->Post("/viewer.js", "", kForm).status, 404);
}

TEST_F(PortalViewer, OneClickApprovalTakesOnlyTheOwnersOwnRequestForTheViewerFlow) {
  WebAnswer pageAnswer =
      web->Get("/viewer?host=" + base::Base64RawURLEncode(std::string(32, 'h')), {{"Cookie", cookie}});
  const std::string csrf = match(pageAnswer.body, "data-csrf=\"([A-Za-z0-9_-]{43})\"");
  ASSERT_FALSE(csrf.empty());
  // The verification page's token is another one and does not serve here.
  const std::string verifyCsrf =
      match(web->Get("/verify", {{"Cookie", cookie}}).body, "name=\"csrf\" value=\"([A-Za-z0-9_-]{43})\"");
  ASSERT_FALSE(verifyCsrf.empty());
  ASSERT_NE(verifyCsrf, csrf);

  account::Pending viewer = begin(true, false);
  account::Pending computer = begin(false, true);
  const std::string origin = portal->Origin();
  auto form = [](const std::string& csrf, const account::Pending& p, const std::string& flow = "") {
    return "csrf=" + csrf + "&flow=" + (flow.empty() ? p.flow : flow) + "&code=" + p.user_code;
  };
  const std::string otherFlow = base::Base64RawURLEncode(std::string(32, 'f'));
  struct Case {
    const char* what;
    std::string body;
    std::map<std::string, std::string> headers;
    int status;
    const char* error;
  };
  // The page's one-click approval as another site's page or a tool would post it: no page of a second origin
  // can be served here, so the headers are written by hand (the page's own click is tests/lan).
  const std::vector<Case> refused = {
      {"not signed in", form(csrf, viewer), {{"Origin", origin}}, 401, "sign_in_required"},
      {"no Origin", form(csrf, viewer), {{"Cookie", cookie}}, 403, "origin_refused"},
      {"foreign Origin",
       form(csrf, viewer),
       {{"Cookie", cookie}, {"Origin", "https://evil.example"}},
       403,
       "origin_refused"},
      {"no token",
       "flow=" + viewer.flow + "&code=" + viewer.user_code,
       {{"Cookie", cookie}, {"Origin", origin}},
       403,
       "csrf_refused"},
      {"the verification page's token",
       form(verifyCsrf, viewer),
       {{"Cookie", cookie}, {"Origin", origin}},
       403,
       "csrf_refused"},
      {"the code without its flow id",
       form(csrf, viewer, otherFlow),
       {{"Cookie", cookie}, {"Origin", origin}},
       404,
       "unknown_flow"},
      {"a computer's flow",
       form(csrf, computer),
       {{"Cookie", cookie}, {"Origin", origin}},
       403,
       "viewer_flow_required"},
  };
  for (const Case& c : refused) {
    WebAnswer a = web->Post("/viewer/approve", c.body, kForm, c.headers);
    EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body;
    EXPECT_EQ(a.Json().value("error", ""), c.error) << c.what;
  }
  EXPECT_EQ(
      web->Post("/viewer/approve", form(csrf, viewer), kForm, {{"Cookie", cookie}, {"Host", "evil.example"}}).status,
      421);

  // Nothing was decided by any of that: the computer's flow is still on /verify, the viewer's still pending.
  EXPECT_EQ(web->Get("/verify?code=" + computer.user_code, {{"Cookie", cookie}}).status, 200);
  auto c = account::Client::New(origin, false);
  ASSERT_TRUE(c.ok());
  std::this_thread::sleep_for(std::chrono::seconds(viewer.interval));
  auto still = c->Poll(base::Context::Background(), ids[0], viewer, 1);
  ASSERT_TRUE(still.ok()) << still.error().message();
  EXPECT_FALSE(still->session);

  WebAnswer ok = web->Post("/viewer/approve", form(csrf, viewer), kForm, {{"Cookie", cookie}, {"Origin", origin}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.Json(), nlohmann::json::parse(R"({"approved":true,"email":"owner@example.org"})"));
  // A second click approves nothing new and is no failure; the code with another flow id still is one.
  const auto again = nlohmann::json::parse(R"({"approved":true,"already_approved":true,"email":"owner@example.org"})");
  WebAnswer twice = web->Post("/viewer/approve", form(csrf, viewer), kForm, {{"Cookie", cookie}, {"Origin", origin}});
  EXPECT_EQ(twice.status, 200) << twice.body;
  EXPECT_EQ(twice.Json(), again);
  EXPECT_EQ(web->Post("/viewer/approve", form(csrf, viewer, otherFlow), kForm, {{"Cookie", cookie}, {"Origin", origin}})
                .Json()
                .value("error", ""),
            "unknown_flow");
  std::this_thread::sleep_for(std::chrono::seconds(still->interval));
  auto done = c->Poll(base::Context::Background(), ids[0], viewer, 2);
  ASSERT_TRUE(done.ok()) << done.error().message();
  ASSERT_TRUE(done->session);
  EXPECT_EQ(done->session->email, "owner@example.org");
  EXPECT_EQ(done->session->name, "Chromium viewer on Linux");
  // Also once the browser has its credential.
  EXPECT_EQ(web->Post("/viewer/approve", form(csrf, viewer), kForm, {{"Cookie", cookie}, {"Origin", origin}}).Json(),
            again);
}

TEST(PortalViewerAutoApproved, ApprovingWhatWasApprovedForTheOwnerSucceeds) {
  // With --auto-approve every flow is approved at once; the owner's click on the page that shows the code
  // then answers as approved, and only for that owner's viewer flow.
  TempDir tmp;
  auto portal = PortalProcess::Start({"--dev-tls", tmp / "tls", "--db", tmp / "portal.db", "--auto-approve",
                                      "owner@example.org", "--sign-in-link", "owner@example.org"});
  ASSERT_TRUE(portal);
  Web web(portal->Origin(), portal->CAFile());
  ScopedEnv trust("SSL_CERT_FILE", portal->CAFile());
  const std::string cookie = SignIn(web, portal->SignInLink());
  ASSERT_FALSE(cookie.empty());
  const std::string csrf =
      match(web.Get("/viewer?host=" + base::Base64RawURLEncode(std::string(32, 'h')), {{"Cookie", cookie}}).body,
            "data-csrf=\"([A-Za-z0-9_-]{43})\"");
  ASSERT_FALSE(csrf.empty());
  auto c = account::Client::New(portal->Origin(), false);
  ASSERT_TRUE(c.ok());
  auto begin = [&](bool viewer, bool host) {
    auto id = account::NewIdentity(c->Origin());
    EXPECT_TRUE(id.ok());
    auto p = c->Begin(base::Context::Background(), *id, "Chromium viewer on Linux", viewer, host);
    EXPECT_TRUE(p.ok()) << p.error().message();
    return p.ok() ? *p : account::Pending{};
  };
  const account::Pending viewer = begin(true, false), computer = begin(false, true);
  auto approve = [&](const account::Pending& p, const std::string& code) {
    return web.Post("/viewer/approve", "csrf=" + csrf + "&flow=" + p.flow + "&code=" + code, kForm,
                    {{"Cookie", cookie}, {"Origin", portal->Origin()}});
  };
  WebAnswer ok = approve(viewer, viewer.user_code);
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.Json().value("already_approved", false), true) << ok.body;
  struct Case {
    const char* what;
    const account::Pending& flow;
    std::string code;
  } refused[] = {
      {"a computer's flow", computer, computer.user_code},
      {"the flow with another code", viewer, computer.user_code},
  };
  for (const Case& r : refused) {
    WebAnswer a = approve(r.flow, r.code);
    EXPECT_EQ(a.status, 404) << r.what << ": " << a.body;
    EXPECT_EQ(a.Json().value("error", ""), "unknown_flow") << r.what;
  }
}

}  // namespace
}  // namespace tw::test
