#include "relay/forward.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "agent/datagram.h"
#include "relay/errors.h"
#include "relay/framing.h"
#include "support/account_fixture.h"
#include "support/relay_fixture.h"

namespace tw::relay {
namespace {

using namespace std::chrono_literals;
using accounttest::ScopedEnv;
using base::Clock;
using relaytest::RandomToken;
using relaytest::RelayAnswer;
using relaytest::RelayRequest;
using relaytest::RelayService;

size_t records(const RelayRequest& r) {
  auto b = DecodeBatch(r.body);
  return b.ok() ? b->size() : 0;
}

bool waitFor(const std::function<bool()>& cond, Clock::duration limit = 5s) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return cond();
}

// The local port of this process's UDP socket connected to 127.0.0.1:port, from /proc/net/udp.
std::optional<uint16_t> connectedTo(uint16_t port) {
  std::ifstream f("/proc/net/udp");
  std::string line;
  std::getline(f, line);
  char want[32];
  std::snprintf(want, sizeof want, "0100007F:%04X", port);
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string sl, local, remote;
    in >> sl >> local >> remote;
    if (remote == want) return static_cast<uint16_t>(std::stoul(local.substr(9), nullptr, 16));
  }
  return std::nullopt;
}

// The stream agent's side of the loopback media socket, played by the test.
struct FakeAgent {
  std::unique_ptr<base::UdpSocket> sock;
  base::UdpAddr addr;
  std::string session = std::string("\x11\x22\x33\x44\x55\x66\x77\x88", 8);
  std::string helloKey = std::string(32, 'h'), videoKey = std::string(32, 'v');
  std::optional<agent::Aead> helloAead, videoAead;

  FakeAgent() {
    auto s = base::UdpSocket::Bind("127.0.0.1", 0);
    if (!s.ok()) throw std::runtime_error(s.error().message());
    sock = std::move(*s);
    addr = base::UdpAddr{0x7F000001, sock->LocalPort()};
    helloAead.emplace(agent::aead(helloKey).value());
    videoAead.emplace(agent::aead(videoKey).value());
  }
  std::string hello() { return agent::helloDatagram(*helloAead, session); }
  std::string video(uint32_t seq, size_t payload = 100, uint8_t kind = agent::kKindVideo) {
    return agent::seal(*videoAead, session, seq, kind, std::string(payload, 'p'));
  }
  // The next datagram within the limit, with its sender.
  std::optional<std::string> recv(base::UdpAddr* from, Clock::duration limit = 2s) {
    sock->SetReadDeadline(Clock::now() + limit);
    char buf[2048];
    auto n = sock->RecvFrom(buf, sizeof buf, from);
    if (!n.ok()) return std::nullopt;
    return std::string(buf, *n);
  }
};

class ForwardTest : public ::testing::Test {
 protected:
  ForwardTest()
      : relay({.receive_wait = 300ms}),
        trust("SSL_CERT_FILE", relay.CAFile()),
        noDir("SSL_CERT_DIR", std::nullopt),
        lane(*MediaLane(RandomToken())),
        host(RandomToken()),
        viewer(RandomToken()) {
    relay.AddLane(lane, host, viewer);
  }

  std::shared_ptr<Endpoint> endpoint(const std::string& token) {
    auto e = NewEndpoint(relay.Origin(), lane, token);
    EXPECT_TRUE(e.ok()) << e.error().message();
    return e.ok() ? *e : nullptr;
  }

  // Starts the forwarding on its own thread.
  // Each forwarding gets a lane of its own, as each session does.
  void start(std::string expected = {}, bool audio = false) {
    if (expected.empty()) expected = agent.hello();
    if (started++) {
      lane = *MediaLane(RandomToken());
      relay.AddLane(lane, host, viewer);
    }
    result = std::async(std::launch::async, [this, expected, audio] {
      return ForwardLocalStream(parent, endpoint(host), &agent.addr, expected, audio);
    });
  }
  base::Error finish(Clock::duration limit = 5s) {
    if (result.wait_for(limit) != std::future_status::ready) {
      parent->Cancel();
      ADD_FAILURE() << "forwarding did not end";
    }
    return result.get();
  }

  RelayService relay;
  ScopedEnv trust, noDir;
  std::string lane, host, viewer;
  FakeAgent agent;
  base::Ctx parent = base::WithCancel(base::Context::Background());
  std::future<base::Error> result;
  int started = 0;
};

TEST_F(ForwardTest, ArgumentsAreCheckedFirst) {
  auto ep = endpoint(host);
  std::string hello = agent.hello();
  base::UdpAddr port0{0x7F000001, 0}, remote{0x0A000001, 5000}, other{0x7F000002, 5000};
  EXPECT_EQ(ForwardLocalStream(parent, nullptr, &agent.addr, hello).message(),
            "explicit local Stream worker and media endpoint required");
  EXPECT_EQ(ForwardLocalStream(parent, ep, nullptr, hello).message(),
            "explicit local Stream worker and media endpoint required");
  EXPECT_EQ(ForwardLocalStream(parent, ep, &port0, hello).message(),
            "explicit local Stream worker and media endpoint required");
  EXPECT_EQ(ForwardLocalStream(parent, ep, &remote, hello).message(),
            "explicit local Stream worker and media endpoint required");

  std::string kind2 = hello, seq1 = hello, magic = hello;
  kind2[16] = 2;
  seq1[15] = 1;
  magic[0] = 'X';
  for (const std::string& bad : {hello.substr(0, 37), hello + "x", kind2, seq1, magic, std::string()}) {
    EXPECT_EQ(ForwardLocalStream(parent, ep, &agent.addr, bad).message(), "authenticated Stream HELLO required");
  }
  EXPECT_TRUE(relay.Requests().empty());
  // Any loopback address will do (127/8); the checks pass and the forwarding runs until cancelled.
  parent->Cancel();
  EXPECT_TRUE(base::Is(ForwardLocalStream(parent, ep, &other, hello), base::kErrCanceled));
}

TEST_F(ForwardTest, AHelloThatDiffersInOneByteNeverReachesTheAgent) {
  start();
  std::string forged = agent.hello();
  forged[30] ^= 1;
  relay.Push(lane, viewer, {forged});
  base::Error err = finish();
  EXPECT_EQ(err.message(), "unauthenticated Stream media request");
  base::UdpAddr from;
  EXPECT_FALSE(agent.recv(&from, 300ms).has_value()) << "nothing was written to the agent";

  // Neither does anything after a good HELLO that is not one.
  start();
  relay.Push(lane, viewer, {agent.hello(), agent.video(1)});
  EXPECT_EQ(finish().message(), "unauthenticated Stream media request");
  auto got = agent.recv(&from);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, agent.hello());
  EXPECT_FALSE(agent.recv(&from, 300ms).has_value());
}

TEST_F(ForwardTest, TheAgentIsNotReadBeforeTheFirstHello) {
  start();
  // Find the forwarder's socket and send it video before any HELLO exists.
  std::optional<uint16_t> port;
  ASSERT_TRUE(waitFor([&] { return (port = connectedTo(agent.addr.port)).has_value(); }));
  base::UdpAddr forwarder{0x7F000001, *port};
  for (uint32_t s = 1; s <= 3; ++s) ASSERT_FALSE(agent.sock->SendTo(agent.video(s), forwarder));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(relay.Requests("send").empty()) << "video left before a HELLO came through";

  // The viewer's HELLO (twice) reaches the agent from that socket; then the waiting video flows.
  relay.Push(lane, viewer, {agent.hello(), agent.hello()});
  base::UdpAddr from;
  for (int i = 0; i < 2; ++i) {
    auto got = agent.recv(&from);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, agent.hello());
    EXPECT_EQ(from, forwarder);
  }
  ASSERT_TRUE(waitFor([&] { return relay.Taken(lane, host).size() >= 3; }));
  EXPECT_EQ(relay.Taken(lane, host), (std::vector<std::string>{agent.video(1), agent.video(2), agent.video(3)}));
  parent->Cancel();
  EXPECT_TRUE(base::Is(finish(), base::kErrCanceled));
}

TEST_F(ForwardTest, VideoIsBatchedAndLeavesSealed) {
  start();
  relay.Push(lane, viewer, {agent.hello()});
  base::UdpAddr forwarder;
  ASSERT_TRUE(agent.recv(&forwarder).has_value());

  // A single datagram leaves after the 16 ms gathering.
  auto sentAt = Clock::now();
  ASSERT_FALSE(agent.sock->SendTo(agent.video(1), forwarder));
  ASSERT_TRUE(waitFor([&] { return relay.Requests("send").size() >= 1; }));
  auto first = relay.Requests("send")[0];
  EXPECT_GE(first.at - sentAt, 15ms);
  EXPECT_LT(first.at - sentAt, 500ms);
  EXPECT_EQ(records(first), 1u);

  // 40 at once: 32, then 8.
  std::vector<std::string> forty;
  for (uint32_t s = 2; s < 42; ++s) forty.push_back(agent.video(s, 1000));
  for (const auto& d : forty) ASSERT_FALSE(agent.sock->SendTo(d, forwarder));
  ASSERT_TRUE(waitFor([&] { return relay.Taken(lane, host).size() >= 41; }));
  std::this_thread::sleep_for(50ms);
  auto sends = relay.Requests("send");
  ASSERT_EQ(sends.size(), 3u);
  EXPECT_EQ(records(sends[1]), 32u);
  EXPECT_EQ(records(sends[2]), 8u);

  // The viewer gets the agent's datagrams byte for byte, and only the video key opens them.
  auto v = endpoint(viewer);
  std::vector<std::string> got;
  while (got.size() < 41) {
    auto b = v->ReceiveBatch(base::Context::Background());
    ASSERT_TRUE(b.ok()) << b.error().message();
    ASSERT_FALSE(b->empty());
    got.insert(got.end(), b->begin(), b->end());
  }
  EXPECT_EQ(got[0], agent.video(1));
  EXPECT_EQ(std::vector<std::string>(got.begin() + 1, got.end()), forty);
  auto opened = agent::openPacket(*agent.videoAead, agent.session, got[5]);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened->seq, 6u);
  EXPECT_FALSE(agent::openPacket(*agent.helloAead, agent.session, got[5]).ok());
  parent->Cancel();
  EXPECT_TRUE(base::Is(finish(), base::kErrCanceled));
}

TEST_F(ForwardTest, ABadDatagramFromTheAgentStopsTheForwarding) {
  std::string other = agent.video(1);
  other[5] ^= 1;  // another session's identifier
  std::string seq0 = agent.video(1), seqMax = agent.video(1);
  std::memset(seq0.data() + 12, 0, 4);
  std::memset(seqMax.data() + 12, 0xff, 4);
  struct Case {
    std::string name, datagram;
  } cases[] = {
      {"a HELLO", agent.hello()},
      {"another session", other},
      {"sequence 0", seq0},
      {"sequence 0xFFFFFFFF", seqMax},
      {"1201 bytes", agent.video(1, 1201 - agent::kDatagramOverhead)},
      {"32 bytes", std::string(agent.video(1)).substr(0, 32)},
      {"another magic", "TWU2" + agent.video(1).substr(4)},
      {"sound the viewer did not ask for", agent.video(1, 100, agent::kKindAudio)},
  };
  for (const auto& c : cases) {
    start();
    relay.Push(lane, viewer, {agent.hello()});
    base::UdpAddr forwarder;
    ASSERT_TRUE(agent.recv(&forwarder).has_value()) << c.name;
    ASSERT_FALSE(agent.sock->SendTo(c.datagram, forwarder));
    EXPECT_EQ(finish().message(), "invalid local Stream video datagram") << c.name;
  }
  EXPECT_TRUE(relay.Requests("send").empty());
  EXPECT_EQ(agent.video(1, 1200 - agent::kDatagramOverhead).size(), 1200u) << "the largest that passes";
}

TEST_F(ForwardTest, SoundPassesSealedBesideTheVideoWhenTheViewerAskedForIt) {
  start({}, true);
  relay.Push(lane, viewer, {agent.hello()});
  base::UdpAddr forwarder;
  ASSERT_TRUE(agent.recv(&forwarder).has_value());
  const std::vector<std::string> sent = {agent.video(1), agent.video(2, 160, agent::kKindAudio), agent.video(3)};
  for (const auto& d : sent) ASSERT_FALSE(agent.sock->SendTo(d, forwarder));
  auto v = endpoint(viewer);
  std::vector<std::string> got;
  while (got.size() < sent.size()) {
    auto b = v->ReceiveBatch(base::Context::Background());
    ASSERT_TRUE(b.ok()) << b.error().message();
    ASSERT_FALSE(b->empty());
    got.insert(got.end(), b->begin(), b->end());
  }
  EXPECT_EQ(got, sent);
  // Another kind still ends it.
  ASSERT_FALSE(agent.sock->SendTo(agent.video(4, 100, 4), forwarder));
  EXPECT_EQ(finish().message(), "invalid local Stream video datagram");
}

TEST_F(ForwardTest, BusyRelayIsRetriedEvery50msForTwoSeconds) {
  start();
  relay.Push(lane, viewer, {agent.hello()});
  base::UdpAddr forwarder;
  ASSERT_TRUE(agent.recv(&forwarder).has_value());
  relay.Inject("send", std::vector<int>(100, 503));
  auto closed = Clock::now();
  ASSERT_FALSE(agent.sock->SendTo(agent.video(1), forwarder));
  EXPECT_EQ(finish(4s).message(), "packet relay HTTP status 503");
  auto sends = relay.Requests("send");
  ASSERT_GE(sends.size(), 25u);
  ASSERT_LE(sends.size(), 41u);
  for (size_t i = 1; i < sends.size(); ++i) {
    EXPECT_GE(sends[i].at - sends[i - 1].at, 50ms);
    EXPECT_EQ(sends[i].sequence, "1");
    EXPECT_EQ(sends[i].body, sends[0].body);
  }
  EXPECT_GE(sends.back().at - closed, 1900ms);
  EXPECT_LT(sends.back().at - closed, 2200ms);
}

TEST_F(ForwardTest, OtherStatusesEndAtOnceAndParentEndsEverything) {
  start();
  relay.Push(lane, viewer, {agent.hello()});
  base::UdpAddr forwarder;
  ASSERT_TRUE(agent.recv(&forwarder).has_value());
  relay.Inject("send", {404});
  ASSERT_FALSE(agent.sock->SendTo(agent.video(1), forwarder));
  EXPECT_EQ(finish().message(), "packet relay HTTP status 404");
  EXPECT_EQ(relay.Requests("send").size(), 1u);

  // Busy, then accepted: the batch arrives once.
  relay.ClearOverride("send");
  start();
  relay.Push(lane, viewer, {agent.hello()});
  ASSERT_TRUE(agent.recv(&forwarder).has_value());
  relay.Inject("send", {429, 503});
  ASSERT_FALSE(agent.sock->SendTo(agent.video(7), forwarder));
  ASSERT_TRUE(waitFor([&] { return relay.Taken(lane, host).size() == 1; }));

  // Cancelling parent: parent's error, after the socket closed and the tasks ended.
  auto start = Clock::now();
  parent->Cancel();
  EXPECT_TRUE(base::Is(finish(), base::kErrCanceled));
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_FALSE(connectedTo(agent.addr.port).has_value()) << "the socket is closed";
  EXPECT_EQ(relay.Taken(lane, host), std::vector<std::string>{agent.video(7)});
}

}  // namespace
}  // namespace tw::relay
