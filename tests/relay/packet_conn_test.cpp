#include "relay/packet_conn.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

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

// Waits (bounded) until the relay has seen n requests of op.
bool waitRequests(const RelayService& relay, const std::string& op, size_t n, base::Clock::duration limit = 5s) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (relay.Requests(op).size() >= n) return true;
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

size_t threads() {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n += e.is_directory();
  return n;
}

class PacketConnTest : public ::testing::Test {
 protected:
  PacketConnTest()
      : relay({.receive_wait = 300ms}),
        trust("SSL_CERT_FILE", relay.CAFile()),
        noDir("SSL_CERT_DIR", std::nullopt),
        lane(RandomToken()),
        host(RandomToken()),
        viewer(RandomToken()) {
    relay.AddLane(lane, host, viewer);
  }

  std::shared_ptr<Endpoint> endpoint(const std::string& token) {
    auto e = NewEndpoint(relay.Origin(), lane, token);
    EXPECT_TRUE(e.ok()) << e.error().message();
    return e.ok() ? *e : nullptr;
  }
  std::unique_ptr<BufferedPacketConn> buffered(const std::string& token) {
    auto c = NewBufferedPacketConn(endpoint(token));
    EXPECT_TRUE(c.ok()) << c.error().message();
    return c.ok() ? std::move(*c) : nullptr;
  }
  static std::string read(base::PacketConn& c, base::Error* err = nullptr, size_t cap = 1500) {
    std::string buf(cap, '\0');
    size_t n = 0;
    base::NetAddr from;
    base::Error e = c.ReadFrom(buf.data(), buf.size(), &n, &from);
    if (err) *err = e;
    if (!e) {
      EXPECT_EQ(from, PacketAddress());
    }
    buf.resize(n);
    return buf;
  }

  RelayService relay;
  ScopedEnv trust, noDir;
  std::string lane, host, viewer;
};

TEST_F(PacketConnTest, DatagramsCrossTheLaneBothWays) {
  EXPECT_TRUE(base::Is(NewPacketConn(nullptr).error(), kErrEndpointRequired));
  EXPECT_EQ(NewBufferedPacketConn(nullptr).error().message(), "explicit relay endpoint required");

  auto h = buffered(host);
  auto v = buffered(viewer);
  ASSERT_TRUE(h && v);
  EXPECT_EQ(h->LocalAddr(), PacketAddress());
  EXPECT_EQ(PacketAddress(), (base::NetAddr{"https-datagram", "authenticated-peer"}));
  for (int i = 0; i < 50; ++i) {
    auto w = h->WriteTo("to viewer " + std::to_string(i), PacketAddress());
    ASSERT_TRUE(w.ok()) << w.error().message();
  }
  ASSERT_TRUE(v->WriteTo("to host", PacketAddress()).ok());
  ASSERT_FALSE(v->SetReadDeadline(Clock::now() + 5s));
  for (int i = 0; i < 50; ++i) {
    base::Error err;
    EXPECT_EQ(read(*v, &err), "to viewer " + std::to_string(i));
    ASSERT_FALSE(err) << err.message();
  }
  ASSERT_FALSE(h->SetReadDeadline(Clock::now() + 5s));
  EXPECT_EQ(read(*h), "to host");
}

TEST_F(PacketConnTest, WritesToAnotherAddressOrOfTheWrongSizeAreRefused) {
  auto h = buffered(host);
  auto udp = h->WriteTo("x", base::NetAddr{"udp", "127.0.0.1:5000"});
  EXPECT_EQ(udp.error().message(), "packet destination is not the authenticated relay peer");
  EXPECT_EQ(h->WriteTo("x", base::NetAddr{"https-datagram", "other"}).error().message(),
            "packet destination is not the authenticated relay peer");
  EXPECT_EQ(h->WriteTo(std::string(1201, 'x'), PacketAddress()).error().message(), "invalid relay datagram size");
  EXPECT_EQ(h->WriteTo("", PacketAddress()).error().message(), "invalid relay datagram size");
  // Still usable.
  auto ok = h->WriteTo(std::string(1200, 'x'), PacketAddress());
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 1200u);
  ASSERT_TRUE(waitRequests(relay, "send", 1));
  EXPECT_EQ(relay.Taken(lane, host), std::vector<std::string>{std::string(1200, 'x')});
}

TEST_F(PacketConnTest, WritesAreGatheredIntoBatches) {
  auto h = buffered(host);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(h->WriteTo("a" + std::to_string(i), PacketAddress()).ok());
  ASSERT_TRUE(waitRequests(relay, "send", 1));
  std::this_thread::sleep_for(50ms);
  auto sends = relay.Requests("send");
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(records(sends[0]), 3u);

  std::vector<std::string> forty;
  for (int i = 0; i < 40; ++i) {
    forty.push_back("b" + std::to_string(i));
    ASSERT_TRUE(h->WriteTo(forty.back(), PacketAddress()).ok());
  }
  ASSERT_TRUE(waitRequests(relay, "send", 3));
  std::this_thread::sleep_for(50ms);
  sends = relay.Requests("send");
  ASSERT_EQ(sends.size(), 3u);
  EXPECT_EQ(records(sends[1]), 32u);
  EXPECT_EQ(records(sends[2]), 8u);
  EXPECT_EQ(sends[1].sequence, "4");
  EXPECT_EQ(sends[2].sequence, "36");
  auto taken = relay.Taken(lane, host);
  ASSERT_EQ(taken.size(), 43u);
  EXPECT_EQ(std::vector<std::string>(taken.begin() + 3, taken.end()), forty);
}

TEST_F(PacketConnTest, BusyRelayIsRetriedForTwoSecondsWithTheSameBatch) {
  auto h = buffered(host);
  relay.Inject("send", std::vector<int>(100, 503));
  auto start = Clock::now();
  ASSERT_TRUE(h->WriteTo("again", PacketAddress()).ok());
  base::Error err;
  read(*h, &err);  // ends when the connection fails
  EXPECT_EQ(err.message(), "packet relay HTTP status 503");
  auto sends = relay.Requests("send");
  // Attempts at about 0, 100, 300, 700, 1100, 1500 and 1900 ms; the next would fall after 2 s. A loaded
  // machine answers later, which can push the last attempt past 2 s, so only the back-off's lower bounds
  // and the 2 s window are checked, not exact timing.
  ASSERT_GE(sends.size(), 5u);
  ASSERT_LE(sends.size(), 7u);
  const int expected[] = {100, 200, 400, 400, 400, 400};
  for (size_t i = 1; i < sends.size(); ++i) {
    auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(sends[i].at - sends[i - 1].at).count();
    EXPECT_GE(gap, expected[i - 1]) << "attempt " << i;
    EXPECT_EQ(sends[i].sequence, "1");
    EXPECT_EQ(sends[i].body, sends[0].body);
  }
  EXPECT_LT(sends.back().at - sends.front().at, 2000ms);
  EXPECT_LT(Clock::now() - start, 4s);
  EXPECT_EQ(h->WriteTo("later", PacketAddress()).error().message(), "packet relay HTTP status 503");
}

TEST_F(PacketConnTest, BusyThenAcceptedArrivesOnce) {
  auto h = buffered(host);
  auto v = buffered(viewer);
  relay.Inject("send", {429, 503, 429});
  ASSERT_TRUE(h->WriteTo("once", PacketAddress()).ok());
  ASSERT_FALSE(v->SetReadDeadline(Clock::now() + 5s));
  EXPECT_EQ(read(*v), "once");
  EXPECT_EQ(relay.Taken(lane, host), std::vector<std::string>{"once"});
  EXPECT_EQ(relay.Requests("send").size(), 4u);
}

TEST_F(PacketConnTest, OtherFailuresFailTheConnectionAtOnce) {
  auto h = buffered(host);
  relay.Inject("send", {500});
  ASSERT_TRUE(h->WriteTo("x", PacketAddress()).ok());
  base::Error err;
  read(*h, &err);
  EXPECT_EQ(err.message(), "packet relay HTTP status 500");
  EXPECT_EQ(relay.Requests("send").size(), 1u);
  EXPECT_EQ(h->SetDeadline(std::nullopt).message(), "packet relay HTTP status 500");
  EXPECT_EQ(h->RenewAuthorization(base::Context::Background()).message(), "packet relay HTTP status 500");
  EXPECT_FALSE(h->Close());
}

TEST_F(PacketConnTest, AFullOutgoingQueueFailsTheConnection) {
  relay.Override("send", [](const RelayRequest&) { return RelayAnswer{204, {}, {}, {}, 10s}; });
  auto h = buffered(host);
  // One datagram in the stalled /send, then 64 waiting; the next has no room.
  ASSERT_TRUE(h->WriteTo("first", PacketAddress()).ok());
  ASSERT_TRUE(waitRequests(relay, "send", 1));
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(h->WriteTo("w", PacketAddress()).ok()) << i;
  auto full = h->WriteTo("w", PacketAddress());
  EXPECT_EQ(full.error().message(), "HTTPS control outgoing queue full");
  EXPECT_EQ(h->WriteTo("w", PacketAddress()).error().message(), "HTTPS control outgoing queue full");
  base::Error err;
  read(*h, &err);
  EXPECT_EQ(err.message(), "HTTPS control outgoing queue full");
  auto start = Clock::now();
  EXPECT_FALSE(h->Close());
  EXPECT_LT(Clock::now() - start, 2s) << "the stalled /send ends with the connection";
}

TEST_F(PacketConnTest, ShortBufferKeepsTheCountAndDropsTheRest) {
  auto h = buffered(host);
  relay.Push(lane, viewer, {std::string(100, 'a'), "next"});
  ASSERT_FALSE(h->SetReadDeadline(Clock::now() + 5s));
  std::string buf(8, '\0');
  size_t n = 0;
  base::NetAddr from;
  base::Error err = h->ReadFrom(buf.data(), buf.size(), &n, &from);
  EXPECT_TRUE(base::Is(err, base::kErrShortBuffer));
  EXPECT_EQ(n, 8u);
  EXPECT_EQ(buf, std::string(8, 'a'));
  EXPECT_EQ(read(*h), "next");
}

TEST_F(PacketConnTest, ReadDeadlines) {
  auto h = buffered(host);
  relay.Push(lane, viewer, {"kept"});
  ASSERT_TRUE(waitRequests(relay, "receive", 1));
  std::this_thread::sleep_for(50ms);
  // A deadline in the past: timed out at once, and the datagram is still there.
  ASSERT_FALSE(h->SetReadDeadline(Clock::now() - 1ms));
  base::Error err;
  read(*h, &err);
  EXPECT_TRUE(base::Is(err, base::kErrTimeout)) << err.message();
  ASSERT_FALSE(h->SetReadDeadline(std::nullopt));
  EXPECT_EQ(read(*h), "kept");

  // A read waiting under a far deadline sees a new, near one at once.
  ASSERT_FALSE(h->SetReadDeadline(Clock::now() + 30s));
  auto start = Clock::now();
  std::jthread mover([&] {
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(h->SetReadDeadline(Clock::now() + 50ms));
  });
  read(*h, &err);
  auto took = Clock::now() - start;
  EXPECT_TRUE(base::Is(err, base::kErrTimeout)) << err.message();
  EXPECT_GE(took, 140ms);
  EXPECT_LT(took, 1s);
  mover.join();

  // And moving it into the past ends the wait without a timer.
  ASSERT_FALSE(h->SetReadDeadline(std::nullopt));
  std::jthread past([&] {
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(h->SetDeadline(Clock::now() - 1s));
  });
  start = Clock::now();
  read(*h, &err);
  EXPECT_TRUE(base::Is(err, base::kErrTimeout));
  EXPECT_LT(Clock::now() - start, 1s);
}

TEST_F(PacketConnTest, ASlowReaderSlowsTheLane) {
  auto h = buffered(host);
  std::vector<std::string> sent;
  for (int i = 0; i < 100; ++i) sent.push_back("d" + std::to_string(i));
  relay.Push(lane, viewer, sent);
  // 32 queued and 32 more in hand: the third /receive waits for room.
  ASSERT_TRUE(waitRequests(relay, "receive", 2));
  std::this_thread::sleep_for(300ms);
  auto receives = relay.Requests("receive");
  ASSERT_EQ(receives.size(), 2u);
  EXPECT_EQ(receives[1].after, "32");
  ASSERT_FALSE(h->SetReadDeadline(Clock::now() + 5s));
  for (const auto& want : sent) ASSERT_EQ(read(*h), want);
}

TEST_F(PacketConnTest, CloseEndsEverythingWithoutClosingTheLane) {
  auto h = buffered(host);
  ASSERT_TRUE(waitRequests(relay, "receive", 1));
  std::jthread reader([&] {
    base::Error err;
    read(*h, &err);
    EXPECT_TRUE(base::Is(err, base::kErrClosed)) << err.message();
  });
  std::this_thread::sleep_for(50ms);
  auto start = Clock::now();
  EXPECT_FALSE(h->Close());
  EXPECT_LT(Clock::now() - start, 1s);
  reader.join();
  EXPECT_TRUE(base::Is(h->WriteTo("x", PacketAddress()).error(), base::kErrClosed));
  EXPECT_TRUE(base::Is(h->SetReadDeadline(std::nullopt), base::kErrClosed));
  EXPECT_TRUE(base::Is(h->SetWriteDeadline(std::nullopt), base::kErrClosed));
  EXPECT_TRUE(base::Is(h->RenewAuthorization(base::Context::Background()), base::kErrClosed));
  EXPECT_FALSE(h->Close());
  EXPECT_TRUE(relay.Requests("close").empty());
  EXPECT_TRUE(relay.LaneOpen(lane));
}

TEST_F(PacketConnTest, CloseLeavesNoThreadBehind) {
  // The relay's own workers stay; count once they are running.
  auto warm = buffered(host);
  ASSERT_TRUE(warm->WriteTo("x", PacketAddress()).ok());
  ASSERT_TRUE(waitRequests(relay, "send", 1));
  (void)warm->Close();
  std::this_thread::sleep_for(100ms);
  size_t before = threads();
  for (int i = 0; i < 5; ++i) {
    auto c = buffered(i % 2 ? host : viewer);
    ASSERT_TRUE(c->WriteTo("y", PacketAddress()).ok());
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(c->Close());
  }
  EXPECT_EQ(threads(), before);
}

TEST_F(PacketConnTest, AFailedReceiveOrRenewalFailsTheConnection) {
  auto h = buffered(host);
  EXPECT_FALSE(h->RenewAuthorization(base::Context::Background()));
  relay.Inject("renew", {410});
  EXPECT_EQ(h->RenewAuthorization(base::Context::Background()).message(), "packet relay HTTP status 410");
  EXPECT_EQ(h->WriteTo("x", PacketAddress()).error().message(), "packet relay HTTP status 410");

  auto v = buffered(viewer);
  relay.ExpireLane(lane);
  base::Error err;
  read(*v, &err);
  EXPECT_EQ(err.message(), "packet relay HTTP status 410");
}

TEST_F(PacketConnTest, UnbufferedWritesWaitForTheRelayAndHonourTheWriteDeadline) {
  auto c = NewPacketConn(endpoint(host));
  ASSERT_TRUE(c.ok());
  auto w = (*c)->WriteTo("direct", PacketAddress());
  ASSERT_TRUE(w.ok()) << w.error().message();
  EXPECT_EQ(relay.Taken(lane, host), std::vector<std::string>{"direct"});
  EXPECT_EQ((*c)->WriteTo("x", base::NetAddr{"udp", "127.0.0.1:1"}).error().message(),
            "packet destination is not the authenticated relay peer");

  ASSERT_FALSE((*c)->SetWriteDeadline(Clock::now() - 1ms));
  EXPECT_TRUE(base::Is((*c)->WriteTo("late", PacketAddress()).error(), base::kErrTimeout));
  // A stalled relay: the write deadline ends the request, and the failed write ends the connection.
  relay.Override("send", [](const RelayRequest&) { return RelayAnswer{204, {}, {}, {}, 10s}; });
  ASSERT_FALSE((*c)->SetWriteDeadline(Clock::now() + 30s));
  std::jthread mover([&] {
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE((*c)->SetWriteDeadline(Clock::now() + 100ms));
  });
  auto start = Clock::now();
  auto stalled = (*c)->WriteTo("stalled", PacketAddress());
  auto took = Clock::now() - start;
  EXPECT_TRUE(base::Is(stalled.error(), base::kErrTimeout)) << stalled.error().message();
  EXPECT_GE(took, 180ms);
  EXPECT_LT(took, 2s);
  mover.join();
  EXPECT_TRUE(base::Is((*c)->WriteTo("after", PacketAddress()).error(), base::kErrTimeout));
  EXPECT_FALSE((*c)->Close());
}

}  // namespace
}  // namespace tw::relay
