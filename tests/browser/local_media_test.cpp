// The local media pump against a stand-in agent socket on loopback: address checks, the HELLO cadence,
// dropping what does not open, and how it ends.
#include "browser/local_media.h"

#include <gtest/gtest.h>

#include <thread>

#include "agent/datagram.h"
#include "base/chan.h"
#include "base/net.h"
#include "media/receiver.h"
#include "support/fake_stream_peer.h"

namespace tw::browser {
namespace {

using namespace std::chrono_literals;
using test::FakeStreamPeer;

const std::string kSession = "SESSION8";
const std::string kVideoKey(32, 'v');
const std::string kHelloKey(32, 'h');

// Runs PumpLocalMedia on its own thread, since it blocks until it ends, and keeps its returned
// error in a channel for Result to collect.
class Pump {
 public:
  // The address is captured by value because callers pass temporaries. The peer is captured by
  // reference and must outlive this object.
  Pump(FakeStreamPeer& peer, IPEndpoint addr)
      : ctx_(base::WithCancel(base::Context::Background())), thread_([this, &peer, addr] {
          done_.TrySend(PumpLocalMedia(ctx_, peer, &addr, kSession, kVideoKey, kHelloKey));
        }) {}
  ~Pump() {
    // Cancelling has to come first: a healthy pump does not return by itself, and the join would
    // wait forever.
    ctx_->Cancel();
    thread_.join();
  }
  void Cancel() { ctx_->Cancel(); }
  // Returns "running" if the pump has not ended within the limit, so a limit of 0ms asks whether
  // it is still alive. A result is taken out of the channel, so it can be read only once.
  base::Error Result(std::chrono::milliseconds limit = 3s) {
    base::Error err;
    if (done_.Recv(nullptr, &err, base::Clock::now() + limit) != base::RecvStatus::kOk) return base::Error("running");
    return err;
  }

 private:
  // Members are initialised in this order, so the thread must stay last: it uses the context and
  // the channel as soon as it starts.
  base::Ctx ctx_;
  base::Chan<base::Error> done_{1};
  std::thread thread_;
};

class PumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system pick a free one; agentAddr reads it back.
    auto s = base::UdpSocket::Bind("127.0.0.1", 0);
    ASSERT_TRUE(s.ok());
    agent_ = std::move(*s);
    auto a = agent::aead(kVideoKey);
    ASSERT_TRUE(a.ok());
    video_.emplace(std::move(*a));
  }
  IPEndpoint agentAddr() { return IPEndpoint::FromLiteral("127.0.0.1", agent_->LocalPort()); }
  // Returns the next datagram the pump sent, or an empty string on timeout or error. The pump's
  // own port is not known beforehand, so tests take it from the sender of its first HELLO and
  // reply there.
  std::string next(std::chrono::milliseconds limit, base::UdpAddr* from = nullptr) {
    char buf[2048];
    base::UdpAddr who;
    agent_->SetReadDeadline(base::Clock::now() + limit);
    auto n = agent_->RecvFrom(buf, sizeof buf, &who);
    if (!n.ok()) return "";
    if (from) *from = who;
    return std::string(buf, *n);
  }
  std::string video(uint32_t seq, const std::string& rtp) { return agent::seal(*video_, kSession, seq, 2, rtp); }

  std::unique_ptr<base::UdpSocket> agent_;
  std::optional<agent::Aead> video_;
  // A Pump local to a test body is joined before the fixture goes, so this peer outlives the
  // thread that uses it.
  FakeStreamPeer peer_;
};

TEST_F(PumpTest, OnlyIPv4LoopbackAgentsWithAPort) {
  // Only a literal IPv4 loopback address passes: the name localhost and IPv6 ::1 do not, while the
  // IPv4-mapped form does. Ports must lie in 1 to 65535; 65536 would wrap to 0 in 16 bits.
  const std::vector<std::pair<IPEndpoint, bool>> cases = {
      {IPEndpoint::FromLiteral("192.168.1.10", 5002), false},
      {IPEndpoint::FromLiteral("::1", 5002), false},
      {IPEndpoint::FromLiteral("0.0.0.0", 5002), false},
      {IPEndpoint::FromLiteral("localhost", 5002), false},
      {IPEndpoint::FromLiteral("127.0.0.1", 0), false},
      {IPEndpoint::FromLiteral("127.0.0.1", 65536), false},
      {IPEndpoint::FromLiteral("127.0.0.1", -1), false},
      {IPEndpoint::FromLiteral("::ffff:127.0.0.1", agent_->LocalPort()), true},
      {IPEndpoint::FromLiteral("127.0.0.1", agent_->LocalPort()), true},
  };
  auto ctx = base::WithCancel(base::Context::Background());
  for (const auto& [addr, ok] : cases) {
    if (ok) {
      Pump pump(peer_, addr);
      EXPECT_FALSE(next(2s).empty());  // its HELLO arrived
      pump.Cancel();
      EXPECT_EQ(pump.Result().message(), "context canceled");
    } else {
      // Called directly on the test's thread, so a refusal has to return at once; an address
      // wrongly accepted would hang here, as nothing cancels the context.
      EXPECT_EQ(PumpLocalMedia(ctx, peer_, &addr, kSession, kVideoKey, kHelloKey).message(),
                "explicit IPv4 loopback worker required");
    }
  }
  EXPECT_EQ(PumpLocalMedia(ctx, peer_, nullptr, kSession, kVideoKey, kHelloKey).message(),
            "explicit IPv4 loopback worker required");
  IPEndpoint good = agentAddr();
  // With a good address the five-character session is what fails, and with a different error.
  auto bad = PumpLocalMedia(ctx, peer_, &good, "SHORT", kVideoKey, kHelloKey);
  EXPECT_EQ(bad.message(), "invalid Stream datagram");
}

TEST_F(PumpTest, SendsTheHelloAboutOnceASecond) {
  auto rx = media::NewReceiver(kSession, kVideoKey, kHelloKey);
  ASSERT_TRUE(rx.ok());
  Pump pump(peer_, agentAddr());
  auto start = base::Clock::now();
  std::vector<base::Clock::duration> at;
  // HELLOs are due at about 0, 1 and 2 seconds, so 2.5 seconds sees exactly three. The last 100ms
  // poll may overrun the window but still ends well before the fourth.
  while (base::Clock::now() - start < 2500ms) {
    std::string d = next(100ms);
    if (d.empty()) continue;
    EXPECT_EQ(d, (*rx)->Hello());
    at.push_back(base::Clock::now() - start);
  }
  ASSERT_EQ(at.size(), 3u);
  EXPECT_LT(at[0], 300ms);
  for (size_t i = 1; i < at.size(); ++i) {
    EXPECT_GE(at[i] - at[i - 1], 950ms);
    EXPECT_LT(at[i] - at[i - 1], 1300ms);
  }
  EXPECT_EQ(pump.Result(0ms).message(), "running");
}

TEST_F(PumpTest, WritesWhatOpensAndDropsTheRest) {
  Pump pump(peer_, agentAddr());
  base::UdpAddr from;
  ASSERT_FALSE(next(2s, &from).empty());
  std::string forged = video(3, "forged");
  // One flipped bit is enough to fail authentication. The packet uses sequence 3, which the
  // genuine "second" uses later, so a failed packet must not mark its number as seen.
  forged[20] ^= 1;
  auto otherKey = agent::aead(std::string(32, 'x'));
  auto hello = agent::aead(kHelloKey);
  // Three of the nine open. Sequence 2 arrives after 3 and is still written, so the replay check
  // must remember single numbers and not just the highest.
  for (const std::string& d : {
           video(1, "first"),
           video(1, "first"),                                        // replay
           forged,                                                   // fails authentication
           agent::seal(*otherKey, kSession, 4, 2, "other key"),      // another session's key
           agent::seal(*video_, "OTHERSES", 5, 2, "other session"),  // another session
           agent::helloDatagram(*hello, kSession),                   // not video
           std::string(1501, 'x'),                                   // too long
           video(3, "second"),
           video(2, "late but new"),
       }) {
    ASSERT_FALSE(agent_->SendTo(d, from));
  }
  ASSERT_TRUE(peer_.WaitRtp(3, 3s));
  // WaitRtp is satisfied at three packets; the pause gives a wrongly accepted extra one time to
  // show up.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(peer_.Rtp(), (std::vector<std::string>{"first", "second", "late but new"}));
  EXPECT_EQ(pump.Result(0ms).message(), "running");
}

TEST_F(PumpTest, EndsWhenThePeerCloses) {
  Pump pump(peer_, agentAddr());
  ASSERT_FALSE(next(2s).empty());
  peer_.Close();
  EXPECT_EQ(pump.Result(1s).message(), "fake viewer closed");
}

TEST_F(PumpTest, WriteRTPRefusalEndsThePump) {
  Pump pump(peer_, agentAddr());
  base::UdpAddr from;
  ASSERT_FALSE(next(2s, &from).empty());
  peer_.FailRTP(base::Error("invalid worker RTP"));
  // This packet opens correctly, so the failure comes from the peer's write. Unlike a datagram
  // that does not open, that ends the pump, with the peer's error passed on.
  ASSERT_FALSE(agent_->SendTo(video(1, std::string(12, '\x61')), from));
  EXPECT_EQ(pump.Result().message(), "invalid worker RTP");
}

TEST_F(PumpTest, ARefusedPacketInABurstEndsThePumpAfterWhatCameBeforeIt) {
  Pump pump(peer_, agentAddr());
  base::UdpAddr from;
  ASSERT_FALSE(next(2s, &from).empty());
  peer_.FailRTPOn("refused", base::Error("invalid worker RTP"));
  // Queued together, so the pump may take them as one burst; a forged one on the way is dropped alone.
  std::string forged = video(2, "forged");
  forged.back() ^= 1;
  for (const std::string& d : {video(1, "before"), forged, video(3, "refused"), video(4, "after")}) {
    ASSERT_FALSE(agent_->SendTo(d, from));
  }
  EXPECT_EQ(pump.Result().message(), "invalid worker RTP");
  // "after" was already queued but is not written once "refused" has failed.
  EXPECT_EQ(peer_.Rtp(), (std::vector<std::string>{"before"}));
}

TEST_F(PumpTest, DatagramsFromAnotherPortNeverArrive) {
  Pump pump(peer_, agentAddr());
  base::UdpAddr from;
  ASSERT_FALSE(next(2s, &from).empty());
  auto stranger = base::UdpSocket::Bind("127.0.0.1", 0);
  ASSERT_TRUE(stranger.ok());
  // Sealed with the right key and session, so only the source port tells it from the agent's.
  ASSERT_FALSE((*stranger)->SendTo(video(1, "from a stranger"), from));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(peer_.Rtp().empty());
  // Reuses sequence 1: the stranger's datagram must not have used up that number.
  ASSERT_FALSE(agent_->SendTo(video(1, "from the agent"), from));
  ASSERT_TRUE(peer_.WaitRtp(1, 2s));
  EXPECT_EQ(peer_.Rtp()[0], "from the agent");
}

}  // namespace
}  // namespace tw::browser
