/*
 * Drives the account client against an in-process HTTPS account service and checks both what the
 * caller gets back and what the service recorded. Most tests install a canned answer for one path
 * with Override, make one client call, then compare error text, status and decoded fields.
 * Requests() then shows what was sent, or that nothing was. The TLS cases steer the client through
 * SSL_CERT_FILE, so the environment variables, the service and the identity must be set up in that
 * order. The last test runs enrolment, status and logout in sequence with the service's own
 * answers.
 */
#include "account/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/json.h"
#include "support/account_fixture.h"

namespace tw::account {
namespace {

using accounttest::AccountService;
using accounttest::ScopedEnv;
using accounttest::ServiceAnswer;
using accounttest::ServiceRequest;
using accounttest::TempDir;
using nlohmann::json;

TEST(ClientNew, OriginRules) {
  struct Case {
    std::string origin;
    bool development;
    std::string want;  // the stored origin, or the error text
  } cases[] = {
      {"https://accounts.example.test", false, "https://accounts.example.test"},
      {"https://accounts.example.test/", false, "https://accounts.example.test"},
      {"https://accounts.example.test///", false, "https://accounts.example.test"},
      {"https://accounts.example.test:8443", false, "https://accounts.example.test:8443"},
      {"HTTPS://Accounts.example.test", false, "HTTPS://Accounts.example.test"},
      {"https://[2001:db8::1]:443", false, "https://[2001:db8::1]:443"},
      {"https://accounts.example.test/api", false, "portal origin required"},
      {"https://user@accounts.example.test", false, "portal origin required"},
      {"https://accounts.example.test?x=1", false, "portal origin required"},
      {"https://accounts.example.test#top", false, "portal origin required"},
      {"https://accounts.example.test:port", false, "portal origin required"},
      {"https://exa mple.test", false, "portal origin required"},
      {"accounts.example.test", false, "portal origin required"},
      {"https://", false, "portal origin required"},
      {"https://:443", false, "portal origin required"},
      {"", false, "portal origin required"},
      {"http://accounts.example.test", false, "verified HTTPS required"},
      {"ftp://accounts.example.test", false, "verified HTTPS required"},
      {"http://127.0.0.1:8080", false, "verified HTTPS required"},
      {"http://127.0.0.1:8080", true, "http://127.0.0.1:8080"},
      {"http://127.0.0.1", true, "http://127.0.0.1"},
      {"http://127.8.9.10", true, "http://127.8.9.10"},
      {"http://[::1]:8080", true, "http://[::1]:8080"},
      {"http://localhost:8080", true, "verified HTTPS required"},
      {"http://10.0.0.1", true, "verified HTTPS required"},
      {"http://127.0.0.01", true, "verified HTTPS required"},
      {"https://accounts.example.test", true, "https://accounts.example.test"},
  };
  for (const auto& c : cases) {
    auto client = Client::New(c.origin, c.development);
    // Success and failure share one string column, so a wrongly accepted origin shows up as a
    // mismatch against the expected error text.
    std::string got = client.ok() ? client->Origin() : client.error().message();
    EXPECT_EQ(got, c.want) << c.origin << " development=" << c.development;
    if (client.ok()) {
      EXPECT_EQ(client->Development(), c.development);
    }
  }
}

// A JSON object body of exactly n bytes.
std::string jsonOfSize(size_t n) {
  // The head is 8 bytes and the tail 2, so n = 65536 gets 65526 bytes of padding. n must be at
  // least 10, because the subtraction is unsigned and would wrap.
  std::string head = R"({"pad":")", tail = R"("})";
  return head + std::string(n - head.size() - tail.size(), 'x') + tail;
}

// The origin is stored in the identity and later compared with the client's, so pass the exact
// string the client reports from Origin().
Identity identityFor(const std::string& origin) {
  auto id = NewIdentity(origin);
  EXPECT_TRUE(id.ok());
  return *id;
}

// Skips the first 32 bytes of the key and encodes the rest without padding, the form in which the
// service reports the public key of a proof.
std::string publicKeyText(const Identity& id) { return base::Base64RawURLEncode(identityKey(id)->substr(32)); }

// An HTTPS account service trusted through SSL_CERT_FILE, and a fresh identity for it.
class ClientTest : public ::testing::Test {
 protected:
  // Options reach the service before the later members are initialised, since those ask it for its
  // CA file and origin.
  explicit ClientTest(AccountService::Options o = {}) : svc(std::move(o)) {}
  // Builds a new Client on each call, so one made after an environment change cannot carry
  // anything over from an earlier one. The result is dereferenced unchecked, which requires an
  // https origin because development mode is off.
  Client client() const { return *Client::New(svc.Origin(), false); }

  // Members initialise in declaration order and the order matters: xdg needs tmp, while trust and
  // id need a running svc. Destruction runs in reverse, so the directory outlives the variable
  // pointing into it.
  TempDir tmp;
  ScopedEnv xdg{"XDG_CONFIG_HOME", tmp / "config"};
  AccountService svc;
  ScopedEnv trust{"SSL_CERT_FILE", svc.CAFile()};
  ScopedEnv trustDir{"SSL_CERT_DIR", std::nullopt};
  base::Ctx ctx = base::Context::Background();
  Identity id = identityFor(svc.Origin());
};

// The low-level call does not judge the status: a 418 with a decodable body is no error, and the
// caller gets both the status and the decoded value.
TEST_F(ClientTest, CallPostsJSONWithOptionalBearer) {
  svc.Override("/x", [](const ServiceRequest&) { return ServiceAnswer::Json(418, {{"n", 7}}); });
  int64_t n = 0;
  auto decode = [&n](std::string_view body) {
    base::RecordDecoder d;
    d.Int("n", &n);
    return d.Decode(body);
  };
  CallResult r = client().call(ctx, "/x", nullptr, "secret-credential", decode);
  EXPECT_FALSE(r.error) << r.error.message();
  EXPECT_EQ(r.status, 418);
  EXPECT_EQ(n, 7);
  r = client().call(ctx, "/x", json{{"b", 1}, {"a", "<"}}, "", decode);
  EXPECT_FALSE(r.error);

  auto reqs = svc.Requests("/x");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].body, "null");
  EXPECT_EQ(reqs[0].content_type, "application/json");
  EXPECT_EQ(reqs[0].authorization, "Bearer secret-credential");
  EXPECT_EQ(reqs[1].body, R"({"a":"\u003c","b":1})");
  EXPECT_EQ(reqs[1].authorization, "");
}

// The size limit is inclusive: 65536 bytes pass and 65537 fail. An oversized or cut-off body is an
// "invalid portal response", while a complete body that does not decode is "invalid portal JSON".
// The megabyte of blanks gets the first text, so size is judged before syntax. The status is
// reported even when the call fails. A body of null and unknown fields are both accepted.
TEST_F(ClientTest, AnswerBodiesAreBoundedAndMustBeJSON) {
  struct Case {
    ServiceAnswer answer;
    int status;
    std::string error;  // of the call itself
  } cases[] = {
      {{200, jsonOfSize(65536)}, 200, ""},
      {{200, jsonOfSize(65537)}, 200, "invalid portal response"},
      {{200, std::string(1 << 20, ' ')}, 200, "invalid portal response"},
      {{401, "<html><body>Sign in</body></html>", "text/html"}, 401, "invalid portal JSON"},
      {{200, ""}, 200, "invalid portal JSON"},
      {{200, "[1,2]"}, 200, "invalid portal JSON"},
      {{200, R"({"access":"yes"})"}, 200, "invalid portal JSON"},
      {{200, R"({"hosts":{}})"}, 200, "invalid portal JSON"},
      {{200, R"({"access":true} {})"}, 200, "invalid portal JSON"},
      {{200, R"({"access":true,"unknown":[{"x":1}]})"}, 200, ""},
      {{200, "null"}, 200, ""},
      {{200, R"({"ok":true)", "application/json", {}, {}, /*cut_short=*/true}, 200, "invalid portal response"},
  };
  for (const auto& c : cases) {
    // The handler keeps its own copy of the answer because svc is a fixture member and outlives
    // the local cases array.
    svc.Override("/api/account/status", [answer = c.answer](const ServiceRequest&) { return answer; });
    Status st;
    CallResult r = client().call(ctx, "/api/account/status", nullptr, "", [&](std::string_view body) {
      base::RecordDecoder d;
      // Raw takes the value whatever its type, so the array check is made by hand below. For
      // {"hosts":{}} the decoder succeeds, the callback returns an error, and the call reports it
      // as "invalid portal JSON" instead of the callback's own text.
      std::optional<json> hosts;
      d.Bool("access", &st.access).Raw("hosts", &hosts);
      if (base::Error e = d.Decode(body)) return e;
      return hosts && !hosts->is_array() ? base::Error("hosts") : base::Error();
    });
    EXPECT_EQ(r.status, c.status) << c.answer.body.substr(0, 40);
    EXPECT_EQ(r.error.message(), c.error) << c.answer.body.substr(0, 40);
  }
}

// Decoding comes first: a 401 with an HTML page is a JSON error and carries no status, whereas a
// 401 with a JSON body becomes an HTTPStatusError. Callers that look for a 401 through that type
// will therefore not see one in the HTML case.
TEST_F(ClientTest, StatusAnswersAreJudgedOnlyAfterDecoding) {
  struct Case {
    ServiceAnswer answer;
    std::string error;
    bool status;  // the error carries the answer's status
  } cases[] = {
      {ServiceAnswer::Json(401, {{"error", "unauthorized"}}), "account access denied (HTTP401)", true},
      {{401, "<html>denied</html>", "text/html"}, "invalid portal JSON", false},
      {{302, R"({"error":"moved"})", "application/json", {{"Location", "/elsewhere"}}},
       "account access denied (HTTP302)",
       true},
      {ServiceAnswer::Json(500, {{"error", "boom"}}), "account access denied (HTTP500)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    svc.Override("/api/account/status", [answer = c.answer](const ServiceRequest&) { return answer; });
    auto st = client().Status(ctx, id);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), c.error);
    const auto* p = base::As<HTTPStatusError>(st.error());
    if (!c.status) {
      EXPECT_EQ(p, nullptr);
      continue;
    }
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->status, c.answer.status);
  }
  // The 302 case names /elsewhere in its Location header, so a client that followed redirects
  // would leave a request here.
  EXPECT_TRUE(svc.Requests("/elsewhere").empty());  // the redirect was not followed
}

TEST_F(ClientTest, NoAnswerIsUnavailable) {
  // Cancelled during a slow answer: the call ends at once.
  svc.Override("/api/account/status", [](const ServiceRequest&) {
    // The 30 second delay is far beyond the 10 second bound asserted below, so the call can only
    // pass by ending at the cancellation, about 50 ms in.
    ServiceAnswer a = ServiceAnswer::Json(200, json::object());
    a.delay = std::chrono::seconds(30);
    return a;
  });
  base::Ctx c = base::WithCancel(ctx);
  // The thread holds its own copy of the context handle, and jthread joins on destruction, so it
  // cannot outlive the test.
  std::jthread canceller([c] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    c->Cancel();
  });
  auto start = base::Clock::now();
  CallResult r = client().call(c, "/api/account/status", nullptr, "", nullptr);
  EXPECT_TRUE(base::Is(r.error, kErrUnavailable));
  EXPECT_EQ(r.error.message(), "portal connection failed");
  // Status 0 means no answer arrived, which tells this failure apart from one the service
  // reported.
  EXPECT_EQ(r.status, 0);
  EXPECT_LT(base::Clock::now() - start, std::chrono::seconds(10));

  // The exchange's own time limit.
  auto quick = Client::New(svc.Origin(), false, std::chrono::milliseconds(200));
  // The slow override is still installed, so the 200 ms limit expires on both of the next calls
  // although ctx itself is never cancelled.
  r = quick->call(ctx, "/api/account/status", nullptr, "", nullptr);
  EXPECT_TRUE(base::Is(r.error, kErrUnavailable));
  EXPECT_TRUE(base::Is(quick->Status(ctx, id).error(), kErrUnavailable));

  // Nobody listening.
  auto closed = Client::New("https://127.0.0.1:1", false);
  // The identity belongs to svc's origin, not this client's, yet the result is a connection
  // failure: Logout does not turn it away with an origin mismatch as Begin and Poll do.
  EXPECT_TRUE(base::Is(closed->Logout(ctx, id), kErrUnavailable));
}

TEST_F(ClientTest, TLSIsAlwaysVerified) {
  svc.Override("/api/account/status", [](const ServiceRequest&) { return ServiceAnswer::Json(200, json::object()); });
  // Establishes that the setup works with the right CA, so the failures that follow come from the
  // changed certificate conditions.
  EXPECT_TRUE(client().Status(ctx, id).ok());
  {  // Trusting another CA only.
    TempDir other;
    auto pki = accounttest::MakeTestPki(other.path());
    // Overrides the fixture's CA for this block only. The client() call below comes after it, so
    // the new Client meets the other CA whether the variable is read at construction or on
    // connecting.
    ScopedEnv wrongTrust("SSL_CERT_FILE", pki.ca_file);
    base::Error err = client().Status(ctx, id).error();
    EXPECT_TRUE(base::Is(err, kErrUnavailable));
    EXPECT_EQ(err.message(), "portal connection failed");
    // The words for the person who has to fix it ride along.
    const PortalUnreachable* why = portalUnreachable(err);
    ASSERT_NE(why, nullptr);
    EXPECT_TRUE(why->certificate);
    EXPECT_TRUE(why->detail.starts_with("certificate not trusted")) << why->detail;
    EXPECT_NE(why->detail.find("SSL_CERT_FILE"), std::string::npos) << why->detail;
  }
  // A trusted certificate that names another address.
  AccountService misnamed({.cert_ip = "127.0.0.2"});
  ScopedEnv misnamedTrust("SSL_CERT_FILE", misnamed.CAFile());
  auto c = Client::New(misnamed.Origin(), false);
  base::Error err = c->Status(ctx, id).error();
  EXPECT_TRUE(base::Is(err, kErrUnavailable));
  ASSERT_NE(portalUnreachable(err), nullptr);
  EXPECT_TRUE(portalUnreachable(err)->detail.starts_with("certificate does not match 127.0.0.1"))
      << portalUnreachable(err)->detail;
  // The handshake must fail before any request is written, so the bearer credential never reaches
  // a server whose certificate does not match.
  EXPECT_TRUE(misnamed.Requests().empty());
  // Nobody listening: a network failure, not a certificate.
  auto nobody = Client::New("https://127.0.0.1:9", false);
  base::Error refusedErr = nobody->Status(ctx, id).error();
  const PortalUnreachable* refused = portalUnreachable(refusedErr);
  ASSERT_NE(refused, nullptr);
  // The certificate flag lets callers tell a trust problem from a refused connection, although
  // both match kErrUnavailable.
  EXPECT_FALSE(refused->certificate) << refused->detail;
}

TEST(ClientDevelopment, PlainHTTPToLoopback) {
  AccountService svc({.tls = false});
  TempDir tmp;
  ScopedEnv xdg("XDG_CONFIG_HOME", tmp / "config");
  auto c = Client::New(svc.Origin(), true);
  ASSERT_TRUE(c.ok());
  // Development mode has to cover the verification address in the start answer as well as the
  // origin. Here that address is plain http on loopback, which a non-development client refuses in
  // BeginChecksTheStartAnswer.
  auto pending = c->Begin(base::Context::Background(), identityFor(c->Origin()), "dev", false, true);
  ASSERT_TRUE(pending.ok()) << pending.error().message();
  EXPECT_TRUE(pending->url.starts_with("http://127.0.0.1:"));
  // The same plain-HTTP verification page is refused outside development mode.
  EXPECT_EQ(Client::New(svc.Origin(), false).error().message(), "verified HTTPS required");
}

TEST_F(ClientTest, BeginSendsAVerifiableProof) {
  // The two flags are viewer, then host: false, true here arrives as viewer false and host true,
  // and the second Begin swaps them. Both are bool, so a swapped pair would compile unnoticed.
  auto pending = client().Begin(ctx, id, "Desk <1> & co", false, true);
  ASSERT_TRUE(pending.ok()) << pending.error().message();
  EXPECT_EQ(pending->flow.size(), 43u);
  EXPECT_EQ(pending->user_code, "WXYZ-2345");
  EXPECT_EQ(pending->url, svc.Origin() + "/device?code=WXYZ-2345");
  EXPECT_EQ(pending->interval, 5);
  EXPECT_EQ(pending->expires, 600);
  ASSERT_TRUE(client().Begin(ctx, id, "again", true, false).ok());

  auto reqs = svc.Requests("/api/account/start");
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.proof_problem, "");
    EXPECT_EQ(r.typ, "tidewell-account-start+jws");
    EXPECT_EQ(r.public_key, publicKeyText(id));
    EXPECT_EQ(r.authorization, "");
    // Exactly four fields are signed: nonce, name, host and viewer, each checked here or below. A
    // new payload field has to be accounted for in this count.
    ASSERT_EQ(r.payload.size(), 4u);
    EXPECT_EQ(r.payload["nonce"].get<std::string>().size(), 43u);
  }
  EXPECT_EQ(reqs[0].payload["name"], "Desk <1> & co");
  EXPECT_EQ(reqs[0].payload["host"], true);
  EXPECT_EQ(reqs[0].payload["viewer"], false);
  EXPECT_EQ(reqs[1].payload["host"], false);
  EXPECT_EQ(reqs[1].payload["viewer"], true);
  // Both proofs use the same identity, so the nonce must be drawn anew for each Begin.
  EXPECT_NE(reqs[0].payload["nonce"], reqs[1].payload["nonce"]);
}

// Pins the accepted ranges at their edges: interval 5 to 60, expires_in 1 to 600, flow_id exactly
// 43 characters and user_code not empty. The verification address may be on another host than the
// service, but must be https without user or fragment. Any status other than 200 is refused even
// with a perfect body, as the 201 case shows.
TEST_F(ClientTest, BeginChecksTheStartAnswer) {
  json good = {{"flow_id", std::string(43, 'f')},
               {"user_code", "CODE"},
               {"verification_uri", "https://verify.example.test/device?x=1"},
               {"expires_in", 600},
               {"interval", 5}};
  // A null value removes the key instead of sending null, so with("interval", nullptr) tests a
  // missing field.
  auto with = [&](const char* key, json v) {
    json j = good;
    if (v.is_null()) {
      j.erase(key);
    } else {
      j[key] = v;
    }
    return ServiceAnswer::Json(200, j);
  };
  struct Case {
    ServiceAnswer answer;
    std::string error;  // empty: accepted
  } cases[] = {
      {ServiceAnswer::Json(200, good), ""},
      {with("interval", 60), ""},
      {with("expires_in", 1), ""},
      {with("verification_uri", "https://verify.example.test:8443/"), ""},
      {with("interval", 4), "invalid login response"},
      {with("interval", 61), "invalid login response"},
      {with("interval", nullptr), "invalid login response"},
      {with("expires_in", 0), "invalid login response"},
      {with("expires_in", 601), "invalid login response"},
      {with("flow_id", std::string(42, 'f')), "invalid login response"},
      {with("flow_id", std::string(44, 'f')), "invalid login response"},
      {with("user_code", ""), "invalid login response"},
      {with("verification_uri", "https://verify.example.test/device#frag"), "invalid login response"},
      {with("verification_uri", "https://me@verify.example.test/device"), "invalid login response"},
      {with("verification_uri", "https://verify.example.test:x/"), "invalid login response"},
      {with("verification_uri", "http://verify.example.test/device"), "verified HTTPS required"},
      {with("verification_uri", "http://127.0.0.1/device"), "verified HTTPS required"},
      {with("verification_uri", "/device"), "portal origin required"},
      {with("interval", "5"), "invalid portal JSON"},
      {ServiceAnswer::Json(500, good), "account login unavailable (HTTP500)"},
      {ServiceAnswer::Json(201, good), "account login unavailable (HTTP201)"},
  };
  for (const auto& c : cases) {
    svc.Override("/api/account/start", [answer = c.answer](const ServiceRequest&) { return answer; });
    auto pending = client().Begin(ctx, id, "n", false, true);
    EXPECT_EQ(pending.ok() ? "" : pending.error().message(), c.error) << c.answer.body;
  }
}

// Begin and Poll check the identity locally before sending anything. The origin comparison is
// exact: one extra trailing slash is a mismatch, although Client::New would strip it. The seed
// must be unpadded, so a single appended "=" makes it invalid.
TEST_F(ClientTest, EnrollmentNeedsAnIdentityOfThisServiceWithAUsableSeed) {
  Identity foreign = identityFor("https://other.example.test");
  Pending p{std::string(43, 'f'), "C", "https://x.test", 600, 5};
  EXPECT_EQ(client().Begin(ctx, foreign, "n", false, true).error().message(), "identity origin mismatch");
  EXPECT_EQ(client().Poll(ctx, foreign, p, 1).error().message(), "identity origin mismatch");
  Identity trailing = id;
  trailing.origin += "/";
  EXPECT_EQ(client().Begin(ctx, trailing, "n", false, true).error().message(), "identity origin mismatch");
  Identity badSeed = id;
  badSeed.seed += "=";
  EXPECT_EQ(client().Begin(ctx, badSeed, "n", false, true).error().message(), "invalid private identity");
  EXPECT_EQ(client().Poll(ctx, badSeed, p, 1).error().message(), "invalid private identity");
  // Holds for all the calls above together, proving that each refusal happened before a request
  // went out.
  EXPECT_TRUE(svc.Requests().empty());
}

// Poll has three results: a session on 200, a wait with a new interval, or an error. 202 and 429
// take the interval from the body, with 4 refused as too short and 121 as too long. 503 means wait
// 10 seconds only when the error is "identity_unavailable"; another reason or an HTML body ends
// the login with an error.
TEST_F(ClientTest, PollOutcomes) {
  std::string id43(43, 'i'), cred43(43, 'c');
  json session = {{"device_id", id43}, {"credential", cred43}, {"email", "p@example.test"}, {"name", "Desk"}};
  auto edit = [&](const char* key, json v) {
    json j = session;
    j[key] = v;
    return ServiceAnswer::Json(200, j);
  };
  struct Case {
    ServiceAnswer answer;
    bool session;
    int64_t interval;
    std::string error;
  } cases[] = {
      {ServiceAnswer::Json(200, session), true, 0, ""},
      {edit("device_id", std::string(42, 'i')), false, 0, "invalid session response"},
      {edit("credential", std::string(44, 'c')), false, 0, "invalid session response"},
      {edit("email", ""), false, 0, "invalid session response"},
      {ServiceAnswer::Json(202, {{"interval", 5}}), false, 5, ""},
      {ServiceAnswer::Json(202, {{"interval", 4}}), false, 0, "invalid polling interval"},
      {ServiceAnswer::Json(202, json::object()), false, 0, "invalid polling interval"},
      {ServiceAnswer::Json(429, {{"interval", 120}}), false, 120, ""},
      {ServiceAnswer::Json(429, {{"interval", 121}}), false, 0, "invalid polling interval"},
      {ServiceAnswer::Json(503, {{"error", "identity_unavailable"}}), false, 10, ""},
      {ServiceAnswer::Json(503, {{"error", "maintenance"}}), false, 0, "account login denied (HTTP503)"},
      {{503, "<html>busy</html>", "text/html"}, false, 0, "invalid portal JSON"},
      {ServiceAnswer::Json(403, {{"error", "access_denied"}}), false, 0, "account login denied (HTTP403)"},
      {ServiceAnswer::Json(410, {{"error", "expired_token"}}), false, 0, "account login denied (HTTP410)"},
  };
  Pending p{std::string(43, 'f'), "C", "https://x.test", 600, 5};
  uint64_t seq = 0;
  for (const auto& c : cases) {
    svc.Override("/api/account/poll", [answer = c.answer](const ServiceRequest&) { return answer; });
    // Incremented before use, so the first poll sends sequence 1 and case i sends i + 1, which the
    // payload check below relies on.
    auto r = client().Poll(ctx, id, p, ++seq);
    ASSERT_EQ(r.ok() ? "" : r.error().message(), c.error) << c.answer.body;
    if (!r.ok()) continue;
    EXPECT_EQ(r->session.has_value(), c.session) << c.answer.body;
    if (c.session) {
      EXPECT_EQ(r->session->device_id, id43);
      EXPECT_EQ(r->session->credential, cred43);
      EXPECT_EQ(r->session->email, "p@example.test");
      EXPECT_EQ(r->session->name, "Desk");
    } else {
      EXPECT_EQ(r->interval, c.interval) << c.answer.body;
    }
  }
  auto reqs = svc.Requests("/api/account/poll");
  // One request per case: Poll does not retry by itself, even on 429 or 503, but leaves the
  // waiting to its caller.
  ASSERT_EQ(reqs.size(), std::size(cases));
  for (size_t i = 0; i < reqs.size(); ++i) {
    EXPECT_EQ(reqs[i].proof_problem, "");
    EXPECT_EQ(reqs[i].typ, "tidewell-account-poll+jws");
    // The whole payload is compared, so an extra signed field would fail. The outer parentheses
    // keep the macro from splitting its arguments at the commas inside the braces.
    EXPECT_EQ(reqs[i].payload, (json{{"flow_id", p.flow}, {"sequence", i + 1}}));
  }

  // An unreachable service is an answer to poll again in 10 seconds.
  auto gone = Client::New("https://127.0.0.1:1", false);
  Identity goneId = id;
  // Without this the origin check would fail first and the connection would never be tried.
  goneId.origin = gone->Origin();
  auto r = gone->Poll(ctx, goneId, p, 1);
  // Status and Logout report kErrUnavailable in this situation. Poll turns it into a successful
  // result without a session, so a brief outage does not abort a pending login.
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->session);
  EXPECT_EQ(r->interval, 10);
}

TEST_F(ClientTest, EnrollThenStatusAndLogout) {
  Client c = client();
  auto pending = c.Begin(ctx, id, "Desk", false, true);
  ASSERT_TRUE(pending.ok());
  auto polled = c.Poll(ctx, id, *pending, 1);
  ASSERT_TRUE(polled.ok() && polled->session) << polled.error().message();
  // The polled session is copied into the identity by hand here. Status depends on it, since it
  // sends id.credential as its bearer value.
  id.device_id = polled->session->device_id;
  id.credential = polled->session->credential;
  id.email = polled->session->email;
  EXPECT_EQ(id.credential, svc.Credential());

  auto st = c.Status(ctx, id);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(st->device_id, id.device_id);
  EXPECT_EQ(st->email, "person@example.test");
  EXPECT_TRUE(st->access);
  ASSERT_EQ(st->hosts.size(), 1u);
  EXPECT_EQ(st->hosts[0].id, id.device_id);
  EXPECT_EQ(st->hosts[0].name, "Desk");
  EXPECT_EQ(st->hosts[0].last_seen, 1700000000);
  EXPECT_TRUE(st->hosts[0].recent);
  EXPECT_EQ(svc.Requests("/api/account/status").back().authorization, "Bearer " + id.credential);

  // The status call does not compare origins: the credential alone speaks for the device.
  Identity other = id;
  other.origin = "https://elsewhere.example.test";
  EXPECT_TRUE(c.Status(ctx, other).ok());

  // Logout returns an error object that converts to true on failure, so EXPECT_FALSE means it
  // succeeded.
  EXPECT_FALSE(c.Logout(ctx, id));
  EXPECT_TRUE(svc.Revoked());
  EXPECT_EQ(svc.Requests("/api/account/logout").back().body, "null");
  EXPECT_EQ(c.Status(ctx, id).error().message(), "account access denied (HTTP401)");
  // Logging out twice is not silently accepted: the revoked credential gets a 401, and the caller
  // can read that status from the error to tell it from an outage.
  base::Error again = c.Logout(ctx, id);
  EXPECT_EQ(again.message(), "device revocation denied (HTTP401)");
  ASSERT_NE(base::As<HTTPStatusError>(again), nullptr);
  EXPECT_EQ(base::As<HTTPStatusError>(again)->status, 401);

  // Even with status 200, Logout requires an object as the body, so an array is reported as a
  // failure.
  svc.Override("/api/account/logout", [](const ServiceRequest&) {
    return ServiceAnswer{200, R"(["not","an","object"])"};
  });
  EXPECT_EQ(c.Logout(ctx, id).message(), "invalid portal JSON");
}

}  // namespace
}  // namespace tw::account
