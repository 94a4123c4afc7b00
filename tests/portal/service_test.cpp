// Enrollment and broker over an in-memory store with a clock the test moves: intervals, expiry of flows
// and leases, the credential handed out once, and how a session ends without anyone saying "close".
#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/json.h"
#include "portal/broker.h"
#include "portal/enrollment.h"
#include "rendezvous/signal.h"

namespace tw::portal {
namespace {

std::string b64(std::string_view s) { return base::Base64RawURLEncode(s); }

struct Key {
  std::string seed;
  std::string pub;
  explicit Key(char fill) : seed(32, fill), pub(*base::ed25519::PublicKey(seed)) {}
  std::string proof(std::string_view typ, const std::string& payload) const {
    std::string header = R"({"alg":"EdDSA","kid":")" + base::Sha256Hex(pub) + R"(","typ":")" + std::string(typ) + "\"}";
    std::string input = b64(header) + "." + b64(payload);
    return R"({"jws":")" + input + "." + b64(*base::ed25519::Sign(seed, input)) + R"(","public_key":")" + b64(pub) +
           "\"}";
  }
};

class Service : public ::testing::Test {
 protected:
  void SetUp() override {
    settings.origin = "https://portal.example";
    settings.auto_approve = "";
  }
  std::string start(const Key& k, bool viewer = false) {
    static int n = 0;
    std::string nonce = b64(std::string(31, 'n') + static_cast<char>(++n));
    Reply r = enrollment.Start(k.proof(kStartType, R"({"host":)" + std::string(viewer ? "false" : "true") +
                                                       R"(,"name":"Desk","nonce":")" + nonce + R"(","viewer":)" +
                                                       (viewer ? "true" : "false") + "}"));
    EXPECT_EQ(r.status, 200) << r.body.dump();
    return r.body.value("flow_id", "");
  }
  Reply poll(const Key& k, const std::string& flow, uint64_t seq) {
    return enrollment.Poll(
        k.proof(kPollType, R"({"flow_id":")" + flow + R"(","sequence":)" + std::to_string(seq) + "}"));
  }
  void approve(const std::string& flow) {
    auto f = store->FlowByID(flow);
    ASSERT_TRUE(*enrollment.Decide(flow, true, "me@example.org")) << (*f)->user_code;
  }
  Device enrolled(const Key& k, bool viewer) {
    std::string flow = start(k, viewer);
    approve(flow);
    now += 5000;
    Reply r = poll(k, flow, 1);
    EXPECT_EQ(r.status, 200) << r.body.dump();
    return **store->DeviceByID(r.body["device_id"]);
  }

  int64_t now = 1'800'000'000'000;
  std::unique_ptr<Store> store = OpenSQLiteStore("").value();
  Settings settings;
  Enrollment enrollment{*store, settings, [this] { return now; }};
  Broker broker{*store, settings, [this] { return now; }, 0};
};

TEST_F(Service, PollIntervalsAndTheCredentialOnce) {
  Key k('a');
  std::string flow = start(k);
  now += 1000;
  Reply r = poll(k, flow, 1);
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.body["interval"], 10);
  for (uint64_t seq = 2; seq < 12; ++seq) r = poll(k, flow, seq);
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.body["interval"], 60) << "the interval grows to 60 and stays there";
  now += 60000;
  r = poll(k, flow, 12);
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(r.body["interval"], 60);

  approve(flow);
  now += 60000;
  r = poll(k, flow, 13);
  ASSERT_EQ(r.status, 200) << r.body.dump();
  std::string credential = r.body["credential"];
  EXPECT_EQ(credential.size(), 43u);
  EXPECT_EQ(r.body["email"], "me@example.org");
  auto d = store->DeviceByID(r.body["device_id"]);
  ASSERT_TRUE(d->has_value());
  EXPECT_NE((*d)->credential_hash, credential) << "only the hash is kept";
  EXPECT_EQ((*d)->credential_hash, base::Sha256(credential));
  now += 60000;
  EXPECT_EQ(poll(k, flow, 14).status, 403) << "handed out once";

  Caller c = Authenticate(*store, "Bearer " + credential);
  ASSERT_TRUE(c.device);
  EXPECT_EQ(c.device->device_id, r.body["device_id"]);
  EXPECT_EQ(Authenticate(*store, "Bearer " + std::string(43, 'A')).refusal.status, 401);
}

TEST_F(Service, FlowsExpire) {
  Key k('b');
  std::string flow = start(k);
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

  now += 31000;  // nobody accepted in time
  EXPECT_EQ(broker.Session(host, accept, "{}").status, 409);
  EXPECT_TRUE(broker.Inbox(host, "{}").body["sessions"].empty());

  open = broker.Open(viewer, R"({"host":")" + host.device_id + "\"}");
  id = open.body["id"];
  accept.id = lease.id = poll.id = id;
  now += 10000;
  Reply accepted = broker.Session(host, accept, "{}");
  ASSERT_EQ(accepted.status, 200);
  EXPECT_EQ(accepted.body["expires"], open.body["expires"]) << "acceptance changes only the state";
  EXPECT_EQ(accepted.body["state"], "approved");
  for (int i = 0; i < 3; ++i) {
    now += 15000;
    Reply r = broker.Session(i % 2 ? viewer : host, lease, "{}");
    ASSERT_EQ(r.status, 200) << i;
    EXPECT_EQ(r.body["expires"], now / 1000 + 30);
  }
  now += 30000;  // both stopped renewing
  Reply closed = broker.Session(host, poll, R"({"after":0})");
  EXPECT_EQ(closed.status, 200);
  EXPECT_EQ(closed.body["closed"], true);
  EXPECT_EQ(broker.Session(viewer, lease, "{}").status, 409);
}

TEST_F(Service, StatusListsTheAccountsHosts) {
  Device host = enrolled(Key('h'), false);
  Device viewer = enrolled(Key('v'), true);
  now += 120000;
  Reply r = enrollment.Status(viewer, "null");
  ASSERT_EQ(r.status, 200);
  ASSERT_EQ(r.body["hosts"].size(), 1u) << "viewers are not hosts";
  EXPECT_EQ(r.body["hosts"][0]["id"], host.device_id);
  EXPECT_EQ(r.body["hosts"][0]["recent"], false);
  EXPECT_EQ(r.body["access"], true);
  r = enrollment.Status(host, "null");
  EXPECT_EQ(r.body["hosts"][0]["recent"], true);
  EXPECT_EQ(r.body["hosts"][0]["last_seen"], now / 1000);
  EXPECT_EQ(enrollment.Status(host, R"({"x":1})").status, 400);
  EXPECT_EQ(enrollment.Logout(host, "null").status, 200);
  EXPECT_FALSE((*store->DeviceByID(host.device_id))->access);
  EXPECT_TRUE(enrollment.Status(viewer, "null").body["hosts"].empty());
}

TEST_F(Service, StatusOfAManyHostAccountFitsTheClientsLimit) {
  Device caller = enrolled(Key('c'), false);
  for (int i = 0; i < 600; ++i) {
    std::string id = b64(std::string(31, 'd') + static_cast<char>(i % 256)) + std::to_string(i / 256);
    Flow f;
    f.flow_id = "flow" + std::to_string(i);
    f.user_code = "C" + std::to_string(i);
    f.expires = INT64_MAX / 2;
    f.state = "approved";
    ASSERT_FALSE(store->CreateFlow(f, 0));
    // Names that the encoder writes six times longer ("<" as \u003c).
    Device d{id, "me@example.org", std::string(80, '<'), true, false, "k" + id, "kid", "hash" + id, i, true};
    ASSERT_TRUE(*store->CompleteFlow(f.flow_id, d));
  }
  Reply r = enrollment.Status(caller, "null");
  ASSERT_EQ(r.status, 200);
  EXPECT_LE(base::EncodeCompact(r.body).size(), 65536u);
  EXPECT_GT(r.body["hosts"].size(), 50u);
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
    std::string nonce = b64(std::string(31, 'q') + static_cast<char>(++n));
    Reply r = enrollment.Start(k.proof(
        kStartType, nlohmann::json{{"host", true}, {"name", c.name}, {"nonce", nonce}, {"viewer", false}}.dump()));
    if (c.ok) {
      EXPECT_EQ(r.status, 200) << c.what << ": " << r.body.dump();
    } else {
      EXPECT_EQ(r.status, 400) << c.what;
      EXPECT_EQ(r.body.value("error", ""), "invalid_name") << c.what;
    }
  }
}

// Store failures reach the operator once per kind and minute, with the count of those not said.
TEST(FailureLog, OncePerKindAndMinute) {
  int64_t now = 1'000'000;
  std::vector<std::string> lines;
  FailureLog log([&] { return now; }, [&](const std::string& l) { lines.push_back(l); });
  const base::Error full(kErrStore, "store failure: database or disk is full");
  const base::Error io(kErrStore, "store failure: disk I/O error");
  for (int i = 0; i < 5; ++i) log.Report(full);
  log.Report(base::Error(kErrStoreUnavailable));
  log.Report(io);
  log.Report(base::Error(kErrStoreUnavailable));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "tidewell-portal: store failure: database or disk is full");
  EXPECT_EQ(lines[1], "tidewell-portal: store busy or locked (answered 503, clients retry)");
  EXPECT_EQ(lines[2], "tidewell-portal: store failure: disk I/O error");
  now += 59'999;
  log.Report(full);
  EXPECT_EQ(lines.size(), 3u) << "within the minute";
  now += 1;
  log.Report(full);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[3], "tidewell-portal: store failure: database or disk is full (5 more since the last report)");
  now += 60'000;
  log.Report(full);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[4], "tidewell-portal: store failure: database or disk is full");
}

}  // namespace
}  // namespace tw::portal
