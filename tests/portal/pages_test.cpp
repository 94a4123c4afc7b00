// The owner's pages without a network: which requests a page refuses (Host, Origin, CSRF, cookie), that
// what the device chose to be called is escaped, and that codes cannot be guessed at speed.
#include <gtest/gtest.h>

#include <regex>

#include "portal/enrollment.h"
#include "portal/pages.h"

namespace tw::portal {
namespace {

// The port is part of the origin. The helpers below repeat host and port as the Host value, so the
// two must be changed together.
constexpr const char* kOrigin = "https://portal.example:8443";

// Drives Pages::Handle directly and plays the browser by hand: cookie is what the next request
// sends, csrf the token of that session's forms. A test that changes session must update both, or
// call signIn() to get a matching pair.
class PagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings.origin = kOrigin;
    // AddAccount returns an error, so false means success.
    ASSERT_FALSE(store->AddAccount("me@example.org", 0));
    signIn();
  }
  // A fresh session of its own, whatever the cookie held before.
  void signIn() {
    // With the old cookie still set, a link for the same account would be answered with a redirect
    // and no form, and no new session would begin.
    cookie.clear();
    PageResponse r = signIn(link("me@example.org"));
    ASSERT_EQ(r.status, 303) << r.body;
    // The whole header is kept so that tests can check its attributes; the part before the first
    // semicolon is the name=value pair a browser sends back.
    setCookie = setCookieOf(r, Pages::kCookie);
    cookie = setCookie.substr(0, setCookie.find(';'));
    PageResponse home = get("/", {});
    std::smatch m;
    // The match refers into home.body, so the response has to stay a named variable until csrf is
    // copied out.
    ASSERT_TRUE(std::regex_search(home.body, m, std::regex("name=\"csrf\" value=\"([^\"]+)\"")));
    csrf = m[1];
  }
  PageResponse get(const std::string& path, std::map<std::string, std::string> params,
                   const std::string& host = "portal.example:8443", const std::string& origin = "") {
    // The fields are method, path, parameters, cookie, host and origin. The last one, the
    // Sec-Fetch-Site value, is left out here, while post can set it.
    return pages.Handle({"GET", path, std::move(params), cookie, host, origin});
  }
  PageResponse post(const std::string& path, std::map<std::string, std::string> params,
                    const std::string& origin = kOrigin, const std::string& fetchSite = "") {
    return pages.Handle({"POST", path, std::move(params), cookie, "portal.example:8443", origin, fetchSite});
  }
  std::string link(const std::string& email) {
    // NewSignInLink takes seconds, the test clock counts milliseconds. Of the link, the text after
    // "token=" is kept, six characters on. The failure check is an EXPECT because ASSERT cannot be
    // used in a function that returns a value.
    auto made = NewSignInLink(*store, kOrigin, email, now / 1000);
    EXPECT_TRUE(made.ok());
    return made.ok() ? made->substr(made->find("token=") + 6) : std::string();
  }
  // Returns the first cookie set under this name, attributes included, or an empty string.
  // Comparing with the equals sign keeps a longer name with the same beginning from matching.
  static std::string setCookieOf(const PageResponse& r, const std::string& name) {
    for (const auto& [k, v] : r.headers) {
      if (k == "Set-Cookie" && v.rfind(name + "=", 0) == 0) return v;
    }
    return {};
  }
  // A hidden field of the sign-in form (the header's sign-out form comes before it).
  static std::string hidden(const PageResponse& r, const std::string& name) {
    std::smatch m;
    // If the page has no sign-in form, find returns npos and substr would throw. The minimum turns
    // that into the body's length, which gives an empty form and so an empty result.
    const std::string form = r.body.substr(std::min(r.body.find("action=\"/sign-in\""), r.body.size()));
    if (!std::regex_search(form, m, std::regex("name=\"" + name + "\" value=\"([^\"]*)\""))) return {};
    return m[1];
  }
  // What a browser does with a sign-in link: opens it (the page sets its form cookie), then clicks the button,
  // which posts the page's form with that cookie next to the session's.
  PageResponse signIn(const std::string& token) {
    // A page other than 200 is handed back as it is: the redirect for an account already signed
    // in, or the refusal of a dead link. Callers can therefore check one status whichever step
    // ended the attempt.
    PageResponse shown = get("/sign-in", {{"token", token}});
    if (shown.status != 200) return shown;
    std::string form = setCookieOf(shown, Pages::kSignInCookie);
    std::string session = cookie;
    // The form's cookie goes first and the session's follows after "; ", left out when there is no
    // session.
    cookie = form.substr(0, form.find(';')) + (session.empty() ? "" : "; " + session);
    std::map<std::string, std::string> fields = {{"token", hidden(shown, "token")}, {"csrf", hidden(shown, "csrf")}};
    // The page has this field when another account is signed in. Posting it amounts to agreeing to
    // the switch.
    if (std::string sw = hidden(shown, "switch"); !sw.empty()) fields["switch"] = sw;
    PageResponse r = post("/sign-in", fields);
    // The earlier session's cookie is put back, so the caller must take the new one from the
    // response if it wants to go on as the new account.
    cookie = session;
    return r;
  }
  // Looks the token up by its hash and does not use it up, so a test can ask again and again.
  bool unused(const std::string& token) {
    auto peek = store->PeekSignInToken(TokenHash(token), now / 1000);
    return peek.ok() && peek->has_value();
  }

  // Stores a flow as if a device had asked to be enrolled and waits for the owner's decision. The
  // code is stored without its dash, and the flow lasts ten minutes of the test clock.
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

  // The clock in milliseconds, while the store's times are in seconds, hence the many divisions by
  // 1000. The lambdas below read it at each call, so adding to it moves time for all the parts at
  // once.
  int64_t now = 1'800'000'000'000;
  // Members are built in the order of declaration and destroyed in reverse. The store, settings
  // and waiters have to stay above the parts that are given references to them.
  std::unique_ptr<Store> store = OpenSQLiteStore("").value();
  Settings settings;
  Waits waiters;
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
  // A Host that is not the portal's gets 421, while a foreign Origin gets 403 even on a GET.
  EXPECT_EQ(get("/", {}, "evil.example").status, 421);
  EXPECT_EQ(get("/", {}, "portal.example:8443", "https://evil.example").status, 403);
  EXPECT_EQ(get("/", {}, "PORTAL.example:8443").status, 200) << "host names compare without case";
  EXPECT_EQ(post("/sign-out", {{"csrf", csrf}}, "").status, 403) << "a form post without Origin";
  EXPECT_EQ(post("/sign-out", {{"csrf", csrf + "x"}}).status, 403);
  std::string mine = cookie;
  // A cookie of the right length that belongs to no session. The csrf value is real but tied to
  // the first session, so the post fails; a GET still gets a page, without the list of computers.
  cookie = "tw_session=" + std::string(43, 'A');
  EXPECT_EQ(post("/sign-out", {{"csrf", csrf}}).status, 403) << "the token belongs to another session";
  EXPECT_EQ(get("/", {}).body.find("Your computers"), std::string::npos);
  // The first session still works, so none of the refusals above ended it.
  cookie = mine;
  EXPECT_NE(get("/", {}).body.find("Your computers"), std::string::npos);
  EXPECT_EQ(post("/sign-out", {{"csrf", csrf}}).status, 303);
  // The cookie is sent unchanged here: the session was ended on the server, not merely dropped by
  // the browser.
  EXPECT_EQ(get("/", {}).body.find("Your computers"), std::string::npos) << "signed out for good";
}

// What browsers send on a form post of the portal's own page, and what another site's page can make them
// send: Origin null or absent stands for the portal only when the browser says the request is same-origin.
TEST_F(PagesTest, FormPostsFromOwnPagesOnly) {
  // The fetchSite field is the value of Sec-Fetch-Site; an empty one stands for a browser that
  // does not send it.
  struct Case {
    const char* what;
    std::string origin, fetchSite;
    int status;
  };
  // An exact Origin is accepted with or without Sec-Fetch-Site. "null" or an empty Origin needs
  // same-origin beside it. Any other Origin is refused whatever the second header says, and unlike
  // the Host name it is compared with case.
  const Case cases[] = {
      {"exact origin", kOrigin, "same-origin", 303},
      {"exact origin, no Sec-Fetch-Site", kOrigin, "", 303},
      {"Origin null, same-origin", "null", "same-origin", 303},
      {"no Origin, same-origin", "", "same-origin", 303},
      {"Origin null, cross-site", "null", "cross-site", 403},
      {"Origin null, same-site", "null", "same-site", 403},
      {"Origin null, no Sec-Fetch-Site", "null", "", 403},
      {"no Origin, none", "", "none", 403},
      {"foreign origin claiming same-origin", "https://evil.example", "same-origin", 403},
      {"origin of another port", "https://portal.example:9443", "same-origin", 403},
      {"origin in other case", "https://PORTAL.example:8443", "same-origin", 403},
  };
  for (const Case& c : cases) {
    // Each accepted sign-out ends the session: sign in again for the next case.
    signIn();
    EXPECT_EQ(post("/sign-out", {{"csrf", csrf}}, c.origin, c.fetchSite).status, c.status) << c.what;
  }
  signIn();
  EXPECT_EQ(post("/sign-out", {{"csrf", csrf + "x"}}, "null", "same-origin").status, 403)
      << "the CSRF token still decides";
  PageResponse home = get("/", {});
  bool policy = false;
  // The comparisons bind tighter than |=, so policy becomes true once a header matches both name
  // and value. The value matters: under no-referrer a browser sends Origin null on form posts, and
  // the portal would have to rely on Sec-Fetch-Site alone.
  for (const auto& [k, v] : home.headers) policy |= k == "Referrer-Policy" && v == "same-origin";
  EXPECT_TRUE(policy) << "same-origin posts must keep their Origin";
}

// Opening a link never signs in by itself: only the page's own form post does, once, and a browser signed in
// as another account is asked first.
TEST_F(PagesTest, SignInLinkSignsInOnlyByTheButton) {
  ASSERT_FALSE(store->AddAccount("other@example.org", 0));
  const std::string mine = cookie;
  // This one token goes through the whole test: shown, refused five times, used once, then refused
  // as spent.
  const std::string token = link("other@example.org");

  PageResponse shown = get("/sign-in", {{"token", token}});
  ASSERT_EQ(shown.status, 200);
  EXPECT_NE(shown.body.find("me@example.org"), std::string::npos) << "names the account signed in now";
  EXPECT_NE(shown.body.find("Sign out me@example.org and sign in as other@example.org"), std::string::npos);
  EXPECT_TRUE(unused(token)) << "opening the link uses nothing up";
  std::string formCookie = setCookieOf(shown, Pages::kSignInCookie);
  EXPECT_NE(formCookie.find("SameSite=Strict"), std::string::npos);
  // The session cookie is not changed by opening the link. The form has a cookie and a token of
  // its own, kept here so that the cases can combine them freely.
  const std::string formPair = formCookie.substr(0, formCookie.find(';'));
  const std::string formCsrf = hidden(shown, "csrf"), sw = hidden(shown, "switch");
  ASSERT_FALSE(formCsrf.empty());
  ASSERT_FALSE(sw.empty());

  // Besides the status, each case names a text the page must show, because two different refusals
  // share 403 and both switching cases answer 200.
  struct Case {
    const char* what;
    std::string cookie, origin;
    std::map<std::string, std::string> form;
    int status;
    const char* shows;
  };
  // Each case spoils one part of a post that would otherwise succeed. The third sends the
  // session's CSRF token in place of the form's. The last two are not errors: they get the
  // question about switching again, also when the switch field holds a value that was made for
  // something else.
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
    // Handle is called directly because each case brings its own cookies and origin.
    PageResponse r = pages.Handle({"POST", "/sign-in", c.form, c.cookie, "portal.example:8443", c.origin});
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_NE(r.body.find(c.shows), std::string::npos) << c.what << ": " << r.body;
    // A refusal must leave both the token and the current session as they were. The next case, and
    // the real sign-in after the loop, depend on that.
    EXPECT_TRUE(unused(token)) << c.what;
    EXPECT_NE(get("/", {}).body.find("me@example.org"), std::string::npos) << c.what;
  }

  PageResponse same = get("/sign-in", {{"token", link("me@example.org")}});
  EXPECT_EQ(same.status, 303) << "already signed in as that account";

  // Runs the full path of opening and posting, with the session of the first account still in the
  // cookie.
  PageResponse switched = signIn(token);
  ASSERT_EQ(switched.status, 303) << switched.body;
  EXPECT_FALSE(unused(token));
  std::string next = setCookieOf(switched, Pages::kCookie);
  EXPECT_EQ(get("/", {}).body.find("Your computers"), std::string::npos) << "the old session ended";
  // The helper restored the old cookie, which is why the check above sees the ended session. From
  // here on the browser is the other account.
  cookie = next.substr(0, next.find(';'));
  EXPECT_NE(get("/", {}).body.find("other@example.org"), std::string::npos);
  EXPECT_EQ(signIn(token).status, 403) << "a link works once";
  // Without a session no question about switching can get in the way. A token of the right length
  // that was not issued and one of the wrong length are refused alike.
  cookie = "";
  EXPECT_EQ(signIn(std::string(43, 'A')).status, 403) << "an unknown token";
  EXPECT_EQ(signIn("short").status, 403);
}

TEST_F(PagesTest, VerifyShowsEscapedNameAndDecidesOnce) {
  // The name comes from the device, so it stands for text that an outsider chooses.
  std::string flow = pendingFlow("<script>alert(1)</script>", "BCDFGHJK");
  // The code is typed in lower case with a dash and still finds the flow stored as BCDFGHJK.
  PageResponse confirm = get("/verify", {{"code", "bcdf-ghjk"}});
  ASSERT_EQ(confirm.status, 200);
  // The search covers the whole page, so it also holds the page to having no plain script tag of
  // its own.
  EXPECT_EQ(confirm.body.find("<script>"), std::string::npos);
  EXPECT_NE(confirm.body.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  // An unknown decision is refused and leaves the flow pending; otherwise the approval that
  // follows could not succeed.
  EXPECT_EQ(post("/verify", {{"csrf", csrf}, {"code", "BCDFGHJK"}, {"decision", "maybe"}}).status, 400);
  EXPECT_EQ(post("/verify", {{"csrf", csrf}, {"code", "BCDFGHJK"}, {"decision", "approve"}}).status, 200);
  auto f = store->FlowByID(flow);
  EXPECT_EQ((*f)->state, "approved");
  // The account whose session approved the flow is recorded in it as the owner.
  EXPECT_EQ((*f)->email, "me@example.org");
  // A decided flow is no longer found by its code, so a later denial gets 404 and cannot undo the
  // approval.
  EXPECT_EQ(post("/verify", {{"csrf", csrf}, {"code", "BCDFGHJK"}, {"decision", "deny"}}).status, 404);
  EXPECT_EQ((*store->FlowByID(flow))->state, "approved");
}

// What the list's forms refuse and what they do: another account's device reads as gone, a name must be a
// display name, removal asks first and then revokes the device and closes its sessions.
TEST_F(PagesTest, DevicesAreRenamedAndRemovedOnlyByTheirOwner) {
  ASSERT_FALSE(store->AddAccount("other@example.org", 0));
  // Adds a device the way enrollment ends: an approved flow is stored, then completed with the
  // device. The user code is the first eight characters of the id, which keeps the codes of the
  // three devices apart. A device that is not a host is made a viewer.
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
  // Ids have the form of 32 bytes in unpadded base64, 43 characters. These carry 258 bits for 256
  // bits of data, so the last two bits must be zero in strict form. 'A' stands for zero and fits;
  // 'D', 'P' and 'T' as the last character would not.
  const std::string desk = std::string(42, 'D') + "A", phone = std::string(42, 'P') + "A",
                    theirs = std::string(42, 'T') + "A";
  add(desk, "me@example.org", true);
  add(phone, "me@example.org", false);
  add(theirs, "other@example.org", true);
  PageResponse home = get("/", {});
  EXPECT_NE(home.body.find("&lt;b&gt;DDDD"), std::string::npos);
  EXPECT_NE(home.body.find("&lt;b&gt;PPPP"), std::string::npos) << "viewers are listed too";
  // Searching for the raw tag also requires that the page's own markup does not use it.
  EXPECT_EQ(home.body.find("<b>"), std::string::npos);
  EXPECT_EQ(home.body.find("TTTT"), std::string::npos) << "only the account's own devices";

  // The cases run in order against one store. The refused renames come before the accepted one, so
  // a wrong change by one of them would have to be caught by its status.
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
  // The size of the form is printed because several cases share a path.
  for (const Case& c : cases) EXPECT_EQ(post(c.path, c.form).status, c.status) << c.path << " " << c.form.size();
  EXPECT_EQ((*store->DeviceByID(desk))->name, "Desk upstairs");
  // The other account's device kept its name, so the 404 was not just an answer given after the
  // change.
  EXPECT_EQ((*store->DeviceByID(theirs))->name, "<b>TTTT");
  EXPECT_TRUE(Authenticate(*store, "Bearer " + phone).device) << "not removed before the confirmation";

  // An approved session between the two devices, valid for another 30 seconds. It makes the list
  // say that a device is in use and gives the removal something to close.
  BrokerSession s{std::string(43, 'S'), desk, phone, "webrtc", "browser", "approved", now / 1000 + 30};
  ASSERT_FALSE(store->CreateSession(s));
  EXPECT_NE(get("/", {}).body.find("In use"), std::string::npos);
  EXPECT_EQ(post("/devices/remove", {{"csrf", csrf}, {"device", phone}, {"confirm", "yes"}}).status, 303);
  EXPECT_EQ(Authenticate(*store, "Bearer " + phone).refusal.status, 401) << "its credential is refused at once";
  // The clock has not moved, so the session was closed by the removal and did not run out.
  EXPECT_EQ((*store->SessionAt(s.id, now / 1000))->state, "closed") << "its session ends with it";
  EXPECT_EQ(get("/", {}).body.find("PPPP"), std::string::npos);
  // A removed device is answered like one that belongs to somebody else.
  EXPECT_EQ(post("/devices/remove", {{"csrf", csrf}, {"device", phone}, {"confirm", "yes"}}).status, 404);
}

TEST_F(PagesTest, CodesCannotBeGuessedAtSpeed) {
  // The flow must exist for this test to mean anything: the 429 below then comes from the budget
  // and not from a missing code.
  pendingFlow("Desk", "BCDFGHJK");
  for (int i = 0; i < 10; ++i) EXPECT_EQ(get("/verify", {{"code", "ZZZZ-ZZZZ"}}).status, 404) << i;
  EXPECT_EQ(get("/verify", {{"code", "BCDF-GHJK"}}).status, 429) << "even the right code, once over the budget";
  // Six seconds earn one try, a rate of ten a minute, which matches the ten tries spent above.
  now += 6000;
  EXPECT_EQ(get("/verify", {{"code", "BCDF-GHJK"}}).status, 200);

  // One of two instances behind a balancer holds half the budget: the account's tries in all stay within it.
  Settings half = settings;
  half.instances = 2;
  // This second instance has its own count, as the first had just spent its last try. With two
  // instances the share is five tries, and 2 * 5 = 10 keeps the total at that of a single one.
  Pages second{*store, enrollment, broker, presence, half, [this] { return now; }};
  auto tryAt = [&](const std::string& code) {
    return second.Handle({"GET", "/verify", {{"code", code}}, cookie, "portal.example:8443", ""}).status;
  };
  for (int i = 0; i < 5; ++i) EXPECT_EQ(tryAt("ZZZZ-ZZZZ"), 404) << i;
  EXPECT_EQ(tryAt("BCDF-GHJK"), 429);
  // Half the budget also refills at half the speed: one try in twelve seconds instead of six. The
  // flow's ten minutes are far from over, so the code is still valid.
  now += 12000;
  EXPECT_EQ(tryAt("BCDF-GHJK"), 200);
}

}  // namespace
}  // namespace tw::portal
