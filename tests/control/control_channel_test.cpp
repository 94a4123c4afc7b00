/*
 * Exercises a ControlChannel set on one end of a connected DTLS pair: datagram limits, how it
 * stops, and the lease monitor that renews its session. Most tests give it a FakeBroker, which
 * answers renewals from a callback and records what the channel renewed and published; the fixture
 * at the end uses the account client against a local service instead. A stop shows in three places
 * that are checked together: Done fires, Err keeps the reason, and later calls fail. Tests that
 * read published notices or cleanup counts destroy the channel first, because its destruction
 * waits for the notice task.
 */
#include "control/control_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "account/broker.h"
#include "base/base64.h"
#include "control/dtls_pair.h"
#include "support/account_fixture.h"

namespace tw::control {
namespace {

using namespace std::chrono_literals;
using testing::FakeBroker;
using testing::TestSession;
using testing::UnixNow;

// The first value is the renewal tick. At 100 ms a one-second wait spans about ten ticks, and the
// minimum renewal counts below rely on that margin.
const ControlChannelOptions kFast{100ms, 2s, 2s};

TEST(ControlChannel, DatagramSizes) {
  auto c = testing::ConnectedChannels(std::make_shared<FakeBroker>(), UnixNow() + 600);
  // A datagram holds 1 to 1024 bytes. The two refused sends leave nothing on the wire, since the
  // viewer's first Receive returns the 1024-byte one.
  EXPECT_TRUE(base::Is(c.host->Send(""), kErrControlDatagramSize));
  EXPECT_TRUE(base::Is(c.host->Send(std::string(1025, 'x')), kErrControlDatagramSize));
  // A base::Error tests true when it holds an error, so ASSERT_FALSE here means that the send
  // succeeded.
  ASSERT_FALSE(c.host->Send(std::string(1024, 'y')));
  ASSERT_FALSE(c.host->Send("z"));
  auto d = c.viewer->Receive();
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ(*d, std::string(1024, 'y'));
  d = c.viewer->Receive();
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(*d, "z");
  EXPECT_FALSE(c.host->Done().Fired());
  EXPECT_EQ(c.host->CipherSuite(), 0xC02B);
}

TEST(ControlChannel, OversizedRecordIsRefusedButTheChannelStays) {
  testing::DtlsPair p = testing::ConnectedDtlsPair();
  auto ch = ControlChannel::newControlChannel(std::make_shared<FakeBroker>(), {}, TestSession(UnixNow() + 600),
                                              std::move(p.server));
  // Written on the bare DTLS connection, because a channel's own Send would refuse 1025 bytes
  // before they reached the other side.
  ASSERT_FALSE(p.client->Write(std::string(1025, 'o')));
  ASSERT_FALSE(p.client->Write("fine"));
  // The error uses up the oversized record, so the next Receive moves on to "fine". It belongs to
  // that one record and must not stop the channel.
  EXPECT_TRUE(base::Is(ch->Receive().error(), kErrOversizedControlDatagram));
  auto d = ch->Receive();
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ(*d, "fine");
  EXPECT_FALSE(ch->Done().Fired());
}

TEST(ControlChannel, PeerClosingStopsTheChannelOnce) {
  testing::DtlsPair p = testing::ConnectedDtlsPair();
  // Checked only after the channel is destroyed, so the expected 1 covers the failure, the later
  // Close and the destruction together.
  std::atomic<int> cleanups{0};
  auto broker = std::make_shared<FakeBroker>();
  auto ch = ControlChannel::newControlChannel(broker, {}, TestSession(UnixNow() + 600), std::move(p.server),
                                              [&] { cleanups++; });
  p.client->Close();
  // The Receive that meets the end of the stream reports EOF and stops the channel. Calls after
  // that get kErrClosed, while Err still gives EOF as the reason.
  EXPECT_TRUE(base::Is(ch->Receive().error(), base::kErrEOF));
  EXPECT_TRUE(ch->Done().Fired());
  EXPECT_TRUE(base::Is(ch->Err(), base::kErrEOF));
  EXPECT_TRUE(base::Is(ch->Send("x"), base::kErrClosed));
  EXPECT_TRUE(base::Is(ch->Receive().error(), base::kErrClosed));
  // A Close after the failure sends no notice and keeps the failure.
  EXPECT_FALSE(ch->Close());
  EXPECT_TRUE(base::Is(ch->Err(), base::kErrEOF));
  // Must come before the two checks below: a notice still being sent would otherwise be missed,
  // and the empty list would prove nothing.
  ch.reset();
  EXPECT_EQ(cleanups.load(), 1);
  EXPECT_TRUE(broker->published().empty());
}

TEST(ControlChannel, CloseSendsOneNotice) {
  auto broker = std::make_shared<FakeBroker>();
  auto c = testing::ConnectedChannels(broker, UnixNow() + 600);
  // Close must release a blocked Receive. If the thread gets there only after Close, the result is
  // the same kErrClosed, so the test needs no synchronisation. The join has to precede
  // c.host.reset(), as the thread uses c.host.
  std::thread reader([&] { EXPECT_TRUE(base::Is(c.host->Receive().error(), base::kErrClosed)); });
  EXPECT_FALSE(c.host->Close());
  reader.join();
  // A second Close succeeds quietly and adds no second notice, which the size check below
  // confirms.
  EXPECT_FALSE(c.host->Close());
  EXPECT_TRUE(base::Is(c.host->Err(), base::kErrClosed));
  EXPECT_TRUE(base::Is(c.host->Send("x"), base::kErrClosed));
  // The peer learns of it through DTLS too.
  EXPECT_TRUE(base::Is(c.viewer->Receive().error(), base::kErrEOF));
  c.host.reset();  // waits for the notice task
  auto sent = broker->published();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].kind, "close");
  EXPECT_EQ(sent[0].sequence, 2u);
  EXPECT_EQ(sent[0].description, "");
  // The expiry passed to TestSession does not matter for this comparison; only the id is read.
  EXPECT_EQ(sent[0].session.id, TestSession(0).id);
}

// The lease monitor against the broker's answers, on a 100 ms renewal tick.
TEST(ControlChannel, LeaseMonitor) {
  struct Case {
    const char* name;
    int64_t lease_in;  // seconds from now
    std::function<base::Result<rendezvous::AccountSession>(const rendezvous::AccountSession&)> answer;
    const base::Kind* want;  // the channel stops with it; null: it stays open
    // For a case with an expected reason this is the longest wait for the stop; for a null one it
    // is the whole time the channel must stay open.
    base::Clock::duration within;
  };
  auto refused = [](int status) {
    return [status](const rendezvous::AccountSession&) -> base::Result<rendezvous::AccountSession> {
      return account::connectionHTTPError("abc/lease", status);
    };
  };
  // Only the returned copy gets a later expiry; the session handed in keeps its own.
  auto renewed = [](const rendezvous::AccountSession& s) -> base::Result<rendezvous::AccountSession> {
    auto r = s;
    r.expires = UnixNow() + 600;
    return r;
  };
  // The refusals expire far in the future, so the answer alone can stop the channel. The last case
  // is the reverse: a 2 s lease watched for 3 s survives only if a renewal's new expiry replaces
  // the first one.
  const Case cases[] = {
      {"HTTP409", 600, refused(409), &kErrAuthorizationRevoked, 1s},
      {"HTTP401", 600, refused(401), &kErrAuthorizationRevoked, 1s},
      {"HTTP402", 600, refused(402), &kErrAuthorizationRevoked, 1s},
      {"HTTP403", 600, refused(403), &kErrAuthorizationRevoked, 1s},
      {"HTTP404", 600, refused(404), &kErrAuthorizationRevoked, 1s},
      {"HTTP500 is retried", 600, refused(500), nullptr, 1s},
      {"renewals move the end", 2, renewed, nullptr, 3s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto broker = std::make_shared<FakeBroker>(
        [&](const base::Ctx&, const rendezvous::AccountSession& s) { return c.answer(s); });
    testing::DtlsPair p = testing::ConnectedDtlsPair();
    const auto original = TestSession(UnixNow() + c.lease_in);
    auto ch = ControlChannel::newControlChannel(broker, {}, original, std::move(p.server), nullptr, nullptr, kFast);
    bool stopped = ch->Done().WaitFor(c.within);
    if (c.want) {
      ASSERT_TRUE(stopped);
      EXPECT_TRUE(base::Is(ch->Err(), *c.want)) << ch->Err().message();
    } else {
      EXPECT_FALSE(stopped) << ch->Err().message();
      // Staying open is not enough, as a monitor that gave up after one answer would also do so.
      // Three renewals show that it keeps trying.
      EXPECT_GE(broker->renewed().size(), 3u);
    }
    // Every renewal names the session as it was when the channel was made.
    for (const auto& s : broker->renewed()) EXPECT_EQ(s, original);
  }
}

TEST(ControlChannel, NetworkFailuresLastUntilTheLeaseEnds) {
  auto broker = std::make_shared<FakeBroker>();  // every renewal: "portal unavailable"
  testing::DtlsPair p = testing::ConnectedDtlsPair();
  // The lease end is a whole second, so between one and two seconds remain. That still leaves room
  // for the five failed renewals expected below.
  const int64_t end = UnixNow() + 2;
  auto ch =
      ControlChannel::newControlChannel(broker, {}, TestSession(end), std::move(p.server), nullptr, nullptr, kFast);
  // Not before the lease's last second has begun...
  auto lease_end = std::chrono::system_clock::time_point(std::chrono::seconds(end));
  ASSERT_FALSE(ch->Done().WaitFor(
      std::chrono::duration_cast<base::Clock::duration>(lease_end - std::chrono::system_clock::now()) - 50ms));
  EXPECT_GE(broker->renewed().size(), 5u);
  // ...and promptly after it.
  ASSERT_TRUE(ch->Done().WaitFor(600ms));
  EXPECT_GE(std::chrono::system_clock::now(), lease_end);
  // Usually the lease timer stops it. A renewal that started in the last tick before the lease end and
  // failed only once the end had passed (a loaded machine delays the check after the call) is a failure
  // after the lease end: that stops it with the other lease text. Never any other reason.
  EXPECT_TRUE(base::Is(ch->Err(), kErrAuthorizationExpired) || base::Is(ch->Err(), kErrAuthorizationRevoked))
      << ch->Err().message();
}

TEST(ControlChannel, RelayRenewalFailureStopsTheChannel) {
  // The broker's renewals succeed here, so the relay callback is the only renewal that can stop
  // the channel.
  auto broker = std::make_shared<FakeBroker>([](const base::Ctx&, const rendezvous::AccountSession& s) {
    auto r = s;
    r.expires = UnixNow() + 600;
    return base::Result<rendezvous::AccountSession>(r);
  });
  testing::DtlsPair p = testing::ConnectedDtlsPair();
  std::atomic<int> relay_renewals{0};
  auto ch = ControlChannel::newControlChannel(
      broker, {}, TestSession(UnixNow() + 600), std::move(p.server), nullptr,
      [&](const base::Ctx& ctx) -> base::Error {
        EXPECT_FALSE(ctx->Err());
        // Calls 1 and 2 return an empty error, which is success; call 3 fails. The count of
        // exactly 3 below shows that no relay renewal follows the failure.
        return ++relay_renewals < 3 ? base::Error() : base::Error("relay HTTP403");
      },
      kFast);
  ASSERT_TRUE(ch->Done().WaitFor(2s));
  EXPECT_TRUE(base::Is(ch->Err(), kErrRelayRenewal)) << ch->Err().message();
  EXPECT_EQ(relay_renewals.load(), 3);
  EXPECT_GT(ch->AuthorizationExpiresAt(), UnixNow() + 500) << "the successful renewals moved the lease";
}

TEST(ControlChannel, StoppingAbandonsARenewalInFlight) {
  std::atomic<bool> entered{false};
  // The answer takes 30 s unless the context is cancelled, so stopping within the second allowed
  // below requires the channel to cancel the call it is waiting for.
  auto broker = std::make_shared<FakeBroker>([&](const base::Ctx& ctx, const rendezvous::AccountSession&) {
    entered = true;
    ctx->WaitUntil(base::Clock::now() + 30s);
    return base::Result<rendezvous::AccountSession>(ctx->Err());
  });
  testing::DtlsPair p = testing::ConnectedDtlsPair();
  auto ch = ControlChannel::newControlChannel(broker, {}, TestSession(UnixNow() + 600), std::move(p.server), nullptr,
                                              nullptr, ControlChannelOptions{100ms, 30s, 2s});
  // Waits up to 100 times 10 ms for the first renewal to begin. Closing sooner would measure a
  // channel with no call in flight.
  for (int i = 0; i < 100 && !entered; i++) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(entered);
  auto start = base::Clock::now();
  (void)ch->Close();  // what is measured is how soon it returns
  // Inside the measured time on purpose: destruction must not wait out the renewal either.
  ch.reset();
  EXPECT_LT(base::Clock::now() - start, 1s);
}

// The lease monitor and the close notice against the real broker client and an account service on loopback.
class AccountLeaseTest : public ::testing::Test {
 protected:
  std::string path(const std::string& op) const { return "/api/connect/" + session.id + "/" + op; }
  // The viewer's end is kept in the fixture so that it outlives this call and stays connected
  // during the test. The checks are EXPECT because gtest's ASSERT macros need a function returning
  // void.
  std::shared_ptr<ControlChannel> Channel() {
    testing::DtlsPair p = testing::ConnectedDtlsPair();
    peer = std::move(p.client);
    auto client = account::Client::New(svc.Origin(), false);
    EXPECT_TRUE(client.ok()) << client.error().message();
    return ControlChannel::newControlChannel(accountLeaseBroker(*client), host.identity, session, std::move(p.server),
                                             nullptr, nullptr, kFast);
  }

  // The order of these members matters, since each is initialised from earlier ones: the service
  // supplies the CA file and the origin, the devices need the origin, and the session needs both
  // devices.
  accounttest::TempDir tmp;
  accounttest::ScopedEnv xdg{"XDG_CONFIG_HOME", tmp / "config"};
  accounttest::AccountService svc;
  accounttest::ScopedEnv trust{"SSL_CERT_FILE", svc.CAFile()};
  accounttest::ScopedEnv trust_dir{"SSL_CERT_DIR", std::nullopt};
  accounttest::TestDevice host = accounttest::MakeDevice(svc.Origin(), "Desk");
  accounttest::TestDevice viewer = accounttest::MakeDevice(svc.Origin(), "Laptop");
  rendezvous::AccountSession session = accounttest::MakeSession(host, viewer, "", "approved", UnixNow() + 600);
  std::unique_ptr<DtlsConn> peer;
};

TEST_F(AccountLeaseTest, RenewalsThenRefusal) {
  std::atomic<int> leases{0};
  const int64_t base_expiry = session.expires;
  // Answers 1 to 3 extend the lease to 60, 120 and 180 s past the first expiry, and the fourth is
  // a 409. Hence four requests, and a final expiry of base_expiry + 180, which the refusal leaves
  // in place.
  svc.Override(path("lease"), [&](const accounttest::ServiceRequest&) {
    int n = ++leases;
    if (n > 3) return accounttest::ServiceAnswer::Json(409, {{"error", "closed"}});
    auto renewed = session;
    renewed.expires = base_expiry + 60 * n;
    return accounttest::ServiceAnswer::Json(200, accounttest::SessionJSON(renewed));
  });
  auto ch = Channel();
  ASSERT_TRUE(ch->Done().WaitFor(10s));
  EXPECT_TRUE(base::Is(ch->Err(), kErrAuthorizationRevoked)) << ch->Err().message();
  EXPECT_EQ(leases.load(), 4);
  EXPECT_EQ(ch->AuthorizationExpiresAt(), base_expiry + 180);
  // The refused request is checked as well: each one carries an empty JSON object and the host's
  // credential.
  for (const auto& r : svc.Requests(path("lease"))) {
    EXPECT_EQ(r.body, "{}");
    EXPECT_EQ(r.authorization, "Bearer " + host.identity.credential);
  }
}

TEST_F(AccountLeaseTest, CloseNoticeIsASignedCloseSignal) {
  svc.Override(path("signal"), [](const accounttest::ServiceRequest&) {
    return accounttest::ServiceAnswer::Json(200, {{"accepted", true}});
  });
  auto ch = Channel();
  (void)ch->Close();
  ch.reset();  // waits for the notice
  auto sent = svc.Requests(path("signal"));
  ASSERT_EQ(sent.size(), 1u);
  auto body = nlohmann::json::parse(sent[0].body);
  auto key = base::Base64RawURLDecode(host.peer.public_key);
  ASSERT_TRUE(key.ok());
  // Verifying with the host's public key shows that the host signed the notice. The fields are
  // then read from the verified signal, not from the request body around it.
  auto signal = rendezvous::Verify(*key, body.at("jws").get<std::string>());
  ASSERT_TRUE(signal.ok()) << signal.error().message();
  EXPECT_EQ(signal->kind, "close");
  EXPECT_EQ(signal->sequence, 2u);
  EXPECT_EQ(signal->sdp, "");
  EXPECT_EQ(signal->session, session.id);
  EXPECT_EQ(signal->from, host.peer.key_id);
  EXPECT_EQ(signal->to, viewer.peer.key_id);
}

}  // namespace
}  // namespace tw::control
