// The viewer's decoder on streams made by the real ffmpeg binary (libx264 with the agent's profile), and on
// damaged input.
#include "media/decoder/h264_decoder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>

#include "support/agent_process.h"
#include "support/media_viewer.h"

namespace tw::media {
namespace {

// count pictures of w x h, the left half one colour and the right half another, as Annex B.
std::string encode(const test::TempDir& dir, int w, int h, int count, const std::string& left,
                   const std::string& right) {
  const std::string file = dir.path() + "/" + std::to_string(w) + "x" + std::to_string(h) + ".h264";
  const std::string cmd = "ffmpeg -v error -y -f lavfi -i color=c=" + left + ":s=" + std::to_string(w / 2) + "x" +
                          std::to_string(h) + ":r=30 -f lavfi -i color=c=" + right + ":s=" + std::to_string(w / 2) +
                          "x" + std::to_string(h) + ":r=30 -filter_complex hstack -frames:v " + std::to_string(count) +
                          " -c:v libx264 -profile:v baseline -pix_fmt yuv420p -g 10 -bf 0 -f h264 " + file + " 2>&1";
  auto out = test::RunCapture(cmd);
  EXPECT_TRUE(out.ok() && out->empty()) << (out.ok() ? *out : out.error().message());
  std::ifstream f(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

struct Decoded {
  std::vector<Picture> pictures;
  size_t refused = 0;
};

Decoded decodeAll(H264Decoder& dec, std::string_view stream) {
  Decoded d;
  for (std::string_view au : SplitAccessUnits(stream)) {
    auto pics = dec.Decode(au);
    if (!pics.ok()) {
      d.refused++;
      continue;
    }
    for (auto& p : *pics) d.pictures.push_back(std::move(p));
  }
  auto rest = dec.Flush();
  if (rest.ok()) {
    for (auto& p : *rest) d.pictures.push_back(std::move(p));
  }
  return d;
}

TEST(H264Decoder, DecodesEveryPictureAtItsSizeAndColour) {
  test::TempDir dir;
  struct Case {
    int w, h, count;
  } cases[] = {{320, 180, 25}, {640, 360, 7}, {1280, 720, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    const std::string stream = encode(dir, c.w, c.h, c.count, "0xE01010", "0x1010E0");
    ASSERT_FALSE(stream.empty());
    EXPECT_EQ(SplitAccessUnits(stream).size(), static_cast<size_t>(c.count));
    auto dec = H264Decoder::New();
    ASSERT_TRUE(dec.ok()) << dec.error().message();
    Decoded d = decodeAll(**dec, stream);
    EXPECT_EQ(d.refused, 0u);
    ASSERT_EQ(d.pictures.size(), static_cast<size_t>(c.count));
    EXPECT_EQ((*dec)->pictures(), static_cast<uint64_t>(c.count));
    for (const Picture& p : d.pictures) {
      EXPECT_EQ(p.width, c.w);
      EXPECT_EQ(p.height, c.h);
      EXPECT_EQ(p.y.size(), static_cast<size_t>(c.w * c.h));
      EXPECT_EQ(p.u.size(), static_cast<size_t>(c.w / 2 * c.h / 2));
    }
    const Picture& last = d.pictures.back();
    EXPECT_TRUE(test::NearColor(last.Rgb(c.w / 4, c.h / 2), 0xE01010)) << std::hex << last.Rgb(c.w / 4, c.h / 2);
    EXPECT_TRUE(test::NearColor(last.Rgb(3 * c.w / 4, c.h / 2), 0x1010E0))
        << std::hex << last.Rgb(3 * c.w / 4, c.h / 2);
  }
}

TEST(H264Decoder, RefusesGarbageAndStaysUsable) {
  test::TempDir dir;
  const std::string stream = encode(dir, 320, 180, 12, "0x10E010", "0x10E010");
  auto dec = H264Decoder::New();
  ASSERT_TRUE(dec.ok()) << dec.error().message();

  std::mt19937 rng(7);
  auto noise = [&](size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
  };
  // Refused before the decoder: no start code, the forbidden bit, empty, too long.
  std::string forbidden = std::string("\0\0\0\1", 4) + "\xE5" + noise(200);
  std::string tooLong = std::string("\0\0\1", 3) + "\x65" + std::string(kMaxAccessUnit, 'x');
  for (const std::string& bad : {std::string("\x41\x9a\x00\x00", 4) + noise(500), forbidden, std::string(), tooLong}) {
    auto r = (*dec)->Decode(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(base::Is(r.error(), kErrInvalidH264)) << r.error().message();
  }
  // Well-formed NAL headers over random payloads (slices before any parameter set, broken parameter sets):
  // refused or decoded to nothing, never a picture and never a crash.
  for (int i = 0; i < 200; i++) {
    std::string unit = std::string("\0\0\0\1", 4);
    unit += static_cast<char>(0x60 | (1 + i % 8));
    unit += noise(1 + rng() % 3000);
    auto r = (*dec)->Decode(unit);
    if (r.ok()) {
      EXPECT_TRUE(r->empty()) << "garbage unit " << i << " gave a picture";
    }
  }
  // The same decoder still decodes a real stream from its key frame on.
  Decoded d = decodeAll(**dec, stream);
  ASSERT_GE(d.pictures.size(), 11u);
  EXPECT_EQ(d.pictures.back().width, 320);
  EXPECT_TRUE(test::NearColor(d.pictures.back().Rgb(160, 90), 0x10E010));
}

TEST(H264Decoder, SplitsAccessUnitsAtPictureStarts) {
  const std::string sc("\0\0\0\1", 4), sc3("\0\0\1", 3);
  // SPS, PPS, IDR slice (first_mb 0), a second slice of the same picture, then a P picture in two slices.
  const std::string sps = sc + "\x67\x42", pps = sc + "\x68\xce", idr0 = sc + "\x65\x88\x01",
                    idr1 = sc3 + "\x65\x40\x02", p0 = sc + "\x41\x9a\x03", p1 = sc3 + "\x41\x40\x04";
  const std::string stream = sps + pps + idr0 + idr1 + p0 + p1;
  auto units = SplitAccessUnits(stream);
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(units[0], sps + pps + idr0 + idr1);
  EXPECT_EQ(units[1], p0 + p1);
  EXPECT_TRUE(SplitAccessUnits("no start code").empty());
}

}  // namespace
}  // namespace tw::media
