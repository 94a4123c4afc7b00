#include <gtest/gtest.h>

#include "agent/send_loop.h"

#include <mutex>
#include <thread>
#include <vector>

namespace tw::agent {
namespace {

using namespace std::chrono_literals;

TEST(TokenBucket, BurstAndRate) {
  auto t0 = base::Clock::now();
  struct Case {
    int64_t kib;
    double burst;
  } cases[] = {{1, 2400}, {2, 2400}, {3, 3072}, {256, 262144}, {8192, 262144}};
  for (auto c : cases) EXPECT_EQ(TokenBucket(c.kib, t0).burst(), c.burst) << c.kib;
  EXPECT_FALSE(TokenBucket(0, t0).enabled());

  // 1 KiB/s: the 2400-byte bucket lets two 1133-byte datagrams through, then the third waits ~1.1 s.
  TokenBucket b(1, t0);
  EXPECT_EQ(b.take(1133, t0), base::Clock::duration::zero());
  EXPECT_EQ(b.take(1133, t0), base::Clock::duration::zero());
  auto wait = b.take(1133, t0);
  EXPECT_NEAR(std::chrono::duration<double>(wait).count(), (1133.0 - 134.0) / 1024.0, 1e-3);
  EXPECT_NE(b.take(1133, t0 + wait / 2), base::Clock::duration::zero()) << "half the wait is not enough";
  EXPECT_EQ(b.take(1133, t0 + wait), base::Clock::duration::zero());
  // Idle time never fills the bucket past its burst.
  b.take(0, t0 + 1h);
  EXPECT_EQ(b.tokens(), 2400);
}

TEST(AcceptableRTP, SizesVersionAndPayloadType) {
  auto rtp = [](size_t n, uint8_t b0 = 0x80, uint8_t b1 = 96) {
    std::string p(n, '\0');
    if (n > 0) p[0] = static_cast<char>(b0);
    if (n > 1) p[1] = static_cast<char>(b1);
    return p;
  };
  struct Case {
    std::string pkt;
    bool ice, want;
    const char* name;
  } cases[] = {
      {rtp(1168), false, true, "1168 on UDP"},
      {rtp(1168), true, false, "1168 on ICE"},
      {rtp(1167), true, true, "1167 on ICE"},
      {rtp(1467), false, true, "largest on UDP"},
      {rtp(1468), false, false, "too large"},
      {rtp(11), false, false, "11 bytes"},
      {rtp(12), false, true, "header only"},
      {rtp(100, 0x80, 97), false, false, "payload type 97"},
      {rtp(100, 0x80, 224), false, true, "marker + 96"},
      {rtp(100, 0x40), false, false, "version 1"},
      {rtp(100, 0xC0), false, false, "version 3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(acceptableRTP(c.pkt, c.ice), c.want) << c.name;
    // Video goes out as kind 2 whether or not the session carries sound.
    EXPECT_EQ(packetKind(c.pkt, c.ice, true), c.want ? kKindVideo : 0) << c.name;
  }
}

TEST(PacketKind, SoundOnlyWhenTheSessionCarriesIt) {
  auto rtp = [](size_t n, uint8_t b1, uint8_t b0 = 0x80) {
    std::string p(n, '\0');
    p[0] = static_cast<char>(b0);
    p[1] = static_cast<char>(b1);
    return p;
  };
  struct Case {
    std::string pkt;
    bool ice, audio;
    uint8_t want;
    const char* name;
  } cases[] = {
      {rtp(172, 111), false, true, kKindAudio, "Opus"},
      {rtp(172, 111 | 0x80), false, true, kKindAudio, "Opus with the marker"},
      {rtp(172, 111), false, false, 0, "Opus in a session without sound"},
      {rtp(172, 110), false, true, 0, "payload type 110"},
      {rtp(172, 111, 0x40), false, true, 0, "version 1"},
      {rtp(1168, 111), true, true, 0, "1168 on ICE"},
      {rtp(11, 111), false, true, 0, "11 bytes"},
      {rtp(172, 96), false, true, kKindVideo, "video beside it"},
  };
  for (const auto& c : cases) EXPECT_EQ(packetKind(c.pkt, c.ice, c.audio), c.want) << c.name;
}

// The loop against a real encoder socket, a running stand-in for FFmpeg and a recording sender.
class SendLoopTest : public ::testing::Test {
 protected:
  struct NullWriter : base::Writer {
    base::Error Write(std::string_view) override { return {}; }
  };

  void SetUp() override {
    auto e = base::UdpSocket::Bind("127.0.0.1", 0);
    auto f = base::UdpSocket::Bind("127.0.0.1", 0);
    ASSERT_TRUE(e.ok() && f.ok());
    enc = std::move(*e);
    feeder = std::move(*f);
    ASSERT_FALSE(feeder->Connect(base::UdpAddr{0x7F000001, enc->LocalPort()}));
    auto a = aead(std::string(32, 'k'));
    ASSERT_TRUE(a.ok());
    video.emplace(std::move(*a));
    Encoder::Command cmd;
    cmd.path = "/usr/bin/sleep";
    cmd.args = {"120"};
    ASSERT_FALSE(encoder.start(ctx, std::move(cmd), out));
  }
  void TearDown() override { ctx->Cancel(); }

  static std::string rtp(size_t n, uint8_t pt = 96, char fill = 'p') {
    std::string p(n, fill);
    p[0] = static_cast<char>(0x80);
    p[1] = static_cast<char>(pt);
    return p;
  }
  // Queued before the loop starts, so the loop finds them as bursts of its own size.
  void feed(const std::vector<std::string>& packets) {
    for (const auto& p : packets) ASSERT_FALSE(feeder->Send(p));
  }

  // Runs the loop until it ends; the sender records every burst and, with `fail` set, answers the
  // datagram of that overall index with an error. Once `stopAfter` datagrams went, it cancels the session.
  base::Error run(uint32_t firstSeq = 1, int64_t kib = 0, size_t stopAfter = SIZE_MAX,
                  std::optional<size_t> fail = std::nullopt, Encoder* audio = nullptr) {
    SendLoop loop{ctx,
                  *enc,
                  encoder,
                  readerErr,
                  controlErr,
                  activity,
                  *video,
                  sid,
                  kib,
                  false,
                  [&](std::span<const std::string_view> burst) {
                    std::lock_guard lk(mu);
                    bursts.push_back(burst.size());
                    base::BatchSent r;
                    for (; r.sent < burst.size(); ++r.sent) {
                      if (fail && sent.size() == *fail) {
                        r.err = base::Error("no route");
                        return r;
                      }
                      sent.emplace_back(burst[r.sent]);
                      if (sent.size() == stopAfter) ctx->Cancel();
                    }
                    return r;
                  },
                  firstSeq,
                  audio};
    return loop.run();
  }

  void interleaveSound(bool withSound);

  // The sequence and payload of every recorded datagram.
  std::vector<Opened> opened() {
    std::vector<Opened> out;
    for (const auto& d : sent) {
      auto o = openPacket(*video, sid, d);
      EXPECT_TRUE(o.ok());
      if (o.ok()) out.push_back(std::move(*o));
    }
    return out;
  }

  base::Ctx ctx = base::WithCancel(base::Context::Background());
  NullWriter sink;
  Output out{sink};
  std::unique_ptr<base::UdpSocket> enc, feeder;
  Encoder encoder;
  base::Chan<base::Error> readerErr{1}, controlErr{1};
  Activity activity;
  std::optional<Aead> video;
  std::string sid = "sessid01";
  std::mutex mu;
  std::vector<std::string> sent;
  std::vector<size_t> bursts;
};

TEST_F(SendLoopTest, SequenceRunsOnAcrossBurstsAndSkipsDroppedPackets) {
  // 70 packets, two of them dropped: 68 datagrams, numbered 1..68 without a gap, in three bursts.
  std::vector<std::string> packets, want;
  for (int i = 0; i < 70; ++i) {
    std::string p = rtp(200, 96, static_cast<char>('A' + i % 26));
    if (i == 10) p = rtp(200, 97);
    if (i == 40) p = p.substr(0, 11);
    if (i != 10 && i != 40) want.push_back(p);
    packets.push_back(p);
  }
  feed(packets);
  EXPECT_FALSE(run(1, 0, want.size()));
  auto got = opened();
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].seq, i + 1);
    EXPECT_EQ(got[i].kind, kKindVideo);
    EXPECT_EQ(got[i].payload, want[i]) << i;
    EXPECT_EQ(sent[i].size(), want[i].size() + kDatagramOverhead);
  }
  ASSERT_EQ(bursts.size(), 3u);
  for (size_t b : bursts) EXPECT_LE(b, kBurstSlots);
}

// Video and Opus packets interleaved as the two FFmpeg processes send them: one run of numbers over both,
// each packet as its own kind. Without a sound encoder the Opus packets are not sent at all.
void SendLoopTest::interleaveSound(bool withSound) {
  Encoder sound;
  if (withSound) {
    Encoder::Command cmd;
    cmd.path = "/usr/bin/sleep";
    cmd.args = {"120"};
    ASSERT_FALSE(sound.start(ctx, std::move(cmd), out));
  }
  std::vector<std::pair<uint8_t, std::string>> want;
  std::vector<std::string> packets;
  for (int i = 0; i < 12; ++i) {
    const bool opus = i % 3 == 1;
    std::string p = rtp(opus ? 160 : 400, opus ? 111 : 96, static_cast<char>('a' + i));
    packets.push_back(p);
    if (!opus || withSound) want.emplace_back(opus ? kKindAudio : kKindVideo, p);
  }
  feed(packets);
  EXPECT_FALSE(run(1, 0, want.size(), std::nullopt, withSound ? &sound : nullptr));
  auto got = opened();
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].seq, i + 1);
    EXPECT_EQ(got[i].kind, want[i].first) << i;
    EXPECT_EQ(got[i].payload, want[i].second) << i;
  }
}

TEST_F(SendLoopTest, SoundTakesItsNumbersFromTheVideoCounter) { interleaveSound(true); }
TEST_F(SendLoopTest, OpusPacketsOfASessionWithoutSoundAreNotSent) { interleaveSound(false); }

TEST_F(SendLoopTest, PacingSendsWhatTheBucketAllowsBeforeWaiting) {
  // 1 KiB/s: the 2400-byte bucket takes two 1033-byte datagrams; the third of the same burst waits, and the
  // first two leave before that wait.
  feed({rtp(1000), rtp(1000), rtp(1000)});
  EXPECT_FALSE(run(1, 1, 3));
  EXPECT_EQ(bursts, (std::vector<size_t>{2, 1}));
  auto got = opened();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].seq, 3u);
}

TEST_F(SendLoopTest, ErrorsMidBurst) {
  struct Case {
    const char* name;
    uint32_t firstSeq;
    std::optional<size_t> fail;
    size_t wantSent;
    const base::Kind* want;
  } cases[] = {
      // The third datagram fails: the burst stops there and the session ends.
      {"send fails", 1, 2, 2, &kErrSendFailed},
      // The space runs out in the burst: what was sealed before goes out, nothing carries 0xFFFFFFFF.
      {"nonce exhausted", 0xFFFFFFFDu, std::nullopt, 2, &kErrNonceExhausted},
  };
  for (const auto& c : cases) {
    sent.clear();
    bursts.clear();
    feed({rtp(300), rtp(300), rtp(300), rtp(300), rtp(300)});
    base::Error err = run(c.firstSeq, 0, SIZE_MAX, c.fail);
    EXPECT_TRUE(base::Is(err, *c.want)) << c.name << ": " << err.message();
    auto got = opened();
    ASSERT_EQ(got.size(), c.wantSent) << c.name;
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].seq, c.firstSeq + i) << c.name;
    // What is left of the burst does not go to the next case.
    base::DatagramSlot slots[8];
    char buf[8][1600];
    for (int i = 0; i < 8; ++i) slots[i] = {buf[i], sizeof buf[i]};
    enc->SetReadDeadline(base::Clock::now() + 20ms);
    while (enc->RecvBatch(slots).ok()) {
    }
  }
}

TEST_F(SendLoopTest, AFailedSendAfterCancellationEndsWithoutError) {
  feed({rtp(300), rtp(300)});
  SendLoop loop{ctx,
                *enc,
                encoder,
                readerErr,
                controlErr,
                activity,
                *video,
                sid,
                0,
                false,
                [&](std::span<const std::string_view>) {
                  ctx->Cancel();
                  return base::BatchSent{0, base::Error(base::kErrClosed)};
                }};
  EXPECT_FALSE(loop.run());
}

TEST(SendSkippingRefused, LosesOnlyTheRefusedDatagrams) {
  // The batch stand-in refuses the datagrams named in `refuse` (as the kernel reports a pending
  // unreachable), and fails for good at `failAt`.
  struct Case {
    const char* name;
    std::vector<size_t> refuse;
    std::optional<size_t> failAt;
    std::vector<std::string> wantOut;
    size_t wantSent;
    bool wantErr;
  } cases[] = {
      {"none refused", {}, std::nullopt, {"a", "b", "c", "d"}, 4, false},
      {"one mid-burst", {1}, std::nullopt, {"a", "c", "d"}, 4, false},
      {"first and last", {0, 3}, std::nullopt, {"b", "c"}, 4, false},
      {"other error mid-burst", {}, 2, {"a", "b"}, 2, true},
  };
  for (const auto& c : cases) {
    std::vector<std::string> data = {"a", "b", "c", "d"};
    std::vector<std::string_view> views(data.begin(), data.end());
    std::vector<std::string> out;
    auto batch = [&](std::span<const std::string_view> rest) {
      base::BatchSent r;
      for (; r.sent < rest.size(); ++r.sent) {
        size_t index = static_cast<size_t>(&rest[r.sent] - views.data());
        if (std::find(c.refuse.begin(), c.refuse.end(), index) != c.refuse.end()) {
          r.err = base::Error(base::kErrConnRefused);
          return r;
        }
        if (c.failAt && index == *c.failAt) {
          r.err = base::Error("network is unreachable");
          return r;
        }
        out.emplace_back(rest[r.sent]);
      }
      return r;
    };
    auto r = sendSkippingRefused(views, batch);
    EXPECT_EQ(out, c.wantOut) << c.name;
    EXPECT_EQ(r.sent, c.wantSent) << c.name;
    EXPECT_EQ(static_cast<bool>(r.err), c.wantErr) << c.name;
  }
}

}  // namespace
}  // namespace tw::agent
