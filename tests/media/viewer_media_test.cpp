// The viewer's first-key-picture time: set at the RTP marker that closes the first access unit holding an
// IDR slice received whole, and at no other packet.
#include "media/viewer_media.h"

#include <gtest/gtest.h>

#include <deque>

#include "base/base64.h"

namespace tw::media {
namespace {

using namespace std::chrono_literals;

const std::string kSession = "SESSION8";
const std::string kVideoKey(32, 'v');
const std::string kHelloKey(32, 'h');

// One RTP packet of the stream: its number (RTP and datagram alike), marker, and H.264 payload.
struct Packet {
  uint16_t seq;
  bool marker;
  std::string payload;
};

std::string rtp(const Packet& p) {
  std::string h(12, '\0');
  h[0] = static_cast<char>(0x80);
  h[1] = static_cast<char>((p.marker ? 0x80 : 0) | 96);
  h[2] = static_cast<char>(p.seq >> 8);
  h[3] = static_cast<char>(p.seq & 0xFF);
  h[11] = 1;  // ssrc
  return h + p.payload;
}

const std::string kIdr = "\x65\x88\x84";      // one IDR slice
const std::string kSlice = "\x41\x9a\x02";    // one non-IDR slice
const std::string kSps = "\x67\x42\x00\x1f";  // parameter sets
const std::string kPps = "\x68\xce\x3c\x80";
const std::string kFuStart = "\x7c\x85\xaa";  // FU-A of an IDR slice: start, middle, end
const std::string kFuMiddle = "\x7c\x05\xbb";
const std::string kFuEnd = "\x7c\x45\xcc";

struct Case {
  const char* name;
  std::vector<Packet> packets;  // in arrival order; a missing number is a lost datagram
  int firstAt;                  // index of the packet after which the time is set; -1: never
};

class ViewerMediaFirstKey : public ::testing::TestWithParam<Case> {};

TEST_P(ViewerMediaFirstKey, IsTakenAtTheMarkerOfTheFirstWholeKeyPicture) {
  const Case& c = GetParam();
  std::deque<std::string> wire;
  auto video = agent::aead(kVideoKey);
  ASSERT_TRUE(video.ok());
  nlohmann::json resp = {{"session", base::Base64StdEncode(kSession)},
                         {"helloKey", base::Base64StdEncode(kHelloKey)},
                         {"videoKey", base::Base64StdEncode(kVideoKey)}};
  auto v = ViewerMedia::Over(resp, {[](std::string_view) { return base::Error(); },
                                    [&](base::TimePoint) -> base::Result<std::string> {
                                      if (wire.empty()) return base::kErrTimeout;
                                      std::string d = wire.front();
                                      wire.pop_front();
                                      return d;
                                    }});
  ASSERT_TRUE(v.ok()) << v.error().message();
  for (size_t i = 0; i < c.packets.size(); ++i) {
    wire.push_back(agent::seal(*video, kSession, c.packets[i].seq, agent::kKindVideo, rtp(c.packets[i])));
    auto before = base::Clock::now();
    (*v)->Receive((*v)->received() + 1, 1s);
    auto at = (*v)->firstKeyFrameAt();
    if (c.firstAt >= 0 && static_cast<int>(i) >= c.firstAt) {
      ASSERT_TRUE(at.has_value()) << "packet " << i;
      if (static_cast<int>(i) == c.firstAt) {
        EXPECT_GE(*at, before) << "packet " << i;
      }
      EXPECT_LE(*at, base::Clock::now());
    } else {
      EXPECT_FALSE(at.has_value()) << "packet " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ViewerMediaFirstKey,
    ::testing::Values(
        Case{"SingleIdr", {{1, true, kIdr}}, 0},
        Case{"ParameterSetsThenIdr", {{1, false, kSps}, {2, false, kPps}, {3, true, kIdr}}, 2},
        Case{"PredictedPictureFirst", {{1, true, kSlice}, {2, true, kSlice}, {3, true, kIdr}}, 2},
        Case{"FragmentedIdr", {{1, false, kFuStart}, {2, false, kFuMiddle}, {3, true, kFuEnd}}, 2},
        // The middle fragment is lost: that picture is not whole; the next key picture counts.
        Case{"LostFragment",
             {{1, false, kFuStart}, {3, true, kFuEnd}, {4, true, kSlice}, {5, false, kFuStart}, {6, true, kFuEnd}},
             4},
        // A lost whole packet (a second slice of the picture) spoils it though the IDR slice arrived.
        Case{"LostSlice", {{1, false, kIdr}, {3, true, kIdr}, {4, true, kIdr}}, 2},
        Case{"NoKeyPicture", {{1, true, kSlice}, {2, true, kSlice}}, -1},
        Case{"IdrWithoutMarkerYet", {{1, false, kSps}, {2, false, kIdr}}, -1}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tw::media
