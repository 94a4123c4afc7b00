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
    PageResponse r = signIn(link("me@example.org"));
    ASSERT_EQ(r.status, 303) << r.body;
    setCookie = setCookieOf(r, Pages::kCookie);
    cookie = setCookie.substr(0, setCookie.find(';'));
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
  std::string link(const std::string& email) {
    auto made = NewSignInLink(*store, kOrigin, email, now / 1000);
    EXPECT_TRUE(made.ok());
    return made.ok() ? made->substr(made->find("token=") + 6) : std::string();
  }
  static std::string setCookieOf(const PageResponse& r, const std::string& name) {
    for (const auto& [k, v] : r.headers) {
      if (k == "Set-Cookie" && v.rfind(name + "=", 0) == 0) return v;
    }
    return {};
  }
  // A hidden field of the sign-in form (the header's sign-out form comes before it).
  static std::string hidden(const PageResponse& r, const std::string& name) {
    std::smatch m;
    const std::string form = r.body.substr(std::min(r.body.find("action=\"/sign-in\""), r.body.size()));
    if (!std::regex_search(form, m, std::regex("name=\"" + name + "\" value=\"([^\"]*)\""))) return {};
    return m[1];
  }
  // What a browser does with a sign-in link: opens it (the page sets its form cookie), then clicks the button,
  // which posts the page's form with that cookie next to the session's.
  PageResponse signIn(const std::string& token) {
    PageResponse shown = get("/sign-in", {{"token", token}});
    if (shown.status != 200) return shown;
    std::string form = setCookieOf(shown, Pages::kSignInCookie);
    std::string session = cookie;
    cookie = form.substr(0, form.find(';')) + (session.empty() ? "" : "; " + session);
    std::map<std::string, std::string> fields = {{"token", hidden(shown, "token")}, {"csrf", hidden(shown, "csrf")}};
    if (std::string sw = hidden(shown, "switch"); !sw.empty()) fields["switch"] = sw;
    PageResponse r = post("/sign-in", fields);
    cookie = session;
    return r;
  }
  bool unused(const std::string& token) {
    auto peek = store->PeekSignInToken(TokenHash(token), now / 1000);
    return peek.ok() && peek->has_value();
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
  Enrollment enrollment{*store, settings, [this] { return now; }};
  Pages pages{*store, enrollment, settings, [this] { return now; }};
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

// Opening a link never signs in by itself: only the page's own form post does, once, and a browser signed in
// as another account is asked first.
TEST_F(PagesTest, SignInLinkSignsInOnlyByTheButton) {
  ASSERT_FALSE(store->AddAccount("other@example.org", 0));
  const std::string mine = cookie;
  const std::string token = link("other@example.org");

  PageResponse shown = get("/sign-in", {{"token", token}});
  ASSERT_EQ(shown.status, 200);
  EXPECT_NE(shown.body.find("me@example.org"), std::string::npos) << "names the account signed in now";
  EXPECT_NE(shown.body.find("Sign out me@example.org and sign in as other@example.org"), std::string::npos);
  EXPECT_TRUE(unused(token)) << "opening the link uses nothing up";
  std::string formCookie = setCookieOf(shown, Pages::kSignInCookie);
  EXPECT_NE(formCookie.find("SameSite=Strict"), std::string::npos);
  const std::string formPair = formCookie.substr(0, formCookie.find(';'));
  const std::string formCsrf = hidden(shown, "csrf"), sw = hidden(shown, "switch");
  ASSERT_FALSE(formCsrf.empty());
  ASSERT_FALSE(sw.empty());

  struct Case {
    const char* what;
    std::string cookie, origin;
    std::map<std::string, std::string> form;
    int status;
    const char* shows;
  };
  const Case refused[] = {
      {"from another site",
       formPair + "; " + mine,
       "https://evil.example",
       {{"token", token}, {"csrf", formCsrf}, {"switch", sw}},
       403,
       "did not come from the portal"},
      {"without the form's cookie",
       mine,
       kOrigin,
       {{"token", token}, {"csrf", formCsrf}, {"switch", sw}},
       403,
       "This form has expired"},
      {"with another form's token",
       formPair + "; " + mine,
       kOrigin,
       {{"token", token}, {"csrf", csrf}, {"switch", sw}},
       403,
       "This form has expired"},
      {"switching without being asked",
       formPair + "; " + mine,
       kOrigin,
       {{"token", token}, {"csrf", formCsrf}},
       200,
       "Switch account"},
      {"switching with a confirmation not made for this session",
       formPair + "; " + mine,
       kOrigin,
       {{"token", token}, {"csrf", formCsrf}, {"switch", formCsrf}},
       200,
       "Switch account"},
  };
  for (const Case& c : refused) {
    PageResponse r = pages.Handle({"POST", "/sign-in", c.form, c.cookie, "portal.example:8443", c.origin});
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_NE(r.body.find(c.shows), std::string::npos) << c.what << ": " << r.body;
    EXPECT_TRUE(unused(token)) << c.what;
    EXPECT_NE(get("/", {}).body.find("me@example.org"), std::string::npos) << c.what;
  }

  PageResponse same = get("/sign-in", {{"token", link("me@example.org")}});
  EXPECT_EQ(same.status, 303) << "already signed in as that account";

  PageResponse switched = signIn(token);
  ASSERT_EQ(switched.status, 303) << switched.body;
  EXPECT_FALSE(unused(token));
  std::string next = setCookieOf(switched, Pages::kCookie);
  EXPECT_EQ(get("/", {}).body.find("Your computers"), std::string::npos) << "the old session ended";
  cookie = next.substr(0, next.find(';'));
  EXPECT_NE(get("/", {}).body.find("other@example.org"), std::string::npos);
  EXPECT_EQ(signIn(token).status, 403) << "a link works once";
  cookie = "";
  EXPECT_EQ(signIn(std::string(43, 'A')).status, 403) << "an unknown token";
  EXPECT_EQ(signIn("short").status, 403);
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
