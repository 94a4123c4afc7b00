#include "control/message_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "control/dtls_pair.h"

namespace tw::control {
namespace {

using namespace std::chrono_literals;
using testing::FakeBroker;
using testing::UnixNow;

// Message channels on both ends of a real DTLS pair over loopback UDP, with loss rules at the datagram seam.
struct Channels {
  testing::ChannelPair control;
  base::Ctx ctx;
  std::shared_ptr<MessageChannel> host, viewer;
};

Channels Connect(testing::Fate host_sends = nullptr, testing::Fate viewer_sends = nullptr, int64_t lease_in = 600,
                 int64_t viewer_lease_in = 600) {
  Channels c;
  c.control = testing::ConnectedChannels(std::make_shared<FakeBroker>(), UnixNow() + lease_in, std::move(host_sends),
                                         std::move(viewer_sends), ControlChannelOptions{100ms, 2s, 2s},
                                         UnixNow() + viewer_lease_in);
  c.ctx = base::WithCancel(base::Context::Background());
  c.host = MessageChannel::NewMessageChannel(c.ctx, c.control.host);
  c.viewer = MessageChannel::NewMessageChannel(c.ctx, c.control.viewer);
  return c;
}

std::string Message(int i, size_t size) {
  std::string m = "{\"n\":" + std::to_string(i) + ",\"pad\":\"";
  m.resize(std::max(size, m.size() + 2), static_cast<char>('a' + i % 26));
  m.replace(m.size() - 2, 2, "\"}");
  return m;
}

base::Ctx Deadline(base::Clock::duration d) { return base::WithTimeout(base::Context::Background(), d); }

// Sends count messages each way, receiving on other threads, and checks that all arrive whole and in order.
void ExchangeBothWays(Channels& c, int count) {
  std::vector<std::string> want;
  for (int i = 0; i < count; i++) want.push_back(Message(i, i % 10 == 0 ? 20000 + i : 30 + i * 13 % 1500));
  auto receive_all = [&](MessageChannel* ch, std::vector<std::string>* got) {
    auto ctx = Deadline(60s);
    for (int i = 0; i < count; i++) {
      auto m = ch->Receive(ctx);
      if (!m.ok()) {
        ADD_FAILURE() << "message " << i << ": " << m.error().message();
        return;
      }
      got->push_back(std::move(*m));
    }
  };
  std::vector<std::string> at_host, at_viewer;
  std::thread rh(receive_all, c.host.get(), &at_host);
  std::thread rv(receive_all, c.viewer.get(), &at_viewer);
  // Keep within the engine's limits (32 messages, 256 KiB unacknowledged) by draining now and then, as the
  // supervisor's output relay would pace a viewer.
  for (int i = 0; i < count; i++) {
    ASSERT_FALSE(c.host->Send(want[i])) << c.host->Err().message();
    ASSERT_FALSE(c.viewer->Send(want[i])) << c.viewer->Err().message();
    if (i % 16 == 15) {
      ASSERT_FALSE(c.host->Drain(Deadline(30s)));
      ASSERT_FALSE(c.viewer->Drain(Deadline(30s)));
    }
  }
  ASSERT_FALSE(c.host->Drain(Deadline(30s))) << c.host->Err().message();
  ASSERT_FALSE(c.viewer->Drain(Deadline(30s))) << c.viewer->Err().message();
  rh.join();
  rv.join();
  EXPECT_EQ(at_host, want);
  EXPECT_EQ(at_viewer, want);
}

TEST(MessageChannel, DeliversInOrderOverDTLS) {
  Channels c = Connect();
  ExchangeBothWays(c, 60);
  EXPECT_FALSE(c.host->Err());
  EXPECT_FALSE(c.viewer->Err());
}

TEST(MessageChannel, DeliversEverythingThroughLossDuplicationAndReordering) {
  // 20 % loss, 5 % duplicates, 10 % held back and sent after the next datagram, both ways.
  Channels c = Connect(testing::RandomFate(0.2, 0.05, 0.1, 11), testing::RandomFate(0.2, 0.05, 0.1, 12));
  ExchangeBothWays(c, 48);
  EXPECT_FALSE(c.host->Err()) << c.host->Err().message();
  EXPECT_FALSE(c.viewer->Err()) << c.viewer->Err().message();
}

TEST(MessageChannel, OversizedSendStopsTheChannel) {
  Channels c = Connect();
  base::Error err = c.host->Send(std::string(70000, 'x'));
  EXPECT_TRUE(base::Is(err, kErrControlLimit)) << err.message();
  EXPECT_TRUE(c.host->Done().Fired());
  EXPECT_TRUE(base::Is(c.host->Err(), kErrControlLimit));
  // Later calls fail; after a stop either answer may come, since the control channel closed as well.
  base::Error later = c.host->Send("{}");
  EXPECT_TRUE(base::Is(later, kErrControlLimit) || base::Is(later, kErrAccountChannelClosed)) << later.message();
  EXPECT_TRUE(c.control.host->Done().Fired());
  EXPECT_TRUE(base::Is(c.host->Receive(Deadline(1s)).error(), kErrAccountChannelClosed));
}

TEST(MessageChannel, SlowReaderFailsTheChannel) {
  struct Case {
    const char* name;
    int count;
    size_t size;
    const base::Kind* want;
  };
  const Case cases[] = {
      {"33 messages waiting", 33, 10, &kErrDeliveryQueueFull},
      {"more than 256 KiB waiting", 5, 60000, &kErrDeliveryQueueLimit},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Channels c = Connect();
    // 32 (or 262,144 bytes) are fine: nobody reads at the viewer, and its channel holds them.
    for (int i = 0; i < k.count - 1; i++) ASSERT_FALSE(c.host->Send(Message(i, k.size)));
    ASSERT_FALSE(c.host->Drain(Deadline(10s))) << c.host->Err().message();
    EXPECT_FALSE(c.viewer->Done().Fired());
    ASSERT_FALSE(c.host->Send(Message(k.count, k.size)));
    ASSERT_TRUE(c.viewer->Done().WaitFor(5s));
    EXPECT_TRUE(base::Is(c.viewer->Err(), *k.want)) << c.viewer->Err().message();
  }
}

TEST(MessageChannel, DrainWaitsForTheAcknowledgement) {
  // Once armed, the viewer's next 4 datagrams (its acknowledgements) are lost.
  auto armed = std::make_shared<std::atomic<int>>(-1);
  Channels c = Connect(nullptr, [armed](uint64_t, std::string_view) {
    if (armed->load() < 0) return 1;
    return armed->fetch_add(1) < 4 ? 0 : 1;
  });
  armed->store(0);
  auto start = base::Clock::now();
  EXPECT_FALSE(c.host->Drain(Deadline(1s))) << "nothing outstanding";
  EXPECT_LT(base::Clock::now() - start, 20ms);

  ASSERT_FALSE(c.host->Send("{\"type\":\"ping\"}"));
  auto m = c.viewer->Receive(Deadline(5s));
  ASSERT_TRUE(m.ok()) << m.error().message();
  // Delivered, but the host has heard no acknowledgement yet: Drain is still waiting.
  EXPECT_TRUE(base::Is(c.host->Drain(Deadline(100ms)), base::kErrDeadlineExceeded));
  // The retransmissions draw repeated acknowledgements until one gets through.
  EXPECT_FALSE(c.host->Drain(Deadline(20s))) << c.host->Err().message();
  EXPECT_FALSE(c.host->Err());
}

TEST(MessageChannel, DrainGivesUpWithItsTokenWhenThePeerIsSilent) {
  // After the handshake nothing the viewer sends arrives.
  auto armed = std::make_shared<std::atomic<bool>>(false);
  Channels c = Connect(nullptr, [armed](uint64_t, std::string_view) { return armed->load() ? 0 : 1; });
  armed->store(true);
  ASSERT_FALSE(c.host->Send("{}"));
  EXPECT_TRUE(base::Is(c.host->Drain(Deadline(300ms)), base::kErrDeadlineExceeded));
  EXPECT_FALSE(c.host->Done().Fired());
}

TEST(MessageChannel, CloseIsFinalAndTellsThePeer) {
  Channels c = Connect();
  c.host->Close();
  c.host->Close();
  EXPECT_TRUE(c.host->Done().Fired());
  EXPECT_TRUE(base::Is(c.host->Err(), kErrStreamControlClosed));
  EXPECT_TRUE(c.control.host->Done().Fired());
  // The viewer's end learns through DTLS: its reads end and its channel stops.
  ASSERT_TRUE(c.viewer->Done().WaitFor(5s));
  base::Error e = c.viewer->Err();
  EXPECT_TRUE(base::Is(e, base::kErrEOF) || base::Is(e, kErrTransportClosed)) << e.message();
  // One close notice, from the end that closed.
  c.control.host.reset();
  c.host.reset();
  auto published = c.control.broker->published();
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].kind, "close");
}

TEST(MessageChannel, LostLeaseStopsTheChannel) {
  // The host's lease ends within a second and every renewal fails; the viewer's lasts.
  Channels c = Connect(nullptr, nullptr, 1);
  auto pending = std::async(std::launch::async, [&] { return c.host->Receive(Deadline(10s)); });
  ASSERT_TRUE(c.host->Done().WaitFor(5s));
  EXPECT_TRUE(base::Is(c.control.host->Err(), kErrAuthorizationExpired)) << c.control.host->Err().message();
  EXPECT_TRUE(base::Is(c.host->Err(), kErrTransportClosed)) << c.host->Err().message();
  auto r = pending.get();
  EXPECT_TRUE(base::Is(r.error(), kErrAccountChannelClosed)) << r.error().message();
}

TEST(MessageChannel, TokenEndStopsTheChannel) {
  Channels c = Connect();
  c.ctx->Cancel();
  ASSERT_TRUE(c.host->Done().WaitFor(2s));
  EXPECT_TRUE(base::Is(c.host->Err(), base::kErrCanceled)) << c.host->Err().message();
}

TEST(MessageChannel, HostileFrameStopsTheChannel) {
  Channels c = Connect();
  // The viewer's control channel, used raw: a datagram that is no TWC1 frame.
  ASSERT_FALSE(c.control.viewer->Send("TWC1 but not really"));
  ASSERT_TRUE(c.host->Done().WaitFor(2s));
  EXPECT_TRUE(base::Is(c.host->Err(), kErrInvalidControlFrame)) << c.host->Err().message();
}

TEST(MessageChannel, ReceiveEndsWithItsToken) {
  Channels c = Connect();
  EXPECT_TRUE(base::Is(c.host->Receive(Deadline(50ms)).error(), base::kErrDeadlineExceeded));
  EXPECT_FALSE(c.host->Done().Fired());
}

}  // namespace
}  // namespace tw::control
