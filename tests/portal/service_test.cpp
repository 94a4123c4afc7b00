// Enrollment and broker over an in-memory store with a clock the test moves: intervals, expiry of flows
// and leases, the credential handed out once, and how a session ends without anyone saying "close".
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/json.h"
#include "portal/broker.h"
#include "portal/enrollment.h"
#include "portal/presence.h"
#include "portal/waits.h"
#include "rendezvous/signal.h"

namespace tw::portal {
namespace {

// Base64url without padding, the form a JWS uses for its parts.
std::string b64(std::string_view s) { return base::Base64RawURLEncode(s); }

// A key pair made from one repeated byte, so the same letter gives the same key on each run. seed
// is declared before pub because pub is computed from it.
struct Key {
  std::string seed;
  std::string pub;
  explicit Key(char fill) : seed(32, fill), pub(*base::ed25519::PublicKey(seed)) {}
  // Signs the payload text exactly as given and wraps it with the public key into a request body.
  // The JSON is pieced together as text, so callers must pass a payload that is already valid
  // JSON.
  std::string proof(std::string_view typ, const std::string& payload) const {
    std::string header = R"({"alg":"EdDSA","kid":")" + base::Sha256Hex(pub) + R"(","typ":")" + std::string(typ) + "\"}";
    std::string input = b64(header) + "." + b64(payload);
    return R"({"jws":")" + input + "." + b64(*base::ed25519::Sign(seed, input)) + R"(","public_key":")" + b64(pub) +
           "\"}";
  }
};

// Real enrollment, broker and presence objects share one store, one set of waiters and one clock
// in milliseconds. Time moves only when a test adds to now.
class Service : public ::testing::Test {
 protected:
  void SetUp() override {
    settings.origin = "https://portal.example";
    settings.auto_approve = "";
  }
  std::string start(const Key& k, bool viewer = false) {
    // Static, so nonces do not repeat between tests either: 31 fixed bytes and one that counts up.
    static int n = 0;
    std::string nonce = b64(std::string(31, 'n') + static_cast<char>(++n));
    Reply r = enrollment.Start(k.proof(kStartType, R"({"host":)" + std::string(viewer ? "false" : "true") +
                                                       R"(,"name":"Desk","nonce":")" + nonce + R"(","viewer":)" +
                                                       (viewer ? "true" : "false") + "}"));
    EXPECT_EQ(r.status, 200) << r.body.dump();
    return r.body.value("flow_id", "");
  }
  // The caller numbers the polls itself; the tests raise seq with each poll of a flow.
  Reply poll(const Key& k, const std::string& flow, uint64_t seq) {
    return enrollment.Poll(
        k.proof(kPollType, R"({"flow_id":")" + flow + R"(","sequence":)" + std::to_string(seq) + "}"));
  }
  void approve(const std::string& flow) {
    auto f = store->FlowByID(flow);
    ASSERT_TRUE(*enrollment.Decide(flow, true, "me@example.org")) << (*f)->user_code;
  }
  // Runs a whole enrollment and returns the stored device, which the tests hand to the broker and
  // to Status directly instead of going through a credential.
  Device enrolled(const Key& k, bool viewer) {
    std::string flow = start(k, viewer);
    approve(flow);
    // A poll right after the start would be too early and answered 429. Each enrollment therefore
    // moves the clock by 5 seconds, which matters to tests that compare sighting times.
    now += 5000;
    Reply r = poll(k, flow, 1);
    EXPECT_EQ(r.status, 200) << r.body.dump();
    return **store->DeviceByID(r.body["device_id"]);
  }

  int64_t now = 1'800'000'000'000;
  // The members below keep to the order in which they are needed: presence is built from the
  // store, and enrollment and broker from all of those before them.
  std::unique_ptr<Store> store = OpenSQLiteStore("").value();
  Settings settings;
  Waits waiters;
  Presence presence{*store, [this] { return now; }};
  // The last argument is how long a poll may be held. With 0 a waiting poll answers at once, so a
  // test on a single thread cannot hang.
  Enrollment enrollment{*store, settings, [this] { return now; }, waiters, presence, 0};
  Broker broker{*store, settings, [this] { return now; }, waiters, presence, 0};
};

TEST_F(Service, PollIntervalsAndTheCredentialOnce) {
  Key k('a');
  std::string flow = start(k);
  // One second is too soon for a poll; it is refused and the interval the client must keep goes
  // up.
  now += 1000;
  Reply r = poll(k, flow, 1);
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.body["interval"], 10);
  // Ten more early polls with the clock standing still.
  for (uint64_t seq = 2; seq < 12; ++seq) r = poll(k, flow, seq);
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.body["interval"], 60) << "the interval grows to 60 and stays there";
  // Exactly one interval later the poll is in time. It is answered as pending, and the interval
  // stays at 60 instead of falling back.
  now += 60000;
  r = poll(k, flow, 12);
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(r.body["interval"], 60);

  approve(flow);
  // The longer interval is kept here too, so that the answer depends on the approval and not on
  // the timing.
  now += 60000;
  r = poll(k, flow, 13);
  ASSERT_EQ(r.status, 200) << r.body.dump();
  std::string credential = r.body["credential"];
  // 32 bytes are 256 bits, which take 43 characters of 6 bits without padding.
  EXPECT_EQ(credential.size(), 43u);
  EXPECT_EQ(r.body["email"], "me@example.org");
  auto d = store->DeviceByID(r.body["device_id"]);
  ASSERT_TRUE(d->has_value());
  EXPECT_NE((*d)->credential_hash, credential) << "only the hash is kept";
  // The hash is taken over the credential's text, not over the bytes it encodes.
  EXPECT_EQ((*d)->credential_hash, base::Sha256(credential));
  now += 60000;
  EXPECT_EQ(poll(k, flow, 14).status, 403) << "handed out once";

  Caller c = Authenticate(*store, "Bearer " + credential);
  ASSERT_TRUE(c.device);
  EXPECT_EQ(c.device->device_id, r.body["device_id"]);
  // Has the right length but belongs to no device.
  EXPECT_EQ(Authenticate(*store, "Bearer " + std::string(43, 'A')).refusal.status, 401);
}

// The browser's poll asks to wait: the portal holds it until the owner decides, so it is never early,
// while a poll without it keeps the interval rule (the test above).
TEST_F(Service, AWaitingPollIsHeldUntilTheOwnerDecides) {
  // A second enrollment that holds polls for up to 10 seconds. It shares the store with the
  // fixture's own, so a flow started there can be polled and decided here.
  Enrollment held{*store, settings, [this] { return now; }, waiters, presence, 10000};
  auto waitingPoll = [&](const Key& k, const std::string& flow, uint64_t seq) {
    return held.Poll(k.proof(kPollType, R"({"flow_id":")" + flow + R"(","sequence":)" + std::to_string(seq) +
                                            R"(,"wait":true})"));
  };
  for (bool approve : {true, false}) {
    // Each round takes a key of its own, so the refused device is not the one approved before.
    Key k(approve ? 'a' : 'd');
    std::string flow = start(k, true);
    // The decision has to come from another thread, as this one is blocked inside the poll.
    std::thread owner([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      ASSERT_TRUE(*held.Decide(flow, approve, "me@example.org"));
    });
    auto begun = std::chrono::steady_clock::now();
    Reply r = waitingPoll(k, flow, 1);  // at once after the start: a plain poll would be answered 429
    // Joined before anything can leave the loop body: destroying a thread that was not joined ends
    // the program.
    owner.join();
    // Well above the 200 ms the owner takes and well below the 10-second hold, so a poll that
    // merely ran out of time would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(5)) << "woken by the decision";
    EXPECT_EQ(r.status, approve ? 200 : 403) << r.body.dump();
    if (approve) {
      EXPECT_EQ(r.body["credential"].get<std::string>().size(), 43u);
    }
  }
  // Nobody decides: answered 202 when the wait ends (here at once: the fixture's enrollment waits 0 ms).
  Key k('p');
  std::string flow = start(k, true);
  Reply r = enrollment.Poll(
      k.proof(kPollType, R"({"flow_id":")" + flow + R"(","sequence":1,"wait":true})"));
  EXPECT_EQ(r.status, 202) << r.body.dump();
}

TEST_F(Service, FlowsExpire) {
  Key k('b');
  std::string flow = start(k);
  // 601 seconds later the flow has run out. The poll gets the same 403 as a refused flow, and a
  // late approval returns false instead of reviving it.
  now += 601000;
  EXPECT_EQ(poll(k, flow, 1).status, 403);
  EXPECT_FALSE(*enrollment.Decide(flow, true, "me@example.org"));
}

TEST_F(Service, LeasesEndSessions) {
  Device host = enrolled(Key('h'), false);
  Device viewer = enrolled(Key('v'), true);
  Reply open = broker.Open(viewer, R"({"host":")" + host.device_id + "\"}");
  ASSERT_EQ(open.status, 200) << open.body.dump();
  std::string id = open.body["id"];
  SessionPath accept{id, "accept"}, lease{id, "lease"}, poll{id, "poll"};

  // An unaccepted session lasts 30 seconds. After that it can no longer be accepted and is no
  // longer offered in the host's inbox.
  now += 31000;  // nobody accepted in time
  EXPECT_EQ(broker.Session(host, accept, "{}").status, 409);
  EXPECT_TRUE(broker.Inbox(host, "{}").body["sessions"].empty());

  open = broker.Open(viewer, R"({"host":")" + host.device_id + "\"}");
  id = open.body["id"];
  // The paths hold their own copies of the id, so they must be pointed at the new session.
  accept.id = lease.id = poll.id = id;
  now += 10000;
  Reply accepted = broker.Session(host, accept, "{}");
  ASSERT_EQ(accepted.status, 200);
  EXPECT_EQ(accepted.body["expires"], open.body["expires"]) << "acceptance changes only the state";
  EXPECT_EQ(accepted.body["state"], "approved");
  // Each peer renews its own half and the session ends at the earlier one. Opened at 0, it ends at
  // 30; at 25 the host renews to 55 but is still told 30, and only the viewer's renewal moves the
  // end to 55. The next two rounds repeat this 15 seconds apart.
  int64_t viewerUntil = open.body["expires"];
  for (int i = 0; i < 3; ++i) {
    now += 15000;
    Reply r = broker.Session(host, lease, "{}");
    ASSERT_EQ(r.status, 200) << i;
    EXPECT_EQ(r.body["expires"], viewerUntil) << "held by the viewer's half";
    r = broker.Session(viewer, lease, "{}");
    ASSERT_EQ(r.status, 200) << i;
    viewerUntil = now / 1000 + 30;
    EXPECT_EQ(r.body["expires"], viewerUntil);
  }
  // Exactly the 30 seconds of the last renewal, so the second in which the lease ends no longer
  // belongs to it.
  now += 30000;  // both stopped renewing
  // After the end a poll still answers 200 and says closed, so a peer can learn of it, while a
  // renewal is refused with 409.
  Reply closed = broker.Session(host, poll, R"({"after":0})");
  EXPECT_EQ(closed.status, 200);
  EXPECT_EQ(closed.body["closed"], true);
  EXPECT_EQ(broker.Session(viewer, lease, "{}").status, 409);
}

// A viewer that went away (a killed browser) stops renewing while the host goes on: the session ends at
// the viewer's last lease, and the host's renewal tells it so.
TEST_F(Service, ASessionEndsWhenEitherPeerStopsRenewing) {
  Device host = enrolled(Key('h'), false);
  Device viewer = enrolled(Key('v'), true);
  presence.Seen(host.device_id);
  // First the viewer falls silent, then the host, to show that the rule holds both ways.
  for (bool viewerStays : {false, true}) {
    Reply open = broker.Open(viewer, R"({"host":")" + host.device_id + "\"}");
    ASSERT_EQ(open.status, 200) << open.body.dump();
    SessionPath accept{open.body["id"], "accept"}, lease{open.body["id"], "lease"};
    ASSERT_EQ(broker.Session(host, accept, "{}").status, 200);
    const Device& stays = viewerStays ? viewer : host;
    // Neither peer has renewed yet, so both halves end 30 seconds after the opening.
    int64_t last = now / 1000 + 30;
    for (int i = 0; i < 5; ++i) {
      now += 5000;
      // Reported by hand so that the host does not count as offline when the next round opens its
      // session.
      presence.Seen(host.device_id);
      Reply r = broker.Session(stays, lease, "{}");
      ASSERT_EQ(r.status, 200) << i;
      EXPECT_EQ(r.body["expires"], last) << "the other peer's half bounds the lease";
    }
    // The loop stopped at 25 seconds; this goes to the exact second in which the silent peer's
    // half ends.
    now = last * 1000;
    EXPECT_EQ(broker.Session(stays, lease, "{}").status, 409);
    EXPECT_EQ(broker.Session(stays, SessionPath{open.body["id"], "poll"}, R"({"after":0})").body["closed"], true);
  }
}

// Sightings are kept in memory and written to the store only now and then; status and the broker both
// read them.
TEST_F(Service, PresenceIsSeenCheaplyAndShownAsLastSeen) {
  Device host = enrolled(Key('h'), false);
  Device viewer = enrolled(Key('v'), true);
  // Long enough since the enrollment that the next sighting is due to be written.
  now += 100000;
  presence.Seen(host.device_id);
  int64_t written = now / 1000;
  EXPECT_EQ((*store->DeviceByID(host.device_id))->last_seen, written);
  // Six rounds of 2 seconds reach 12, still inside the 15 seconds between writes.
  for (int i = 0; i < 6; ++i) {
    now += 2000;  // a host's inbox rounds
    presence.Seen(host.device_id);
  }
  EXPECT_EQ((*store->DeviceByID(host.device_id))->last_seen, written) << "no write per request";
  Reply r = enrollment.Status(viewer, "null");
  // Status shows the sighting held in memory, 12 seconds newer than the stored one.
  EXPECT_EQ(r.body["hosts"][0]["last_seen"], now / 1000);
  // 12 + 4 = 16 seconds since the last write.
  now += 4000;
  presence.Seen(host.device_id);
  EXPECT_EQ((*store->DeviceByID(host.device_id))->last_seen, now / 1000) << "written again after 15 s";
}

TEST_F(Service, OpeningASessionWithABusyOrOfflineHostIsRefusedAtOnce) {
  Device host = enrolled(Key('h'), false);
  Device first = enrolled(Key('v'), true);
  Device second = enrolled(Key('w'), true);
  const std::string open = R"({"host":")" + host.device_id + R"(","transport":"webrtc","viewer_kind":"browser"})";
  // Read before the clock moves on, as the refusal below must name this old sighting.
  int64_t enrolledAt = host.last_seen;

  // One second past the limit. The host was last seen before the two viewers enrolled, so it has
  // been away even longer.
  now += (Presence::kOfflineSeconds + 1) * 1000;
  Reply r = broker.Open(first, open);
  EXPECT_EQ(r.status, 409);
  // Compared as text, which also fixes the order of the keys in the answer.
  EXPECT_EQ(base::EncodeCompact(r.body),
            R"({"error":"host_offline","name":"Desk","last_seen":)" + std::to_string(enrolledAt) + "}");

  // A single sighting brings the host back.
  presence.Seen(host.device_id);
  r = broker.Open(first, open);
  ASSERT_EQ(r.status, 200) << r.body.dump();
  std::string id = r.body["id"];
  r = broker.Open(second, open);
  EXPECT_EQ(r.status, 200) << "a session nobody accepted yet does not make the host busy";
  // The host becomes busy when it accepts, not when a viewer asks. The second viewer's session is
  // still pending, so it does not count as in use either.
  ASSERT_EQ(broker.Session(host, SessionPath{id, "accept"}, "{}").status, 200);
  EXPECT_TRUE(*broker.InUse(host));
  EXPECT_TRUE(*broker.InUse(first));
  EXPECT_FALSE(*broker.InUse(second));

  r = broker.Open(second, open);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(base::EncodeCompact(r.body), R"({"error":"host_busy","name":"Desk"})");

  // The same viewer again (a reloaded page) takes the host over: its old session is closed.
  r = broker.Open(first, open);
  ASSERT_EQ(r.status, 200) << r.body.dump();
  // The host learns of the takeover through the old session: its renewal is refused and its poll
  // says closed.
  EXPECT_EQ(broker.Session(host, SessionPath{id, "lease"}, "{}").status, 409);
  EXPECT_EQ(broker.Session(host, SessionPath{id, "poll"}, R"({"after":0})").body["closed"], true);
  std::string again = r.body["id"];
  ASSERT_EQ(broker.Session(host, SessionPath{again, "accept"}, "{}").status, 200);

  // Removing the viewer ends its session for the host at once.
  ASSERT_FALSE(store->Revoke(first.device_id));
  // Revoking takes away the access; this call closes the device's sessions without waiting for
  // either peer to ask.
  ASSERT_FALSE(broker.EndSessionsOf(first.device_id));
  EXPECT_EQ(broker.Session(host, SessionPath{again, "lease"}, "{}").status, 409);
  EXPECT_EQ(broker.Session(host, SessionPath{again, "poll"}, R"({"after":0})").body["closed"], true);
  EXPECT_FALSE(*broker.InUse(host));
  EXPECT_EQ(broker.Open(second, open).status, 200) << "free again";
}

// A device that lost access by any way (logout, or a removal racing an open) takes its sessions with it.
TEST_F(Service, ASessionOfARevokedDeviceEndsAtItsNextCall) {
  Device host = enrolled(Key('h'), false);
  Device viewer = enrolled(Key('v'), true);
  Reply r = broker.Open(viewer, R"({"host":")" + host.device_id + "\"}");
  ASSERT_EQ(r.status, 200);
  std::string id = r.body["id"];
  ASSERT_EQ(broker.Session(host, SessionPath{id, "accept"}, "{}").status, 200);
  // EndSessionsOf is not called in this test. The host's next renewal is refused all the same,
  // because the viewer has no access any more.
  ASSERT_EQ(enrollment.Logout(viewer, "null").status, 200);
  EXPECT_EQ(broker.Session(host, SessionPath{id, "lease"}, "{}").status, 409);
  EXPECT_EQ(broker.Session(host, SessionPath{id, "poll"}, R"({"after":0})").body["closed"], true);
}

TEST_F(Service, StatusListsTheAccountsHosts) {
  Device host = enrolled(Key('h'), false);
  Device viewer = enrolled(Key('v'), true);
  // Two minutes without a sighting, so the host is no longer shown as recent.
  now += 120000;
  Reply r = enrollment.Status(viewer, "null");
  ASSERT_EQ(r.status, 200);
  ASSERT_EQ(r.body["hosts"].size(), 1u) << "viewers are not hosts";
  EXPECT_EQ(r.body["hosts"][0]["id"], host.device_id);
  EXPECT_EQ(r.body["hosts"][0]["recent"], false);
  EXPECT_EQ(r.body["access"], true);
  // The host's own request counts as a sighting, so it sees itself as recent, last seen now.
  r = enrollment.Status(host, "null");
  EXPECT_EQ(r.body["hosts"][0]["recent"], true);
  EXPECT_EQ(r.body["hosts"][0]["last_seen"], now / 1000);
  // Status takes no parameters: the body must be null.
  EXPECT_EQ(enrollment.Status(host, R"({"x":1})").status, 400);
  EXPECT_EQ(enrollment.Logout(host, "null").status, 200);
  // Logging out keeps the device row and only clears its access, which is what drops the host from
  // the viewer's list.
  EXPECT_FALSE((*store->DeviceByID(host.device_id))->access);
  EXPECT_TRUE(enrollment.Status(viewer, "null").body["hosts"].empty());
}

TEST_F(Service, StatusOfAManyHostAccountFitsTheClientsLimit) {
  Device caller = enrolled(Key('c'), false);
  for (int i = 0; i < 600; ++i) {
    // One byte can tell only 256 ids apart, so the quotient is added: i = 300 ends in byte 44 and
    // the digit 1.
    std::string id = b64(std::string(31, 'd') + static_cast<char>(i % 256)) + std::to_string(i / 256);
    Flow f;
    f.flow_id = "flow" + std::to_string(i);
    f.user_code = "C" + std::to_string(i);
    // Far enough ahead not to expire; half the maximum leaves room to add to it without overflow.
    f.expires = INT64_MAX / 2;
    f.state = "approved";
    ASSERT_FALSE(store->CreateFlow(f, 0));
    // Names that the encoder writes six times longer ("<" as \u003c).
    Device d{id, "me@example.org", std::string(80, '<'), true, false, "k" + id, "kid", "hash" + id, i, true};
    ASSERT_TRUE(*store->CompleteFlow(f.flow_id, d));
  }
  Reply r = enrollment.Status(caller, "null");
  ASSERT_EQ(r.status, 200);
  // The names alone would come to 600 × 80 × 6 = 288000 bytes, so Status has to leave hosts out to
  // stay within the limit.
  EXPECT_LE(base::EncodeCompact(r.body).size(), 65536u);
  // The cut must not be too crude either: a useful part of the list has to remain.
  EXPECT_GT(r.body["hosts"].size(), 50u);
  // The others carry last_seen values from 0 to 599, so the caller is by far the newest and must
  // survive the cut.
  EXPECT_EQ(r.body["hosts"][0]["id"], caller.device_id) << "the most recently seen first";
}

// Names shown on /verify: anything that could make one device read as another is refused at the start,
// with an answer that says it is the name; what people really call their computers passes.
TEST_F(Service, StartRefusesNamesThatHideOrReorderCharacters) {
  struct Case {
    const char* what;
    std::string name;
    bool ok;
  };
  // The first five must pass, so neither right-to-left letters nor an emoji's variation selector
  // may be taken for a hidden control. The length limit counts bytes of UTF-8, not characters. The
  // rest are controls or characters that are invisible or change the direction or layout of the
  // text.
  const Case cases[] = {
      {"plain", "Desk", true},
      {"the page's own", "Chromium on Linux, 2027-01-03", true},
      {"accents and CJK", "Bureau de Zoé \u4e66\u623f", true},
      {"Arabic letters (right to left, no control)", "\u0645\u0643\u062a\u0628", true},
      {"an emoji with its variation selector", "\U0001F5A5\uFE0F Desk", true},
      {"empty", "", false},
      {"longer than 80 bytes", std::string(81, 'a'), false},
      {"C0 control (tab)", "Desk\tA", false},
      {"C1 control", "Desk\u0085", false},
      {"DEL", "Desk\x7f", false},
      {"zero-width space", "De\u200Bsk", false},
      {"zero-width joiner", "Desk\u200D", false},
      {"left-to-right mark", "\u200EDesk", false},
      {"right-to-left mark", "Desk\u200F", false},
      {"Arabic letter mark", "Desk\u061C", false},
      {"right-to-left override", "Desk \u202Egnp.exe", false},
      {"left-to-right embedding", "\u202ADesk\u202C", false},
      {"right-to-left isolate", "\u2067Desk\u2069", false},
      {"first strong isolate", "\u2068Desk", false},
      {"word joiner", "De\u2060sk", false},
      {"soft hyphen", "De\u00ADsk", false},
      {"byte order mark", "\uFEFFDesk", false},
      {"line separator", "Desk\u2028", false},
      {"paragraph separator", "Desk\u2029", false},
      {"Mongolian vowel separator", "Desk\u180E", false},
      {"interlinear annotation", "Desk\uFFF9", false},
      {"tag characters", "Desk\U000E0041", false},
      {"musical format control", "Desk\U0001D173", false},
  };
  Key k('n');
  int n = 0;
  for (const Case& c : cases) {
    // A fresh nonce for each case, so a refusal cannot come from a repeated one. The fill letter
    // differs from the one start uses.
    std::string nonce = b64(std::string(31, 'q') + static_cast<char>(++n));
    Reply r = enrollment.Start(k.proof(
        kStartType, nlohmann::json{{"host", true}, {"name", c.name}, {"nonce", nonce}, {"viewer", false}}.dump()));
    if (c.ok) {
      EXPECT_EQ(r.status, 200) << c.what << ": " << r.body.dump();
    } else {
      EXPECT_EQ(r.status, 400) << c.what;
      // The error code matters as much as the status, since other malformed starts may be answered
      // 400 too.
      EXPECT_EQ(r.body.value("error", ""), "invalid_name") << c.what;
    }
  }
}

// Store failures reach the operator once per kind and minute, with the count of those not said.
TEST(FailureLog, OncePerKindAndMinute) {
  int64_t now = 1'000'000;
  std::vector<std::string> lines;
  // Clock and output are both passed in, so the test can move time and read the lines as they
  // would be printed.
  FailureLog log([&] { return now; }, [&](const std::string& l) { lines.push_back(l); });
  // These two share a code and differ only in the message, yet count as different kinds: the
  // second is printed although the first has just been.
  const base::Error full(kErrStore, "store failure: database or disk is full");
  const base::Error io(kErrStore, "store failure: disk I/O error");
  // The first is printed and the other four are only counted.
  for (int i = 0; i < 5; ++i) log.Report(full);
  log.Report(base::Error(kErrStoreUnavailable));
  log.Report(io);
  log.Report(base::Error(kErrStoreUnavailable));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "tidewell-portal: store failure: database or disk is full");
  EXPECT_EQ(lines[1], "tidewell-portal: store unavailable: busy, locked or out of reach (answered 503, clients retry)");
  EXPECT_EQ(lines[2], "tidewell-portal: store failure: disk I/O error");
  // One millisecond short of the minute, so this report is held back as well and the count rises
  // to five.
  now += 59'999;
  log.Report(full);
  EXPECT_EQ(lines.size(), 3u) << "within the minute";
  // At 60'000 ms exactly the kind may be printed again, with the five that were held back.
  now += 1;
  log.Report(full);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[3], "tidewell-portal: store failure: database or disk is full (5 more since the last report)");
  // Nothing was held back in this minute and the count began anew after the last line, so no
  // number is added.
  now += 60'000;
  log.Report(full);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[4], "tidewell-portal: store failure: database or disk is full");
}

}  // namespace
}  // namespace tw::portal
