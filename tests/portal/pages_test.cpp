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

// What the list's forms refuse and what they do: another account's device reads as gone, a name must be a
// display name, removal asks first and then revokes the device and closes its sessions.
TEST_F(PagesTest, DevicesAreRenamedAndRemovedOnlyByTheirOwner) {
  ASSERT_FALSE(store->AddAccount("other@example.org", 0));
  auto add = [&](const std::string& id, const std::string& email, bool host) {
    Flow f;
    f.flow_id = "flow-" + id;
    f.user_code = id.substr(0, 8);
    f.expires = now / 1000 + 600;
    f.state = "approved";
    EXPECT_FALSE(store->CreateFlow(f, now / 1000));
    // The credential of each device is its id.
    Device d{id, email, "<b>" + id.substr(0, 4), host, !host, "key-" + id, "kid-" + id, TokenHash(id), now / 1000, true};
    EXPECT_TRUE(*store->CompleteFlow(f.flow_id, d));
  };
  const std::string desk = std::string(42, 'D') + "A", phone = std::string(42, 'P') + "A",
                    theirs = std::string(42, 'T') + "A";
  add(desk, "me@example.org", true);
  add(phone, "me@example.org", false);
  add(theirs, "other@example.org", true);
  PageResponse home = get("/", {});
  EXPECT_NE(home.body.find("&lt;b&gt;DDDD"), std::string::npos);
  EXPECT_NE(home.body.find("&lt;b&gt;PPPP"), std::string::npos) << "viewers are listed too";
  EXPECT_EQ(home.body.find("<b>"), std::string::npos);
  EXPECT_EQ(home.body.find("TTTT"), std::string::npos) << "only the account's own devices";

  struct Case {
    std::string path;
    std::map<std::string, std::string> form;
    int status;
  } cases[] = {
      {"/devices/rename", {{"device", desk}, {"name", "Desk"}}, 403},                            // no CSRF token
      {"/devices/rename", {{"csrf", csrf}, {"device", theirs}, {"name", "Mine"}}, 404},          // not ours
      {"/devices/rename", {{"csrf", csrf}, {"device", "x"}, {"name", "Mine"}}, 400},             // no device id
      {"/devices/rename", {{"csrf", csrf}, {"device", desk}, {"name", ""}}, 400},                // empty name
      {"/devices/rename", {{"csrf", csrf}, {"device", desk}, {"name", "a\x01b"}}, 400},          // control character
      {"/devices/rename", {{"csrf", csrf}, {"device", desk}, {"name", std::string(81, 'n')}}, 400},
      {"/devices/remove", {{"csrf", csrf}, {"device", theirs}, {"confirm", "yes"}}, 404},
      {"/devices/remove", {{"csrf", csrf}, {"device", phone}}, 200},  // asks first
      {"/devices/rename", {{"csrf", csrf}, {"device", desk}, {"name", "Desk upstairs"}}, 303},
  };
  for (const Case& c : cases) EXPECT_EQ(post(c.path, c.form).status, c.status) << c.path << " " << c.form.size();
  EXPECT_EQ((*store->DeviceByID(desk))->name, "Desk upstairs");
  EXPECT_EQ((*store->DeviceByID(theirs))->name, "<b>TTTT");
  EXPECT_TRUE(Authenticate(*store, "Bearer " + phone).device) << "not removed before the confirmation";

  BrokerSession s{std::string(43, 'S'), desk, phone, "webrtc", "browser", "approved", now / 1000 + 30};
  ASSERT_FALSE(store->CreateSession(s));
  EXPECT_NE(get("/", {}).body.find("In use"), std::string::npos);
  EXPECT_EQ(post("/devices/remove", {{"csrf", csrf}, {"device", phone}, {"confirm", "yes"}}).status, 303);
  EXPECT_EQ(Authenticate(*store, "Bearer " + phone).refusal.status, 401) << "its credential is refused at once";
  EXPECT_EQ((*store->SessionAt(s.id, now / 1000))->state, "closed") << "its session ends with it";
  EXPECT_EQ(get("/", {}).body.find("PPPP"), std::string::npos);
  EXPECT_EQ(post("/devices/remove", {{"csrf", csrf}, {"device", phone}, {"confirm", "yes"}}).status, 404);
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
