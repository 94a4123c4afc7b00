/*
 * Checks how RTP payloads are turned back into an Annex B stream. Each table row feeds its packets
 * in order to a new depacketizer, then compares the result of the last push, the bytes gathered
 * and the count of lost fragments. Packets are built by hand, so a gap in the sequence numbers
 * stands for a loss.
 */
#include "media/rtp_h264.h"

#include <gtest/gtest.h>

#include <string>

namespace tw::media {
namespace {

// An RTP packet of payload type 96 with the given sequence number and payload.
std::string rtp(uint16_t seq, const std::string& payload) {
  // A braced list keeps the zero bytes, where a plain literal would end at the first.
  std::string p = {'\x80', '\x60', static_cast<char>(seq >> 8), static_cast<char>(seq & 0xff), 0, 0, 0, 1, 0, 0, 0, 2};
  return p + payload;
}

std::string annexB(const std::string& nal) { return std::string("\0\0\0\1", 4) + nal; }

TEST(H264Depacketizer, ReassemblesSingleAggregatedAndFragmentedUnits) {
  struct Case {
    const char* what;
    std::vector<std::string> packets;
    bool lastAccepted;
    std::string want;
    uint64_t lost;
  };
  const std::string idr = "\x65\x88\x84";
  // In the FU-A rows, 7c supplies the upper bits and 85 the start flag and type 5, which together
  // rebuild the header byte 65. A fragment may be accepted yet deliver nothing, when its start or
  // middle is absent.
  const Case cases[] = {
      {"single unit", {rtp(1, idr)}, true, annexB(idr), 0},
      {"STAP-A of two", {rtp(1, std::string("\x18\0\x02\x67\x42\0\x01\x68", 8))}, true,
       annexB("\x67\x42") + annexB("\x68"), 0},
      // The second unit's length runs past the packet: nothing of the aggregate is delivered.
      {"STAP-A truncated", {rtp(1, std::string("\x18\0\x02\x67\x42\0\x05\x68", 8))}, false, "", 0},
      {"FU-A start, middle, end", {rtp(1, "\x7c\x85\x88"), rtp(2, "\x7c\x05\x84"), rtp(3, "\x7c\x45\x21")}, true,
       annexB("\x65\x88\x84\x21"), 0},
      {"FU-A with the middle lost", {rtp(1, "\x7c\x85\x88"), rtp(3, "\x7c\x45\x21")}, true, "", 1},
      {"FU-A without its start", {rtp(2, "\x7c\x05\x84"), rtp(3, "\x7c\x45\x21")}, true, "", 0},
      {"not version 2", {std::string("\x40") + rtp(1, idr).substr(1)}, false, "", 0},
      {"unknown NAL type", {rtp(1, "\x1e\x00")}, false, "", 0},
  };
  for (const auto& c : cases) {
    H264Depacketizer d;
    bool accepted = false;
    for (const auto& p : c.packets) accepted = d.push(p);
    EXPECT_EQ(accepted, c.lastAccepted) << c.what;
    EXPECT_EQ(d.annexB(), c.want) << c.what;
    EXPECT_EQ(d.lostFragments(), c.lost) << c.what;
  }
}

}  // namespace
}  // namespace tw::media
