// The broker of the real tidewell-portal over verified HTTPS, driven with signals signed the way peers
// sign them: a whole viewer/host exchange, every refusal on the way (and that it changes nothing), the
// poll's long wait, and a stop that ends waiting polls at once.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "account/broker.h"
#include "account/client.h"
#include "base/base64.h"
#include "base/context.h"
#include "rendezvous/signal.h"
#include "support/account_fixture.h"
#include "support/portal_process.h"

namespace tw::test {
namespace {

using accounttest::ScopedEnv;
using accounttest::TempDir;
using namespace std::chrono_literals;

const char* kOffer =
    "v=0\r\na=ice-ufrag:abcd\r\na=ice-pwd:0123456789012345678901\r\na=candidate:1 1 udp 2130706431 "
    "127.0.0.1 5000 typ host\r\n";
const char* kCandidate = "a=candidate:2 1 udp 2130706431 127.0.0.1 5002 typ host";

int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class PortalBroker : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two portals on one database: the second approves for another account, whose device plays the
    // intruder at the first.
    portal = PortalProcess::Start({"--dev-tls", tmp / "tls", "--db", tmp / "db", "--auto-approve", "me@example.org",
                                   "--stun", "203.0.113.7:3478"});
    other = PortalProcess::Start({"--dev-tls", tmp / "tls", "--db", tmp / "db", "--auto-approve", "eve@example.org"});
    ca = std::make_unique<ScopedEnv>("SSL_CERT_FILE", portal->CAFile());
    web = std::make_unique<Web>(portal->Origin(), portal->CAFile());
    std::vector<EnrolledDevice> mine, theirs;
    std::thread t([&] { theirs = EnrollAutoApproved(other->Origin(), {{"Eve", true}}); });
    mine = EnrollAutoApproved(portal->Origin(), {{"Desk", false}, {"Laptop", true}});
    t.join();
    host = mine[0];
    viewer = mine[1];
    eve = theirs[0];
  }

  std::string sign(const EnrolledDevice& from, const EnrolledDevice& to, const std::string& session, uint64_t seq,
                   const std::string& kind, const std::string& sdp) {
    rendezvous::Signal s{1, session, from.key_id, to.key_id, seq, kind, sdp};
    auto jws = rendezvous::Sign(from.private_key, s);
    EXPECT_TRUE(jws.ok()) << jws.error().message();
    return jws.ok() ? *jws : "";
  }
  WebAnswer call(const EnrolledDevice& who, const std::string& path, const nlohmann::json& body) {
    return web->Call("/api/connect/" + path, body, who.id.credential);
  }
  WebAnswer publish(const EnrolledDevice& who, const std::string& session, const std::string& jws) {
    return call(who, session + "/signal", {{"jws", jws}});
  }
  // Verifies every message with the sender's key and answers the signals.
  std::vector<rendezvous::Signal> messages(const WebAnswer& a, const EnrolledDevice& sender) {
    std::vector<rendezvous::Signal> out;
    nlohmann::json body = a.Json();
    for (const auto& m : body["messages"]) {
      auto s = rendezvous::Verify(*base::Base64RawURLDecode(sender.public_key), m.get<std::string>());
      EXPECT_TRUE(s.ok()) << s.error().message();
      if (s.ok()) out.push_back(*s);
    }
    return out;
  }

  TempDir tmp;
  std::unique_ptr<PortalProcess> portal, other;
  std::unique_ptr<ScopedEnv> ca;
  std::unique_ptr<Web> web;
  EnrolledDevice host, viewer, eve;
};

TEST_F(PortalBroker, WholeExchangeAndRefusals) {
  WebAnswer config = call(host, "config", nlohmann::json::object());
  EXPECT_EQ(config.status, 200);
  EXPECT_EQ(config.body, R"({"version":1,"stun":{"host":"203.0.113.7","port":3478},"relay":false})");
  WebAnswer routes = call(host, "advertise-native-routes", {{"version", 1}, {"https", true}});
  ASSERT_EQ(routes.status, 200) << routes.body;
  EXPECT_EQ(routes.Json()["https"], false) << "a portal without the relay withholds the HTTPS route";
  EXPECT_GT(routes.Json()["expires"].get<int64_t>(), nowSeconds());
  EXPECT_LE(routes.Json()["expires"].get<int64_t>(), nowSeconds() + 60);

  struct Refused {
    const char* what;
    const EnrolledDevice* who;
    nlohmann::json body;
    int status;
  } opens[] = {
      {"HTTPS route not confirmed", &viewer, {{"host", host.id.device_id}, {"transport", "https"}}, 409},
      {"another account's viewer", &eve, {{"host", host.id.device_id}, {"transport", "webrtc"}}, 404},
      {"a host without the viewer role", &host, {{"host", host.id.device_id}}, 403},
      {"an unknown host", &viewer, {{"host", eve.id.device_id}}, 404},
      {"browser over https",
       &viewer,
       {{"host", host.id.device_id}, {"transport", "https"}, {"viewer_kind", "browser"}},
       400},
      {"unknown member", &viewer, {{"host", host.id.device_id}, {"hosts", 1}}, 400},
  };
  for (const auto& r : opens) EXPECT_EQ(call(*r.who, "open", r.body).status, r.status) << r.what;
  EXPECT_EQ(web->Call("/api/connect/open", nlohmann::json{{"host", host.id.device_id}}, std::string(43, 'x')).status,
            401);
  EXPECT_EQ(call(host, "inbox", {{"transport", "webrtc"}}).body, R"({"sessions":[]})") << "refusals made no session";

  WebAnswer opened =
      call(viewer, "open", {{"host", host.id.device_id}, {"transport", "webrtc"}, {"viewer_kind", "browser"}});
  ASSERT_EQ(opened.status, 200) << opened.body;
  nlohmann::json s = opened.Json();
  std::string id = s["id"];
  EXPECT_EQ(id.size(), 43u);
  EXPECT_EQ(s["state"], "pending");
  EXPECT_EQ(
      s["host"],
      nlohmann::json(
          {{"id", host.id.device_id}, {"name", "Desk"}, {"public_key", host.public_key}, {"key_id", host.key_id}}));
  EXPECT_EQ(s["viewer"]["key_id"], viewer.key_id);

  EXPECT_EQ(call(host, "inbox", nlohmann::json::object()).body, R"({"sessions":[]})") << "transports are kept apart";
  WebAnswer inbox = call(host, "inbox", {{"transport", "webrtc"}});
  ASSERT_EQ(inbox.status, 200);
  ASSERT_EQ(inbox.Json()["sessions"].size(), 1u);
  EXPECT_EQ(inbox.Json()["sessions"][0], s);
  EXPECT_EQ(call(viewer, "inbox", nlohmann::json::object()).status, 403) << "only hosts have an inbox";

  // The viewer's offer may wait for the acceptance.
  EXPECT_EQ(publish(viewer, id, sign(viewer, host, id, 1, "offer", kOffer)).body, R"({"accepted":true})");

  EXPECT_EQ(call(eve, id + "/accept", nlohmann::json::object()).status, 404);
  EXPECT_EQ(call(viewer, id + "/accept", nlohmann::json::object()).status, 403);
  WebAnswer accepted = call(host, id + "/accept", nlohmann::json::object());
  ASSERT_EQ(accepted.status, 200) << accepted.body;
  EXPECT_EQ(accepted.Json()["state"], "approved");
  EXPECT_EQ(call(host, id + "/accept", nlohmann::json::object()).status, 409) << "second accept";
  EXPECT_EQ(call(host, "inbox", {{"transport", "webrtc"}}).Json()["sessions"].size(), 0u);

  struct BadSignal {
    const char* what;
    const EnrolledDevice* poster;
    std::string jws;
    int status;
  } signals[] = {
      {"replayed sequence", &viewer, sign(viewer, host, id, 1, "offer", kOffer), 409},
      {"skipped sequence", &viewer, sign(viewer, host, id, 3, "candidate", kCandidate), 409},
      {"posted by the other peer", &host, sign(viewer, host, id, 2, "candidate", kCandidate), 400},
      {"addressed to the sender", &viewer, sign(viewer, viewer, id, 2, "candidate", kCandidate), 400},
      {"another session", &viewer, sign(viewer, host, std::string(43, 'S'), 2, "candidate", kCandidate), 400},
      {"another account's device", &eve, sign(eve, host, id, 1, "candidate", kCandidate), 404},
      {"bent signature", &viewer, sign(viewer, host, id, 2, "candidate", kCandidate) + "A", 400},
  };
  for (const auto& b : signals) EXPECT_EQ(publish(*b.poster, id, b.jws).status, b.status) << b.what;
  EXPECT_EQ(
      call(viewer, id + "/signal", {{"jws", sign(viewer, host, id, 2, "candidate", kCandidate)}, {"x", 1}}).status, 400)
      << "non-strict body";
  EXPECT_EQ(web->Post("/api/connect/" + id + "/signal", std::string(65 * 1024, ' '), "application/json",
                      {{"Authorization", "Bearer " + viewer.id.credential}})
                .status,
            413);

  WebAnswer got = call(host, id + "/poll", {{"after", 0}});
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.Json()["cursor"], 1);
  EXPECT_EQ(got.Json()["closed"], false);
  auto offer = messages(got, viewer);
  ASSERT_EQ(offer.size(), 1u) << "none of the refused signals was stored";
  EXPECT_EQ(offer[0].kind, "offer");
  EXPECT_EQ(offer[0].sdp, kOffer);
  EXPECT_EQ(call(eve, id + "/poll", {{"after", 0}}).status, 404);

  EXPECT_EQ(publish(host, id, sign(host, viewer, id, 1, "answer", kOffer)).status, 200);
  EXPECT_EQ(publish(host, id, sign(host, viewer, id, 2, "candidate", kCandidate)).status, 200);
  WebAnswer answer = call(viewer, id + "/poll", {{"after", 0}});
  auto fromHost = messages(answer, host);
  ASSERT_EQ(fromHost.size(), 2u);
  EXPECT_EQ(fromHost[0].kind, "answer");
  EXPECT_EQ(fromHost[1].sequence, 2u);
  EXPECT_EQ(answer.Json()["cursor"], 2);
  // Never the poller's own signals, and at most four at a time.
  for (uint64_t n = 2; n <= 6; ++n)
    ASSERT_EQ(publish(viewer, id, sign(viewer, host, id, n, "candidate", kCandidate)).status, 200);
  WebAnswer four = call(host, id + "/poll", {{"after", 1}});
  EXPECT_EQ(messages(four, viewer).size(), 4u);
  EXPECT_EQ(four.Json()["cursor"], 5);

  // A poll with nothing new waits until a signal arrives.
  auto waiting = std::async(std::launch::async, [&] { return call(viewer, id + "/poll", {{"after", 2}}); });
  EXPECT_EQ(waiting.wait_for(500ms), std::future_status::timeout);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(publish(host, id, sign(host, viewer, id, 3, "candidate", kCandidate)).status, 200);
  WebAnswer woke = waiting.get();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_EQ(messages(woke, host).size(), 1u);
  EXPECT_EQ(woke.Json()["cursor"], 3);

  for (const EnrolledDevice* who : {&host, &viewer}) {
    WebAnswer lease = call(*who, id + "/lease", nlohmann::json::object());
    ASSERT_EQ(lease.status, 200);
    EXPECT_EQ(lease.Json()["state"], "approved");
    EXPECT_GE(lease.Json()["expires"].get<int64_t>(), nowSeconds() + 29);
  }
  EXPECT_EQ(call(eve, id + "/lease", nlohmann::json::object()).status, 404);

  EXPECT_EQ(publish(viewer, id, sign(viewer, host, id, 7, "close", "")).status, 200);
  WebAnswer closed = call(host, id + "/poll", {{"after", 6}});
  EXPECT_EQ(closed.Json()["closed"], true);
  auto close = messages(closed, viewer);
  ASSERT_EQ(close.size(), 1u);
  EXPECT_EQ(close[0].kind, "close");
  EXPECT_EQ(call(host, id + "/lease", nlohmann::json::object()).status, 409) << "lease for a closed session";
  EXPECT_EQ(publish(host, id, sign(host, viewer, id, 4, "candidate", kCandidate)).status, 409);
  auto idle = std::chrono::steady_clock::now();
  EXPECT_EQ(call(host, id + "/poll", {{"after", 7}}).Json()["closed"], true);
  EXPECT_LT(std::chrono::steady_clock::now() - idle, 2s) << "a closed session's poll does not wait";
}

TEST_F(PortalBroker, PollWaitsAtMostTenSecondsAndStopEndsIt) {
  WebAnswer opened = call(viewer, "open", {{"host", host.id.device_id}});
  ASSERT_EQ(opened.status, 200);
  std::string id = opened.Json()["id"];
  ASSERT_EQ(call(host, id + "/accept", nlohmann::json::object()).status, 200);

  auto t0 = std::chrono::steady_clock::now();
  WebAnswer empty = call(host, id + "/poll", {{"after", 0}});
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(empty.body, R"({"messages":[],"cursor":0,"closed":false})");
  EXPECT_GE(waited, 9s);
  EXPECT_LE(waited, 12s);

  auto waiting = std::async(std::launch::async, [&] { return call(host, id + "/poll", {{"after", 0}}); });
  EXPECT_EQ(waiting.wait_for(500ms), std::future_status::timeout);
  auto stop = std::chrono::steady_clock::now();
  EXPECT_EQ(portal->Stop(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - stop, 3s);
  EXPECT_EQ(waiting.wait_for(1s), std::future_status::ready);
}

TEST_F(PortalBroker, BrokerClientRunsAWholeExchange) {
  auto client = account::Client::New(portal->Origin(), false);
  ASSERT_TRUE(client.ok());
  const account::Client& c = *client;
  auto ctx = base::Context::Background();

  auto policy = c.Connectivity(ctx, host.id);
  ASSERT_TRUE(policy.ok()) << policy.error().message();
  EXPECT_EQ(*policy, (rendezvous::Connectivity{1, rendezvous::STUNEndpoint{"203.0.113.7", 3478}, false}));
  auto https = c.AdvertiseNativeRoutes(ctx, host.id, true);
  ASSERT_TRUE(https.ok()) << https.error().message();
  EXPECT_FALSE(*https);
  EXPECT_EQ(c.ConnectionInbox(ctx, viewer.id).error().message(), "account connection HTTP403 (inbox)");

  // The viewer side of the broker is the portal's own; the client only ever answers it.
  WebAnswer opened = call(viewer, "open", {{"host", host.id.device_id}, {"transport", "webrtc"}});
  ASSERT_EQ(opened.status, 200);
  EXPECT_TRUE(c.ConnectionInbox(ctx, host.id)->empty());
  auto inbox = c.ConnectionInboxForTransport(ctx, host.id, "webrtc");
  ASSERT_TRUE(inbox.ok()) << inbox.error().message();
  ASSERT_EQ(inbox->size(), 1u);
  rendezvous::AccountSession pending = (*inbox)[0];
  EXPECT_EQ(pending.id, opened.Json()["id"]);
  ASSERT_TRUE(account::ValidateConnection(host.id, pending).ok());
  ASSERT_TRUE(account::ValidateConnection(viewer.id, pending).ok());
  EXPECT_FALSE(account::ValidateConnection(eve.id, pending).ok());

  // Across a second boundary, so that acceptance must keep the lease the session was opened with.
  std::this_thread::sleep_for(1100ms);
  auto session = c.AcceptConnection(ctx, host.id, pending);
  ASSERT_TRUE(session.ok()) << session.error().message();
  EXPECT_EQ(session->state, "approved");
  EXPECT_EQ(c.AcceptConnection(ctx, host.id, pending).error().message(), "account connection HTTP409 (accept)");

  ASSERT_FALSE(c.PublishConnection(ctx, viewer.id, *session, 1, "offer", kOffer));
  EXPECT_EQ(c.PublishConnection(ctx, viewer.id, *session, 1, "offer", kOffer).message(),
            "account connection HTTP409 (signal)");
  auto offer = c.FetchConnection(ctx, host.id, *session, 0);
  ASSERT_TRUE(offer.ok()) << offer.error().message();
  ASSERT_EQ(offer->signals.size(), 1u);
  EXPECT_EQ(offer->signals[0].kind, "offer");
  EXPECT_EQ(offer->cursor, 1u);

  ASSERT_FALSE(c.PublishConnection(ctx, host.id, *session, 1, "answer", kOffer));
  ASSERT_FALSE(c.PublishConnection(ctx, host.id, *session, 2, "candidate", kCandidate));
  auto answer = c.FetchConnection(ctx, viewer.id, *session, 0);
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  ASSERT_EQ(answer->signals.size(), 2u);
  EXPECT_EQ(answer->signals[1].kind, "candidate");
  EXPECT_EQ(answer->cursor, 2u);

  // Each side polls from its own cursor; a poll with nothing new waits for the next signal.
  auto waiting = std::async(std::launch::async, [&] { return c.FetchConnection(ctx, host.id, *session, 1); });
  EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
  ASSERT_FALSE(c.PublishConnection(ctx, viewer.id, *session, 2, "candidate", kCandidate));
  auto candidate = waiting.get();
  ASSERT_TRUE(candidate.ok()) << candidate.error().message();
  ASSERT_EQ(candidate->signals.size(), 1u);
  EXPECT_EQ(candidate->cursor, 2u);

  for (const EnrolledDevice* who : {&host, &viewer}) {
    auto renewed = c.RenewConnection(ctx, who->id, *session);
    ASSERT_TRUE(renewed.ok()) << renewed.error().message();
    EXPECT_GE(renewed->expires, session->expires);
  }

  ASSERT_FALSE(c.PublishConnection(ctx, host.id, *session, 3, "close", ""));
  auto closed = c.FetchConnection(ctx, viewer.id, *session, 2);
  ASSERT_TRUE(closed.ok()) << closed.error().message();
  ASSERT_EQ(closed->signals.size(), 1u);
  EXPECT_EQ(closed->signals[0].kind, "close");
  EXPECT_TRUE(closed->closed);
  EXPECT_EQ(c.RenewConnection(ctx, viewer.id, *session).error().message(), "account connection HTTP409 (lease)");
  EXPECT_EQ(c.PublishConnection(ctx, viewer.id, *session, 3, "candidate", kCandidate).message(),
            "account connection HTTP409 (signal)");
}

}  // namespace
}  // namespace tw::test
