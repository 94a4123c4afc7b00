#include <gtest/gtest.h>

#include "agent/send_loop.h"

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
  for (const auto& c : cases) EXPECT_EQ(acceptableRTP(c.pkt, c.ice), c.want) << c.name;
}

}  // namespace
}  // namespace tw::agent
