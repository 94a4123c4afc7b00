// The native control path under 20 % datagram loss and reordering: both roles of ConnectControl through the
// real tidewell-portal, real ICE (libnice) and pinned DTLS, and the reliable message channel on top. Every
// datagram between the two ICE agents passes a relay on loopback that drops and reorders them (the
// candidates each side publishes name the relay, like a NAT's mapped address). This kernel may lack netem,
// so the impairment is made here, which also makes it the same on every machine (seeded).
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <random>
#include <regex>
#include <thread>

#include "account/client.h"
#include "base/net.h"
#include "control/message_channel.h"
#include "control/native_connect.h"
#include "control/transport_identity.h"
#include "support/account_fixture.h"
#include "support/portal_process.h"

namespace tw::control {
namespace {

using accounttest::ScopedEnv;
using accounttest::TempDir;
using namespace std::chrono_literals;

// Two sockets on 127.0.0.1, one facing each agent: what the viewer sends to its socket leaves the other one
// for the host, and the other way round, so each agent sees the relay's socket as its peer. Each datagram is
// dropped with probability loss, and otherwise held back with probability hold until the next datagram in
// its direction has passed (or 30 ms have).
class LossyRelay {
 public:
  LossyRelay(uint16_t viewerPort, uint16_t hostPort, double loss, double hold, uint32_t seed)
      : viewer_{0x7F000001, viewerPort}, host_{0x7F000001, hostPort}, loss_(loss), hold_(hold), rng_(seed) {
    auto a = base::UdpSocket::Bind("127.0.0.1", 0), b = base::UdpSocket::Bind("127.0.0.1", 0);
    EXPECT_TRUE(a.ok() && b.ok());
    facingViewer_ = std::move(*a);
    facingHost_ = std::move(*b);
    thread_ = std::thread([this] { run(); });
  }
  ~LossyRelay() {
    stop_ = true;
    thread_.join();
  }
  // The address the viewer is told is the host's, and the one the host is told is the viewer's.
  uint16_t HostSeenByViewer() const { return facingViewer_->LocalPort(); }
  uint16_t ViewerSeenByHost() const { return facingHost_->LocalPort(); }

  std::atomic<int> passed{0}, dropped{0}, reordered{0};

 private:
  struct Held {
    std::string data;
    base::TimePoint since;
  };
  void run() {
    char buf[2048];
    std::optional<Held> held[2];  // 0: towards the host, 1: towards the viewer
    while (!stop_) {
      pollfd fds[2] = {{facingViewer_->fd(), POLLIN, 0}, {facingHost_->fd(), POLLIN, 0}};
      ::poll(fds, 2, 5);
      for (int dir = 0; dir < 2; ++dir) {
        base::UdpSocket& in = dir == 0 ? *facingViewer_ : *facingHost_;
        base::UdpSocket& out = dir == 0 ? *facingHost_ : *facingViewer_;
        const base::UdpAddr& to = dir == 0 ? host_ : viewer_;
        if (held[dir] && base::Clock::now() - held[dir]->since > 30ms) {
          (void)out.SendTo(held[dir]->data, to);
          held[dir].reset();
        }
        if (!(fds[dir].revents & POLLIN)) continue;
        ssize_t n = ::recv(in.fd(), buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) continue;
        std::string d(buf, static_cast<size_t>(n));
        if (coin(loss_)) {
          dropped++;
          continue;
        }
        passed++;
        if (!held[dir] && coin(hold_)) {
          held[dir] = Held{std::move(d), base::Clock::now()};
          continue;
        }
        (void)out.SendTo(d, to);
        if (held[dir]) {  // the held one now arrives after a later one
          (void)out.SendTo(held[dir]->data, to);
          held[dir].reset();
          reordered++;
        }
      }
    }
  }
  bool coin(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }

  base::UdpAddr viewer_, host_;
  double loss_, hold_;
  std::mt19937 rng_;
  std::unique_ptr<base::UdpSocket> facingViewer_, facingHost_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::shared_ptr<IceAgent> loopbackAgent(bool controlling, std::string* description) {
  IceSettings s;
  s.controlling = controlling;
  s.local_addresses = {"127.0.0.1"};
  auto agent = IceAgent::New(s);
  EXPECT_TRUE(agent.ok());
  if (!agent.ok()) return nullptr;
  EXPECT_FALSE((*agent)->Gather(base::WithTimeout(base::Context::Background(), 10s), 10s, base::Error("timeout")));
  auto d = (*agent)->LocalDescription();
  EXPECT_TRUE(d.ok());
  if (d.ok()) *description = *d;
  return *agent;
}

// The port of the description's one candidate, and the description with that port replaced.
std::pair<uint16_t, std::string> throughRelay(const std::string& description, std::function<uint16_t()> relayPort) {
  static const std::regex candidate(R"((a=candidate:\S+ \d+ udp \d+ 127\.0\.0\.1 )(\d+)( typ host))",
                                    std::regex::icase);
  std::smatch m;
  EXPECT_TRUE(std::regex_search(description, m, candidate)) << description;
  if (m.empty()) return {0, description};
  EXPECT_EQ(
      std::distance(std::sregex_iterator(description.begin(), description.end(), candidate), std::sregex_iterator()), 1)
      << description;
  uint16_t port = static_cast<uint16_t>(std::stoi(m[2].str()));
  std::string rewritten = m.prefix().str() + m[1].str() + std::to_string(relayPort()) + m[3].str() + m.suffix().str();
  return {port, rewritten};
}

class NativeLoss : public ::testing::Test {
 protected:
  void SetUp() override {
    portal =
        test::PortalProcess::Start({"--dev-tls", tmp / "tls", "--db", tmp / "db", "--auto-approve", "me@example.org"});
    ca = std::make_unique<ScopedEnv>("SSL_CERT_FILE", portal->CAFile());
    auto devices = test::EnrollAutoApproved(portal->Origin(), {{"Desk", false}, {"Laptop", true}});
    host = devices[0].id;
    viewer = devices[1].id;
    auto c = account::Client::New(portal->Origin(), false);
    ASSERT_TRUE(c.ok()) << c.error().message();
    client = std::make_unique<account::Client>(*c);
  }

  TempDir tmp;
  std::unique_ptr<test::PortalProcess> portal;
  std::unique_ptr<ScopedEnv> ca;
  account::Identity host, viewer;
  std::unique_ptr<account::Client> client;
};

// The messages one side sends: mostly single input events, a few that take several fragments.
std::vector<std::string> messagesOf(char side, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    std::string m = R"({"type":"pointer","side":")" + std::string(1, side) + R"(","n":)" + std::to_string(i);
    if (i % 15 == 7) m += R"(,"pad":")" + std::string(3000, 'p') + "\"";
    out.push_back(m + "}");
  }
  return out;
}

TEST_F(NativeLoss, EveryControlMessageArrivesInOrderOverALossyReorderingICERoute) {
  auto ctx = base::WithTimeout(base::Context::Background(), 40s);
  auto opened = client->OpenConnection(ctx, viewer, host.device_id, "");
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  auto inbox = client->ConnectionInbox(ctx, host);
  ASSERT_TRUE(inbox.ok() && inbox->size() == 1);

  std::string viewerDescription, hostDescription;
  auto viewerAgent = loopbackAgent(true, &viewerDescription);
  auto hostAgent = loopbackAgent(false, &hostDescription);
  ASSERT_TRUE(viewerAgent && hostAgent);
  std::unique_ptr<LossyRelay> relay;
  auto [viewerPort, viewerPublished] = throughRelay(viewerDescription, [&] { return uint16_t(0); });
  auto [hostPort, hostPublished] = throughRelay(hostDescription, [&] { return uint16_t(0); });
  relay = std::make_unique<LossyRelay>(viewerPort, hostPort, 0.20, 0.35, 20261218);
  viewerPublished = throughRelay(viewerDescription, [&] { return relay->ViewerSeenByHost(); }).second;
  hostPublished = throughRelay(hostDescription, [&] { return relay->HostSeenByViewer(); }).second;

  auto hostSide = std::async(std::launch::async, [&, s = inbox->front()] {
    auto identity = NewTransportIdentity();
    return ConnectControl(ctx, *client, host, s, hostAgent, hostPublished, *identity);
  });
  auto identity = NewTransportIdentity();
  ASSERT_TRUE(identity.ok());
  auto viewerChannel = ConnectControl(ctx, *client, viewer, *opened, viewerAgent, viewerPublished, *identity);
  auto hostChannel = hostSide.get();
  ASSERT_TRUE(viewerChannel.ok()) << viewerChannel.error().message();
  ASSERT_TRUE(hostChannel.ok()) << hostChannel.error().message();
  const int setupDropped = relay->dropped;

  auto life = base::WithTimeout(base::Context::Background(), 90s);
  auto v = MessageChannel::NewMessageChannel(life, *viewerChannel);
  auto h = MessageChannel::NewMessageChannel(life, *hostChannel);
  const auto fromViewer = messagesOf('v', 30), fromHost = messagesOf('h', 30);
  // Both directions at once, 5 messages a second each (well under the capacity that 20 % loss leaves the
  // framing, so that the 32-message send queue does not fill), while the other side reads.
  auto sender = [&](MessageChannel& ch, const std::vector<std::string>& msgs) {
    for (const std::string& m : msgs) {
      if (base::Error err = ch.Send(m)) return err;
      std::this_thread::sleep_for(200ms);
    }
    return base::Error();
  };
  auto receiver = [&](MessageChannel& ch, size_t n) {
    std::vector<std::string> got;
    auto until = base::WithTimeout(life, 60s);
    while (got.size() < n) {
      auto m = ch.Receive(until);
      if (!m.ok()) break;
      got.push_back(*m);
    }
    return got;
  };
  auto start = base::Clock::now();
  auto sendV = std::async(std::launch::async, sender, std::ref(*v), std::cref(fromViewer));
  auto sendH = std::async(std::launch::async, sender, std::ref(*h), std::cref(fromHost));
  auto atHost = std::async(std::launch::async, receiver, std::ref(*h), fromViewer.size());
  auto atViewer = receiver(*v, fromHost.size());
  auto hostGot = atHost.get();
  EXPECT_FALSE(sendV.get());
  EXPECT_FALSE(sendH.get());
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(base::Clock::now() - start);

  EXPECT_EQ(hostGot, fromViewer);  // all, once each, in order
  EXPECT_EQ(atViewer, fromHost);
  EXPECT_FALSE(v->Done().Fired()) << v->Err().message();
  EXPECT_FALSE(h->Done().Fired()) << h->Err().message();
  // The impairment really happened, during set-up and during the exchange.
  EXPECT_GT(setupDropped, 0);
  EXPECT_GT(relay->dropped.load(), setupDropped + 15);
  EXPECT_GT(relay->reordered.load(), 8);
  double lossRate = double(relay->dropped) / double(relay->dropped + relay->passed);
  EXPECT_NEAR(lossRate, 0.20, 0.10);  // about 200 draws: a few points either way
  std::printf("lossy ICE route: %d passed, %d dropped (%.1f %%), %d reordered; 60 messages in %lld ms\n",
              relay->passed.load(), relay->dropped.load(), 100 * lossRate, relay->reordered.load(),
              static_cast<long long>(took.count()));
  v->Close();
  h->Close();
}

}  // namespace
}  // namespace tw::control
