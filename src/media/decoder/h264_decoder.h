// The viewer's H.264 decoder: whole Annex B access units in, pictures out, on FFmpeg's libavcodec.
//
//   auto dec = media::H264Decoder::New();
//   auto pics = (*dec)->Decode(accessUnit);   // usually one picture, none while the first key frame is due
//
// Pictures come out as planar 4:2:0 (I420, planes tightly packed), converted with libswscale when the stream
// is in another layout. The decoder runs without frame threads, so a picture comes out with the access unit
// that completes it. Not thread-safe: one caller at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tw::media {

inline constexpr base::Kind kErrInvalidH264{"invalid H.264 access unit"};
inline constexpr base::Kind kErrDecoderUnavailable{"H.264 decoder unavailable"};

// Largest access unit taken; a 1280x720 key frame at the agent's rates is well under 1 MiB.
inline constexpr size_t kMaxAccessUnit = 8 << 20;

struct Picture {
  int width = 0;
  int height = 0;
  std::string y, u, v;  // width x height, then two (width+1)/2 x (height+1)/2 planes
  int chromaWidth() const { return (width + 1) / 2; }
  int chromaHeight() const { return (height + 1) / 2; }
  // 0xRRGGBB at (x, y), BT.709 limited range (what the agent's encoder writes).
  uint32_t Rgb(int x, int y) const;
};

class H264Decoder {
 public:
  static base::Result<std::unique_ptr<H264Decoder>> New();
  ~H264Decoder();
  H264Decoder(const H264Decoder&) = delete;
  H264Decoder& operator=(const H264Decoder&) = delete;

  // Decodes one access unit: bytes that start with a start code and hold NAL units whose forbidden bit is
  // clear, at most kMaxAccessUnit long; anything else is refused with kErrInvalidH264 before the decoder
  // sees it. A unit the decoder rejects also gives kErrInvalidH264 (with libavcodec's reason); the decoder
  // stays usable and mends itself at the next key frame.
  base::Result<std::vector<Picture>> Decode(std::string_view accessUnit);
  // The pictures still held by the decoder at the end of a stream.
  base::Result<std::vector<Picture>> Flush();

  uint64_t pictures() const { return pictures_; }

 private:
  struct Impl;
  explicit H264Decoder(std::unique_ptr<Impl> impl);
  base::Result<std::vector<Picture>> drain();

  std::unique_ptr<Impl> impl_;
  uint64_t pictures_ = 0;
};

// Splits an Annex B stream into access units (a new unit starts at each access unit delimiter, SPS, PPS or
// slice that begins a picture, first_mb_in_slice 0). For files and tests; the live path cuts units at the
// RTP marker instead.
std::vector<std::string_view> SplitAccessUnits(std::string_view annexB);

}  // namespace tw::media
