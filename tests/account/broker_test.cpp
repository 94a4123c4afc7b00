/*
 * Exercises the account client's connection calls against a scripted local service and checks both
 * what the client accepts and what it sends. A typical test sets the answer for one path, makes a
 * client call, compares the value or the exact error text and then looks at the recorded requests.
 * The fixture supplies the service, a fixed clock and two enrolled devices; the host is the local
 * identity except in the last two tests, which call as the viewer. Tables mostly change one thing
 * in a valid record, so a failure points at one rule. The first two tests need no service and
 * cover the mapping of paths and statuses to errors.
 */
#include "account/broker.h"

#include <gtest/gtest.h>

#include "account/client.h"
#include "base/base64.h"
#include "support/account_fixture.h"
#include "support/bent_signature.h"

namespace tw::account {
namespace {

using accounttest::AccountService;
using accounttest::InboxJSON;
using accounttest::MakeDevice;
using accounttest::MakeSession;
using accounttest::ScopedEnv;
using accounttest::ServiceAnswer;
using accounttest::ServiceRequest;
using accounttest::SessionJSON;
using accounttest::TempDir;
using accounttest::TestDevice;
using nlohmann::json;
using rendezvous::AccountSession;
using rendezvous::Signal;

// The fixture's client reads this as the current time, so limits such as kNow + 60 are exact and
// do not depend on how fast the test runs.
constexpr int64_t kNow = 1800000000;

// The host (local identity) and a viewer enrolled at an HTTPS service with a test CA.
class BrokerTest : public ::testing::Test {
 protected:
  // Each call builds a new client, so nothing in the client carries over between calls. The second
  // argument of New is false here; BrokerDevelopment passes true and gets a looser STUN rule.
  Client client() const {
    return Client::New(svc.Origin(), false)->WithUnixClock([] { return kNow; });
  }
  // Returns a copy, so a test can spoil a field without changing host for the calls that follow.
  Identity local() const { return host.identity; }
  std::string path(const AccountSession& s, const std::string& op) const { return "/api/connect/" + s.id + "/" + op; }
  // The handler holds its own copy of the answer and gives it to each request for the path until a
  // later call for the same path replaces it.
  void Answer(const std::string& p, ServiceAnswer a) {
    svc.Override(p, [a](const ServiceRequest&) { return a; });
  }
  void AnswerJSON(const std::string& p, int status, const json& body) { Answer(p, ServiceAnswer::Json(status, body)); }

  // A signal from the viewer to the host in session s.
  std::string viewerSignal(const AccountSession& s, uint64_t seq, const std::string& kind = "close") const {
    // Signed with the viewer's key and addressed from viewer to host, the direction
    // FetchConnection expects when the host is local.
    return viewer.Sign(Signal{1, s.id, viewer.peer.key_id, host.peer.key_id, seq, kind, ""});
  }

  // Members are built in this order, and the order matters: xdg points into tmp, trust needs the
  // service's CA file, and both devices are enrolled at the service's origin.
  TempDir tmp;
  ScopedEnv xdg{"XDG_CONFIG_HOME", tmp / "config"};
  AccountService svc;
  // Makes the test CA the trusted one, so the client's TLS check can accept the service's
  // certificate.
  ScopedEnv trust{"SSL_CERT_FILE", svc.CAFile()};
  ScopedEnv trustDir{"SSL_CERT_DIR", std::nullopt};
  base::Ctx ctx = base::Context::Background();
  TestDevice host = MakeDevice(svc.Origin(), "Desk");
  TestDevice viewer = MakeDevice(svc.Origin(), "Phone");
};

// The operation is the last path segment when it is a known name. "abcpoll" shows that the name
// must follow a slash, "poll/x" that it must come last; anything else becomes "request", so the
// error text does not carry the path.
TEST(ConnectionHTTPError, OperationNamesAndText) {
  struct Case {
    std::string path, op;
  } cases[] = {
      {"open", "open"},         {"inbox", "inbox"},    {"config", "config"},   {"abc/accept", "accept"},
      {"abc/signal", "signal"}, {"abc/poll", "poll"},  {"abc/lease", "lease"}, {"advertise-native-routes", "request"},
      {"abcpoll", "request"},   {"poll/x", "request"}, {"", "request"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(connectionOperation(c.path), c.op) << c.path;
    base::Error e = connectionHTTPError(c.path, 404);
    EXPECT_EQ(e.message(), "account connection HTTP404 (" + c.op + ")");
    const auto* p = base::As<ConnectionHTTPError>(e);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->operation, c.op);
    EXPECT_EQ(p->status, 404);
  }
  EXPECT_EQ(escapePathSegment("AZaz09-_"), "AZaz09-_");
  // A slash and a question mark are escaped, so the value cannot leave its path segment. A space
  // becomes %20, not '+', and dots stay as they are.
  EXPECT_EQ(escapePathSegment("a/b?c%d e#.."), "a%2Fb%3Fc%25d%20e%23..");
}

// The table tests both edges of the server-error range: 499 and 600 are outside, 500 and 599
// inside. A lease counts as refused for 401 to 404 and 409 only; a 400, a 410 or a server error
// does not refuse it.
TEST(StatusCategory, StatusesAndTheDecisionsOnThem) {
  using base::Error;
  using C = StatusCategory;
  struct Case {
    int status;
    C category;
    bool lease_refused;
  } cases[] = {
      {0, C::kNone, false},          {200, C::kOther, false},       {302, C::kOther, false},
      {400, C::kBadRequest, false},  {401, C::kDenied, true},       {402, C::kDenied, true},
      {403, C::kDenied, true},       {404, C::kGone, true},         {405, C::kOther, false},
      {408, C::kOther, false},       {409, C::kConflict, true},     {410, C::kOther, false},
      {429, C::kOther, false},       {499, C::kOther, false},       {500, C::kServerError, false},
      {503, C::kServerError, false}, {599, C::kServerError, false}, {600, C::kOther, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(StatusCategoryOf(c.status), c.category);
    // Zero stands for "no status", so there is no HTTP error to build from it; the loop after this
    // one covers errors without a status.
    if (c.status == 0) continue;
    // Both status payloads, bare and wrapped, decide the same way.
    Error broker = connectionHTTPError("abc/lease", c.status);
    Error account = Error::WithPayload("account access denied", HTTPStatusError{c.status});
    // Two payload types carry a status, the connection error and the plain HTTPStatusError.
    // Wrapping must hide neither, since callers may see the error with context added.
    for (const Error& e : {broker, account, Error::Wrap("renewal", broker), Error::Wrap("status", account)}) {
      EXPECT_EQ(HTTPStatusOf(e), c.status) << e.message();
      EXPECT_EQ(StatusCategoryOf(e), c.category) << e.message();
      EXPECT_EQ(LeaseRefused(e), c.lease_refused) << e.message();
    }
  }
  // No payload, no status: the text decides nothing.
  for (const Error& e : {Error(), Error("account connection HTTP401 (lease)"), Error(kErrUnavailable)}) {
    EXPECT_EQ(HTTPStatusOf(e), 0) << e.message();
    EXPECT_EQ(StatusCategoryOf(e), StatusCategory::kNone) << e.message();
    EXPECT_FALSE(LeaseRefused(e)) << e.message();
  }
}

TEST_F(BrokerTest, ConnectCallNeedsAnIdentityEnrolledHere) {
  // The service would answer an inbox request with success, so a bad identity that got through
  // would make ok() true instead of failing for some other reason.
  svc.Override("/api/connect/inbox", [](const ServiceRequest&) { return ServiceAnswer::Json(200, json::object()); });
  Identity other = local();
  other.origin = "https://127.0.0.2:1";
  Identity shortCredential = local();
  // One character less here and one more below: the credential's length must match exactly, not
  // just reach a minimum.
  shortCredential.credential.pop_back();
  Identity longCredential = local();
  longCredential.credential += "x";
  Identity noDevice = local();
  noDevice.device_id.clear();
  for (const Identity& id : {other, shortCredential, longCredential, noDevice}) {
    auto inbox = client().ConnectionInbox(ctx, id);
    ASSERT_FALSE(inbox.ok());
    EXPECT_EQ(inbox.error().message(), "enrolled local identity required");
    EXPECT_TRUE(base::Is(inbox.error(), kErrEnrolledIdentity));
  }
  // No path has been asked, so the identity is checked before anything is sent. This has to stand
  // before the valid call below, which records a request.
  EXPECT_TRUE(svc.Requests().empty());

  auto inbox = client().ConnectionInbox(ctx, local());
  ASSERT_TRUE(inbox.ok()) << inbox.error().message();
  // The answer was an empty object: a missing sessions member means an empty inbox, not an error.
  EXPECT_TRUE(inbox->empty());
  auto reqs = svc.Requests("/api/connect/inbox");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].authorization, "Bearer " + local().credential);
  // Without a transport the body is still a JSON object, not an empty string.
  EXPECT_EQ(reqs[0].body, "{}");
}

TEST_F(BrokerTest, StatusErrorsCarryOperationAndStatus) {
  AccountSession s = MakeSession(host, viewer, "", "approved");
  AnswerJSON(path(s, "signal"), 409, {{"error", "sequence"}});
  base::Error e = client().PublishConnection(ctx, local(), s, 1, "close", "");
  // The text holds only status and operation; the service's own word "sequence" does not appear in
  // it.
  EXPECT_EQ(e.message(), "account connection HTTP409 (signal)");
  const auto* p = base::As<ConnectionHTTPError>(e);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->operation, "signal");
  EXPECT_EQ(p->status, 409);

  AnswerJSON("/api/connect/inbox", 403, {{"error", "forbidden"}});
  EXPECT_EQ(client().ConnectionInboxForTransport(ctx, local(), "webrtc").error().message(),
            "account connection HTTP403 (inbox)");
  AnswerJSON("/api/connect/advertise-native-routes", 401, json::object());
  // The advertisement path is not one of the named operations, so its error says "request".
  EXPECT_EQ(client().AdvertiseNativeRoutes(ctx, local(), true).error().message(),
            "account connection HTTP401 (request)");
  // A redirect is an answer outside 2xx, not followed.
  Answer(path(s, "lease"), {302, "{}", "application/json", {{"Location", "/elsewhere"}}});
  EXPECT_EQ(client().RenewConnection(ctx, local(), s).error().message(), "account connection HTTP302 (lease)");
  // A non-JSON error page is reported as such, whatever its status.
  Answer(path(s, "poll"), {500, "<html>oops</html>", "text/html"});
  EXPECT_EQ(client().FetchConnection(ctx, local(), s, 0).error().message(), "invalid portal JSON");
  // No answer at all.
  base::Ctx cancelled = base::WithCancel(ctx);
  // Cancelled before the call, so no status can come back; the error is then kErrUnavailable.
  cancelled->Cancel();
  EXPECT_TRUE(base::Is(client().RenewConnection(cancelled, local(), s).error(), kErrUnavailable));
}

// Each case changes a fresh, valid, pending session. The three error texts answer three questions:
// is the record well formed, does each peer's name and key id fit its key, and is one of the peers
// this identity.
TEST_F(BrokerTest, SessionRules) {
  // A real device with a matching key and key id, so the cases that use it fail because of whose
  // key it is, not because the key is malformed.
  TestDevice stranger = MakeDevice(svc.Origin(), "Other");
  struct Case {
    std::string name;
    std::function<void(AccountSession&)> change;
    std::string error;  // empty: valid, host local
  } cases[] = {
      {"pending native", [](AccountSession&) {}, ""},
      {"approved webrtc browser",
       [](AccountSession& s) {
         s.state = "approved";
         s.transport = "webrtc";
         s.viewer_kind = "browser";
       },
       ""},
      {"closed https", [](AccountSession& s) { s.state = "closed", s.transport = "https"; }, ""},
      {"browser over https",
       [](AccountSession& s) {
         // A browser viewer goes with webrtc only: https is refused here and the default transport
         // in the next case, although both are valid for a viewer that is not a browser.
         s.viewer_kind = "browser";
         s.transport = "https";
       },
       "invalid account session"},
      {"browser native", [](AccountSession& s) { s.viewer_kind = "browser"; }, "invalid account session"},
      {"unknown viewer kind", [](AccountSession& s) { s.viewer_kind = "native"; }, "invalid account session"},
      {"unknown transport", [](AccountSession& s) { s.transport = "tcp"; }, "invalid account session"},
      {"short id", [](AccountSession& s) { s.id.pop_back(); }, "invalid account session"},
      {"long id", [](AccountSession& s) { s.id += "A"; }, "invalid account session"},
      {"no expiry", [](AccountSession& s) { s.expires = 0; }, "invalid account session"},
      {"unknown state", [](AccountSession& s) { s.state = "open"; }, "invalid account session"},
      {"host is viewer", [&](AccountSession& s) { s.viewer = s.host; }, "invalid account session"},
      {"upper-case key id",
       [](AccountSession& s) {
         // The same id in other letter case is refused, so ids are compared as exact text. The
         // cast to unsigned char is needed because toupper is undefined for negative values.
         for (char& c : s.viewer.key_id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       },
       "invalid peer binding"},
      {"key id of another key", [&](AccountSession& s) { s.viewer.key_id = stranger.peer.key_id; },
       "invalid peer binding"},
      {"empty peer name", [](AccountSession& s) { s.host.name = ""; }, "invalid peer binding"},
      {"neither peer local", [&](AccountSession& s) { s.host = stranger.peer; },
       "session does not belong to local identity"},
      {"local device with another key",
       [&](AccountSession& s) {
         // Key and key id are replaced together, so the binding between them still holds. What
         // fails is ownership: the device id is ours, but that alone does not make the peer local.
         s.host.public_key = stranger.peer.public_key;
         s.host.key_id = stranger.peer.key_id;
       },
       "session does not belong to local identity"},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so changes do not add up.
    AccountSession s = MakeSession(host, viewer);
    c.change(s);
    auto peers = ValidateConnection(local(), s);
    if (c.error.empty()) {
      ASSERT_TRUE(peers.ok()) << c.name << ": " << peers.error().message();
      // The result is sorted by whose side it is, not by role; the swapped session after the loop
      // gives local and remote the other way round.
      EXPECT_EQ(peers->local, s.host) << c.name;
      EXPECT_EQ(peers->remote, s.viewer) << c.name;
    } else {
      EXPECT_EQ(peers.error().message(), c.error) << c.name;
    }
  }
  // The viewer is local when the host is not the identity.
  AccountSession s = MakeSession(stranger, host);
  auto peers = sessionPeers(local(), s);
  ASSERT_TRUE(peers.ok());
  EXPECT_EQ(peers->local, host.peer);
  EXPECT_EQ(peers->remote, stranger.peer);
  // An identity whose seed is unusable owns no session.
  Identity broken = local();
  // The rest of the identity still matches the session's host, so the seed alone decides this
  // case.
  broken.seed = "not-a-seed";
  EXPECT_EQ(sessionPeers(broken, MakeSession(host, viewer)).error().message(),
            "session does not belong to local identity");
}

TEST_F(BrokerTest, InboxAcceptsOnlyPendingSessionsForThisHostAndTransport) {
  std::vector<AccountSession> many;
  // 65 sessions, of which the first 64 make the largest inbox that is accepted; the full list is
  // one too many.
  for (int i = 0; i < 65; ++i) many.push_back(MakeSession(host, viewer));
  std::vector<AccountSession> full(many.begin(), many.begin() + 64);

  AnswerJSON("/api/connect/inbox", 200, InboxJSON(full));
  auto inbox = client().ConnectionInbox(ctx, local());
  ASSERT_TRUE(inbox.ok()) << inbox.error().message();
  EXPECT_EQ(*inbox, full);  // all of them, in the service's order

  AnswerJSON("/api/connect/inbox", 200, InboxJSON(many));
  // An inbox that is too long fails as a whole; it is not cut down to the first 64.
  EXPECT_EQ(client().ConnectionInbox(ctx, local()).error().message(), "oversized inbox");

  TestDevice stranger = MakeDevice(svc.Origin(), "Other");
  struct Case {
    std::string name;
    std::string transport;  // requested
    std::function<void(AccountSession&)> change;
    std::string error;
  } cases[] = {
      {"webrtc", "webrtc", [](AccountSession& s) { s.transport = "webrtc"; }, ""},
      {"https", "https", [](AccountSession& s) { s.transport = "https"; }, ""},
      {"approved among pending", "", [](AccountSession& s) { s.state = "approved"; }, "invalid incoming session"},
      {"closed", "", [](AccountSession& s) { s.state = "closed"; }, "invalid incoming session"},
      {"other transport", "", [](AccountSession& s) { s.transport = "webrtc"; }, "invalid incoming session"},
      {"native in webrtc inbox", "webrtc", [](AccountSession& s) { s.transport = ""; }, "invalid incoming session"},
      {"addressed to another host (we are its viewer)", "",
       [&](AccountSession& s) {
         // We stay in the session, now as its viewer, so the ownership check passes and the role
         // check has to refuse it. The next case removes us altogether and gets the ownership
         // error instead.
         s.viewer = s.host;
         s.host = stranger.peer;
       },
       "invalid incoming session"},
      {"not ours at all", "", [&](AccountSession& s) { s.host = stranger.peer; },
       "session does not belong to local identity"},
      {"bad record", "", [](AccountSession& s) { s.expires = -1; }, "invalid account session"},
      {"bad peer", "", [](AccountSession& s) { s.viewer.public_key = "x"; }, "invalid peer binding"},
  };
  for (const auto& c : cases) {
    AccountSession odd = MakeSession(host, viewer, c.transport);
    c.change(odd);
    // The odd record sits between two good ones. One bad session must fail the whole inbox, and a
    // check of only the first or last entry would miss it.
    std::vector<AccountSession> list = {MakeSession(host, viewer, c.transport), odd,
                                        MakeSession(host, viewer, c.transport)};
    AnswerJSON("/api/connect/inbox", 200, InboxJSON(list));
    auto got = client().ConnectionInboxForTransport(ctx, local(), c.transport);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
      // The three sessions have ids of their own, so this equality also shows that none was
      // dropped or moved.
      EXPECT_EQ(*got, list) << c.name;
    } else {
      EXPECT_EQ(got.error().message(), c.error) << c.name;
    }
  }

  // The transport member is sent only when a transport is asked for; unknown ones are refused here.
  svc.Override("/api/connect/inbox", [](const ServiceRequest&) { return ServiceAnswer::Json(200, json::object()); });
  // The loop above has already recorded requests, so the test compares counts instead of expecting
  // none.
  size_t before = svc.Requests("/api/connect/inbox").size();
  EXPECT_EQ(client().ConnectionInboxForTransport(ctx, local(), "tcp").error().message(),
            "unsupported connection transport");
  // The count is unchanged: "tcp" was refused before anything was sent.
  EXPECT_EQ(svc.Requests("/api/connect/inbox").size(), before);
  ASSERT_TRUE(client().ConnectionInboxForTransport(ctx, local(), "https").ok());
  EXPECT_EQ(svc.Requests("/api/connect/inbox").back().body, R"({"transport":"https"})");

  // Shapes: null sessions is an empty inbox; a list of something else is not JSON of the inbox.
  AnswerJSON("/api/connect/inbox", 200, {{"sessions", nullptr}});
  EXPECT_TRUE(client().ConnectionInbox(ctx, local())->empty());
  AnswerJSON("/api/connect/inbox", 200, {{"sessions", {1, 2}}});
  // Well-formed JSON with the wrong element type gets the same error as text that is not JSON.
  EXPECT_EQ(client().ConnectionInbox(ctx, local()).error().message(), "invalid portal JSON");
}

// The answer must equal the session that was sent in everything but the state, which has to become
// "approved".
TEST_F(BrokerTest, AcceptBindsTheApprovedSession) {
  // Transport and viewer kind are both set, so the cases below that change or clear them make a
  // visible difference.
  AccountSession s = MakeSession(host, viewer, "webrtc", "pending", kNow + 30, "browser");
  AccountSession approved = s;
  approved.state = "approved";
  AnswerJSON(path(s, "accept"), 200, SessionJSON(approved));
  auto got = client().AcceptConnection(ctx, local(), s);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, approved);
  auto reqs = svc.Requests(path(s, "accept"));
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, "{}");

  struct Case {
    std::string name;
    std::function<void(AccountSession&)> change;
  } changed[] = {
      {"still pending", [](AccountSession& a) { a.state = "pending"; }},
      {"other expiry", [](AccountSession& a) { a.expires += 1; }},
      {"other transport", [](AccountSession& a) { a.transport = "https"; }},
      {"other viewer kind", [](AccountSession& a) { a.viewer_kind = ""; }},
      {"other viewer key", [&](AccountSession& a) { a.viewer.public_key = host.peer.public_key; }},
      {"other host name", [](AccountSession& a) { a.host.name = "Elsewhere"; }},
      {"other id", [](AccountSession& a) { a.id = accounttest::NewSessionID(); }},
  };
  for (const auto& c : changed) {
    AccountSession a = approved;
    c.change(a);
    AnswerJSON(path(s, "accept"), 200, SessionJSON(a));
    // One text covers each change, even the viewer key that no longer fits its key id: the client
    // reports that the answer differs, not in which way.
    EXPECT_EQ(client().AcceptConnection(ctx, local(), s).error().message(), "session approval binding changed")
        << c.name;
  }

  // Only the host approves.
  TestDevice other = MakeDevice(svc.Origin(), "Other");
  // The local identity is the viewer here, so the client must refuse by itself. The session has an
  // id of its own, and the request check below looks at that session's path.
  AccountSession asViewer = MakeSession(other, host);
  EXPECT_EQ(client().AcceptConnection(ctx, local(), asViewer).error().message(), "host approval required");
  EXPECT_TRUE(svc.Requests(path(asViewer, "accept")).empty());
}

TEST_F(BrokerTest, PublishSignsForTheRemotePeer) {
  AccountSession s = MakeSession(host, viewer, "webrtc", "approved", kNow + 30, "browser");
  AnswerJSON(path(s, "signal"), 200, {{"accepted", true}});
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means the signal was
  // accepted.
  ASSERT_FALSE(client().PublishConnection(ctx, local(), s, 2, "close", ""));
  auto reqs = svc.Requests(path(s, "signal"));
  ASSERT_EQ(reqs.size(), 1u);
  json body = json::parse(reqs[0].body);
  // The body has the single member "jws"; sender, recipient and sequence travel only inside the
  // signed text.
  ASSERT_EQ(body.size(), 1u);
  auto hostKey = base::Base64RawURLDecode(host.peer.public_key);
  // Verifying with the host's public key proves that the local identity signed the signal.
  auto sent = rendezvous::Verify(*hostKey, body["jws"].get<std::string>());
  ASSERT_TRUE(sent.ok()) << sent.error().message();
  // The caller passed only sequence, kind and payload. The session id and both key ids were filled
  // in from the session, with the viewer as recipient because the host is local.
  EXPECT_EQ(*sent, (Signal{1, s.id, host.peer.key_id, viewer.peer.key_id, 2, "close", ""}));

  AnswerJSON(path(s, "signal"), 200, {{"accepted", false}});
  EXPECT_EQ(client().PublishConnection(ctx, local(), s, 3, "close", "").message(), "signal not accepted");
  AnswerJSON(path(s, "signal"), 200, json::object());
  // A 200 is not enough: "accepted" must be present and true, and leaving it out counts as a
  // refusal.
  EXPECT_EQ(client().PublishConnection(ctx, local(), s, 3, "close", "").message(), "signal not accepted");

  // A signal that breaks the rules never leaves the host.
  size_t before = svc.Requests(path(s, "signal")).size();
  EXPECT_EQ(client().PublishConnection(ctx, local(), s, 4, "chat", "").message(), "only ICE signaling is permitted");
  // Zero is not a valid sequence, so numbering starts at 1.
  EXPECT_EQ(client().PublishConnection(ctx, local(), s, 0, "close", "").message(), "invalid signal fields");
  // The payload is not empty, but "v=0" alone lacks the ICE details an answer must carry.
  EXPECT_EQ(client().PublishConnection(ctx, local(), s, 4, "answer", "v=0").message(), "missing ICE description");
  EXPECT_EQ(svc.Requests(path(s, "signal")).size(), before);
}

TEST_F(BrokerTest, FetchVerifiesSignatureIdentityAndOrder) {
  AccountSession s = MakeSession(host, viewer, "", "approved", kNow + 30);
  // Each poll asks for what comes after 3. A valid answer therefore starts with signal 4, and its
  // cursor is 3 plus the number of messages.
  auto poll = [&](const json& messages, uint64_t cursor, bool closed = false) {
    AnswerJSON(path(s, "poll"), 200, {{"messages", messages}, {"cursor", cursor}, {"closed", closed}});
    return client().FetchConnection(ctx, local(), s, 3);
  };
  std::string m4 = viewerSignal(s, 4), m5 = viewerSignal(s, 5), m6 = viewerSignal(s, 6);

  // Two messages, 4 and 5, so the cursor must be 3 + 2 = 5. Signals are still delivered when the
  // same answer says the session is closed.
  auto got = poll({m4, m5}, 5, true);
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->signals.size(), 2u);
  EXPECT_EQ(got->signals[0].sequence, 4u);
  EXPECT_EQ(got->signals[1].sequence, 5u);
  EXPECT_EQ(got->signals[1].from, viewer.peer.key_id);
  EXPECT_EQ(got->cursor, 5u);
  EXPECT_TRUE(got->closed);
  EXPECT_EQ(svc.Requests(path(s, "poll")).back().body, R"({"after":3})");

  // With no messages the cursor stays at 3, the value asked for.
  got = poll(json::array(), 3);
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->signals.empty());
  EXPECT_EQ(got->cursor, 3u);
  EXPECT_FALSE(got->closed);

  // Correctly signed, but by us: the service handing back our own signal must not pass as a
  // message from the peer.
  std::string echo = host.Sign(Signal{1, s.id, host.peer.key_id, viewer.peer.key_id, 4, "close", ""});
  std::string otherSession =
      viewer.Sign(Signal{1, accounttest::NewSessionID(), viewer.peer.key_id, host.peer.key_id, 4, "close", ""});
  // Signature, session and sequence are right, and only the recipient is wrong, so this reaches
  // the check of the addressee.
  std::string toOther = viewer.Sign(Signal{1, s.id, viewer.peer.key_id, viewer.peer.key_id, 4, "close", ""});
  // Bent from the accepted m4, so nothing but the signature can be the reason for the refusal.
  std::string tampered = testsupport::BendSignature(m4);
  // Where a message itself is at fault, the cursor still fits the count, as in the gap case with 3
  // + 2 = 5, so the cursor check cannot hide the error under test. The five messages run from 4 to
  // 8 with a fitting cursor of 8 and are refused for their number alone.
  struct Case {
    std::string name;
    json messages;
    uint64_t cursor;
    std::string error;
  } cases[] = {
      {"gap in sequence", {m4, m6}, 5, "peer signature, identity or ordering rejected"},
      {"cursor beyond messages", {m4, m5}, 6, "invalid signal cursor"},
      {"cursor behind", {m4}, 3, "invalid signal cursor"},
      {"cursor behind after", json::array(), 2, "invalid signal cursor"},
      {"five messages", {m4, m5, m6, viewerSignal(s, 7), viewerSignal(s, 8)}, 8, "invalid signal cursor"},
      {"echo of own signal", {echo}, 4, "peer signature, identity or ordering rejected"},
      {"another session", {otherSession}, 4, "peer signature, identity or ordering rejected"},
      {"addressed elsewhere", {toOther}, 4, "peer signature, identity or ordering rejected"},
      {"bad signature", {tampered}, 4, "peer signature, identity or ordering rejected"},
      {"not a JWS", {"x.y.z"}, 4, "peer signature, identity or ordering rejected"},
      {"valid then replayed", {m4, m4}, 5, "peer signature, identity or ordering rejected"},
  };
  for (const auto& c : cases) {
    got = poll(c.messages, c.cursor);
    EXPECT_EQ(got.error().message(), c.error) << c.name;
  }
  // The cursor cannot wrap around the end of its range.
  AnswerJSON(path(s, "poll"), 200, {{"messages", {m4}}, {"cursor", 0}});
  // UINT64_MAX plus one message wraps to 0, exactly the cursor in the answer, so a plain
  // comparison of sums would accept it.
  EXPECT_EQ(client().FetchConnection(ctx, local(), s, UINT64_MAX).error().message(), "invalid signal cursor");
  AnswerJSON(path(s, "poll"), 200, {{"messages", {1}}, {"cursor", 4}});
  // A message that is not a string is an error of the JSON shape, reported before any signature is
  // looked at.
  EXPECT_EQ(client().FetchConnection(ctx, local(), s, 3).error().message(), "invalid portal JSON");
}

// A renewal may move the expiry and nothing else: the state must still be "approved", and the
// peers and the transport must be those of the session passed in.
TEST_F(BrokerTest, RenewKeepsTheSessionBinding) {
  AccountSession s = MakeSession(host, viewer, "https", "approved", kNow + 5);
  AccountSession renewed = s;
  renewed.expires = kNow + 35;
  AnswerJSON(path(s, "lease"), 200, SessionJSON(renewed));
  auto got = client().RenewConnection(ctx, local(), s);
  ASSERT_TRUE(got.ok()) << got.error().message();
  // The new expiry comes from the service: 5 seconds were left and 35 are granted.
  EXPECT_EQ(got->expires, kNow + 35);
  EXPECT_EQ(svc.Requests(path(s, "lease")).back().body, "{}");

  struct Case {
    std::string name;
    std::function<void(AccountSession&)> change;
  } changed[] = {
      {"closed", [](AccountSession& a) { a.state = "closed"; }},
      {"pending", [](AccountSession& a) { a.state = "pending"; }},
      {"no expiry", [](AccountSession& a) { a.expires = 0; }},
      {"other viewer", [&](AccountSession& a) { a.viewer.name = "Tablet"; }},
      {"other transport", [](AccountSession& a) { a.transport = ""; }},
  };
  for (const auto& c : changed) {
    AccountSession a = renewed;
    c.change(a);
    AnswerJSON(path(s, "lease"), 200, SessionJSON(a));
    // The same text also covers a wrong state and a zero expiry, which are not changes of identity
    // in the narrow sense.
    EXPECT_EQ(client().RenewConnection(ctx, local(), s).error().message(), "lease identity changed") << c.name;
  }
}

TEST_F(BrokerTest, ConnectivityPolicy) {
  const std::string p = "/api/connect/config";
  // A 404 with a JSON body means the service has no such policy, and the client falls back to
  // version 1 without STUN and without relay.
  AnswerJSON(p, 404, {{"error", "not_found"}});
  auto policy = client().Connectivity(ctx, local());
  ASSERT_TRUE(policy.ok()) << policy.error().message();
  EXPECT_EQ(*policy, (rendezvous::Connectivity{1, std::nullopt, false}));
  EXPECT_EQ(svc.Requests(p).back().body, "{}");

  Answer(p, {404, "<html>not here</html>", "text/html"});
  // A 404 alone is not enough for that fallback: an HTML page did not come from the expected
  // service interface, so the call fails.
  EXPECT_EQ(client().Connectivity(ctx, local()).error().message(), "invalid portal JSON");
  AnswerJSON(p, 500, json::object());
  // Other error statuses do not fall back either.
  EXPECT_EQ(client().Connectivity(ctx, local()).error().message(), "account connection HTTP500 (config)");

  Answer(p, {200, R"({"version":1,"stun":{"host":"203.0.113.7","port":3478},"relay":false})"});
  policy = client().Connectivity(ctx, local());
  ASSERT_TRUE(policy.ok()) << policy.error().message();
  EXPECT_EQ(*policy, (rendezvous::Connectivity{1, rendezvous::STUNEndpoint{"203.0.113.7", 3478}, false}));

  // The shortest policy is 27 bytes, so 16,357 spaces bring it to exactly 16,384, the largest body
  // accepted. One more space is refused, although the JSON means the same.
  std::string pad(16384 - std::string(R"({"version":1,"relay":false})").size(), ' ');
  // Decoding is strict: an unknown member at either level, a missing or null relay and a second
  // spelling such as "Relay" all make the response invalid. Well-formed policies can still fail
  // later, for their version or relay value or for an endpoint that is not a public IPv4 address.
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {R"({"version":1,"relay":false})", ""},
      {R"({"version":1,"stun":null,"relay":false})", ""},
      {R"({"version":1,"relay":false})" + pad, ""},
      {R"({"version":1,"relay":false})" + pad + " ", "invalid connectivity response"},
      {R"({"version":1,"relay":false,"extra":1})", "invalid connectivity response"},
      {R"({"version":1})", "invalid connectivity response"},
      {R"({"version":1,"relay":null})", "invalid connectivity response"},
      {R"({"version":1,"relay":false,"Relay":false})", "invalid connectivity response"},
      {R"({"version":1,"stun":{"host":"203.0.113.7","port":3478,"tls":true},"relay":false})",
       "invalid connectivity response"},
      {R"({"version":"1","relay":false})", "invalid connectivity response"},
      {R"([1])", "invalid connectivity response"},
      {R"({"version":1,"relay":true})", "unsupported connectivity policy"},
      {R"({"version":2,"relay":false})", "unsupported connectivity policy"},
      {R"({"version":1,"stun":{"host":"127.0.0.1","port":3478},"relay":false})",
       "explicit public IPv4 STUN endpoint required"},
      {R"({"version":1,"stun":{"host":"stun.example.test","port":3478},"relay":false})",
       "explicit public IPv4 STUN endpoint required"},
  };
  for (const auto& c : cases) {
    Answer(p, {200, c.body});
    policy = client().Connectivity(ctx, local());
    // The text is cut to 80 characters because two of the bodies are over 16,000 bytes long.
    EXPECT_EQ(policy.ok() ? "" : policy.error().message(), c.error) << c.body.substr(0, 80);
  }
}

// Gives the loopback endpoint that the table above sees refused, with the same body, so the
// client's second argument makes the difference.
TEST(BrokerDevelopment, LoopbackSTUNOnlyInDevelopment) {
  TempDir tmp;
  ScopedEnv xdg{"XDG_CONFIG_HOME", tmp / "config"};
  // Without TLS the service needs no CA file, so this test sets up less than the fixture does.
  AccountService svc({.tls = false});
  TestDevice host = MakeDevice(svc.Origin(), "Desk");
  svc.Override("/api/connect/config", [](const ServiceRequest&) {
    return ServiceAnswer{200, R"({"version":1,"stun":{"host":"127.0.0.1","port":3478},"relay":false})"};
  });
  auto policy = Client::New(svc.Origin(), true)->Connectivity(base::Context::Background(), host.identity);
  ASSERT_TRUE(policy.ok()) << policy.error().message();
  EXPECT_EQ(policy->stun->host, "127.0.0.1");
}

// The expiry must lie after the current time and at most 60 seconds ahead: kNow + 1 and kNow + 60
// pass, kNow and kNow + 61 do not. The service may answer false to a request for true, but not
// true to a request for false.
TEST_F(BrokerTest, RouteAdvertisementWindow) {
  const std::string p = "/api/connect/advertise-native-routes";
  struct Case {
    bool requested;
    json answer;
    std::string want;  // "true", "false" or the error
  } cases[] = {
      {true, {{"version", 1}, {"https", true}, {"expires", kNow + 60}}, "true"},
      {true, {{"version", 1}, {"https", true}, {"expires", kNow + 1}}, "true"},
      {true, {{"version", 1}, {"https", false}, {"expires", kNow + 30}}, "false"},  // withheld
      {false, {{"version", 1}, {"https", false}, {"expires", kNow + 30}}, "false"},
      {true, {{"version", 1}, {"https", true}, {"expires", kNow}}, "invalid native route advertisement"},
      {true, {{"version", 1}, {"https", true}, {"expires", kNow + 61}}, "invalid native route advertisement"},
      {true, {{"version", 1}, {"https", true}, {"expires", kNow - 5}}, "invalid native route advertisement"},
      {false, {{"version", 1}, {"https", true}, {"expires", kNow + 30}}, "invalid native route advertisement"},
      {true, {{"version", 2}, {"https", true}, {"expires", kNow + 30}}, "invalid native route advertisement"},
      {true, {{"https", true}, {"expires", kNow + 30}}, "invalid native route advertisement"},
  };
  for (const auto& c : cases) {
    AnswerJSON(p, 200, c.answer);
    auto got = client().AdvertiseNativeRoutes(ctx, local(), c.requested);
    // Folds value and error into one text, so a single column of the table can hold either.
    std::string text = got.ok() ? (*got ? "true" : "false") : got.error().message();
    EXPECT_EQ(text, c.want) << c.answer.dump() << " requested=" << c.requested;
  }
  // The last case asked for true, so that is the value in the latest recorded body.
  EXPECT_EQ(svc.Requests(p).back().body, R"({"version":1,"https":true})");
}

}  // namespace
}  // namespace tw::account

namespace tw::account {
namespace {

// The viewer's open: what it sends, and every answer that is not this viewer's new session with that host.
TEST_F(BrokerTest, OpenConnectionSendsTheHostAndTakesOnlyItsOwnPendingSession) {
  // The caller is now the viewer, and the host appears only as the device id to be reached.
  const Identity me = viewer.identity;
  AccountSession good = MakeSession(host, viewer);
  TestDevice stranger = MakeDevice(svc.Origin(), "Other");
  // Each refused answer is a session that would be valid by itself; it fails only because it is
  // not what this viewer asked of this host.
  struct Case {
    std::string name;
    AccountSession answer;
    bool ok;
  } cases[] = {
      {"pending session with the host", good, true},
      {"already approved", MakeSession(host, viewer, "", "approved"), false},
      {"another transport", MakeSession(host, viewer, "webrtc"), false},
      {"another host", MakeSession(stranger, viewer), false},
      {"another viewer", MakeSession(host, stranger), false},
  };
  for (const auto& c : cases) {
    AnswerJSON("/api/connect/open", 200, SessionJSON(c.answer));
    auto r = client().OpenConnection(ctx, me, host.identity.device_id, "");
    EXPECT_EQ(r.ok(), c.ok) << c.name << ": " << (r.ok() ? "" : r.error().message());
    if (c.ok && r.ok()) {
      // The session comes back exactly as the service sent it.
      EXPECT_EQ(*r, good);
    }
  }
  auto sent = svc.Requests("/api/connect/open");
  ASSERT_FALSE(sent.empty());
  // An empty transport is left out of the body, as it is for the inbox.
  EXPECT_EQ(sent.back().body, json({{"host", host.identity.device_id}}).dump());
  EXPECT_EQ(sent.back().authorization, "Bearer " + me.credential);

  AnswerJSON("/api/connect/open", 404, {{"error", "not_found"}});
  auto missing = client().OpenConnection(ctx, me, host.identity.device_id, "");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "account connection HTTP404 (open)");
  // The 404 answer is still in place, so kErrTransport shows that "udp" is refused for itself and
  // not because of what the service says.
  EXPECT_TRUE(base::Is(client().OpenConnection(ctx, me, host.identity.device_id, "udp").error(), kErrTransport));
}

// A refusal's body carries the service's reason; the error keeps it, each member taken only with its own
// type, and its text stays the fixed one.
TEST_F(BrokerTest, ARefusalCarriesTheServicesCodeAndTheHostsState) {
  const Identity me = viewer.identity;
  // lastSeen tells "absent" from zero: a last_seen of 0 is kept as a value, while a negative time
  // is dropped as if it had not been sent, and the code beside it stays.
  struct Case {
    std::string name;
    json body;
    std::string code, hostName;
    std::optional<int64_t> lastSeen;
  } cases[] = {
      {"busy", {{"error", "host_busy"}, {"name", "Desk"}}, "host_busy", "Desk", std::nullopt},
      {"offline",
       {{"error", "host_offline"}, {"name", "Desk"}, {"last_seen", 1700000000}},
       "host_offline",
       "Desk",
       1700000000},
      {"never seen", {{"error", "host_offline"}, {"name", "Desk"}, {"last_seen", 0}}, "host_offline", "Desk", 0},
      {"no route", {{"error", "route_unavailable"}}, "route_unavailable", "", std::nullopt},
      {"wrong types", {{"error", 409}, {"name", {1}}, {"last_seen", "yesterday"}}, "", "", std::nullopt},
      {"negative time", {{"error", "host_offline"}, {"last_seen", -5}}, "host_offline", "", std::nullopt},
  };
  for (const auto& c : cases) {
    AnswerJSON("/api/connect/open", 409, c.body);
    auto r = client().OpenConnection(ctx, me, host.identity.device_id, "");
    ASSERT_FALSE(r.ok()) << c.name;
    // The text is the same for all six bodies, so callers must read the reason from the payload
    // fields and not from the message.
    EXPECT_EQ(r.error().message(), "account connection HTTP409 (open)") << c.name;
    const auto* http = base::As<ConnectionHTTPError>(r.error());
    ASSERT_NE(http, nullptr) << c.name;
    EXPECT_EQ(http->status, 409) << c.name;
    EXPECT_EQ(http->code, c.code) << c.name;
    EXPECT_EQ(http->name, c.hostName) << c.name;
    EXPECT_EQ(http->last_seen, c.lastSeen) << c.name;
  }
}

}  // namespace
}  // namespace tw::account
