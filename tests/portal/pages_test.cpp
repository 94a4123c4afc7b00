// The owner's pages without a network: which requests a page refuses (Host, Origin, CSRF, cookie), that
// what the device chose to be called is escaped, and that codes cannot be guessed at speed.
#include <gtest/gtest.h>

#include <regex>

#include "portal/enrollment.h"
#include "portal/pages.h"

namespace tw::portal {
namespace {

constexpr const char* kOrigin = "https://portal.example:8443";

class PagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings.origin = kOrigin;
    ASSERT_FALSE(store->AddAccount("me@example.org", 0));
    auto link = NewSignInLink(*store, kOrigin, "me@example.org", now / 1000);
    ASSERT_TRUE(link.ok());
    PageResponse r = get("/sign-in", {{"token", link->substr(link->find("token=") + 6)}});
    ASSERT_EQ(r.status, 303);
    for (const auto& [k, v] : r.headers) {
      if (k == "Set-Cookie") cookie = v.substr(0, v.find(';'));
      if (k == "Set-Cookie") setCookie = v;
    }
    PageResponse home = get("/", {});
    std::smatch m;
    ASSERT_TRUE(std::regex_search(home.body, m, std::regex("name=\"csrf\" value=\"([^\"]+)\"")));
    csrf = m[1];
  }
  PageResponse get(const std::string& path, std::map<std::string, std::string> params,
                   const std::string& host = "portal.example:8443", const std::string& origin = "") {
    return pages.Handle({"GET", path, std::move(params), cookie, host, origin});
  }
  PageResponse post(const std::string& path, std::map<std::string, std::string> params,
                    const std::string& origin = kOrigin) {
    return pages.Handle({"POST", path, std::move(params), cookie, "portal.example:8443", origin});
  }
  std::string pendingFlow(const std::string& name, const std::string& code) {
    Flow f;
    f.flow_id = "flow-" + code;
    f.user_code = code;
    f.name = name;
    f.host = true;
    f.expires = now / 1000 + 600;
    f.state = "pending";
    EXPECT_FALSE(store->CreateFlow(f, now / 1000));
    return f.flow_id;
  }

  int64_t now = 1'800'000'000'000;
  std::unique_ptr<Store> store = OpenSQLiteStore("").value();
  Settings settings;
  Waiters waiters{[this] { return now; }};
  Presence presence{*store, [this] { return now; }};
  Enrollment enrollment{*store, settings, [this] { return now; }, waiters, presence};
  Broker broker{*store, settings, [this] { return now; }, waiters, presence, 0};
  Pages pages{*store, enrollment, broker, presence, settings, [this] { return now; }};
  std::string cookie, setCookie, csrf;
};

TEST_F(PagesTest, SignInCookieAndRefusals) {
  EXPECT_NE(setCookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(setCookie.find("Secure"), std::string::npos);
  EXPECT_NE(setCookie.find("SameSite=Strict"), std::string::npos);
  EXPECT_EQ(get("/", {}, "evil.example").status, 421);
  EXPECT_EQ(get("/", {}, "portal.example:8443", "https://evil.example").status, 403);
  EXPECT_EQ(get("/", {}, "PORTAL.example:8443").status, 200) << "host names compare without case";
  EXPECT_EQ(post("/sign-out", {{"csrf", csrf}}, "").status, 403) << "a form post without Origin";
  EXPECT_EQ(post("/sign-out", {{"csrf", csrf + "x"}}).status, 403);
  std::string mine = cookie;
  cookie = "tw_session=" + std::string(43, 'A');
  EXPECT_EQ(post("/sign-out", {{"csrf", csrf}}).status, 403) << "the token belongs to another session";
  EXPECT_EQ(get("/", {}).body.find("Your computers"), std::string::npos);
  cookie = mine;
  EXPECT_NE(get("/", {}).body.find("Your computers"), std::string::npos);
  EXPECT_EQ(post("/sign-out", {{"csrf", csrf}}).status, 303);
  EXPECT_EQ(get("/", {}).body.find("Your computers"), std::string::npos) << "signed out for good";
}

TEST_F(PagesTest, VerifyShowsEscapedNameAndDecidesOnce) {
  std::string flow = pendingFlow("<script>alert(1)</script>", "BCDFGHJK");
  PageResponse confirm = get("/verify", {{"code", "bcdf-ghjk"}});
  ASSERT_EQ(confirm.status, 200);
  EXPECT_EQ(confirm.body.find("<script>"), std::string::npos);
  EXPECT_NE(confirm.body.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  EXPECT_EQ(post("/verify", {{"csrf", csrf}, {"code", "BCDFGHJK"}, {"decision", "maybe"}}).status, 400);
  EXPECT_EQ(post("/verify", {{"csrf", csrf}, {"code", "BCDFGHJK"}, {"decision", "approve"}}).status, 200);
  auto f = store->FlowByID(flow);
  EXPECT_EQ((*f)->state, "approved");
  EXPECT_EQ((*f)->email, "me@example.org");
  EXPECT_EQ(post("/verify", {{"csrf", csrf}, {"code", "BCDFGHJK"}, {"decision", "deny"}}).status, 404);
  EXPECT_EQ((*store->FlowByID(flow))->state, "approved");
}

TEST_F(PagesTest, CodesCannotBeGuessedAtSpeed) {
  pendingFlow("Desk", "BCDFGHJK");
  for (int i = 0; i < 10; ++i) EXPECT_EQ(get("/verify", {{"code", "ZZZZ-ZZZZ"}}).status, 404) << i;
  EXPECT_EQ(get("/verify", {{"code", "BCDF-GHJK"}}).status, 429) << "even the right code, once over the budget";
  now += 6000;
  EXPECT_EQ(get("/verify", {{"code", "BCDF-GHJK"}}).status, 200);
}

}  // namespace
}  // namespace tw::portal
