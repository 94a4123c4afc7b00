// The viewer's sound decoder: the Opus payload of one RTP packet in, 48 kHz stereo signed 16-bit samples out
// (interleaved left, right), on FFmpeg's libavcodec.
//
//   auto dec = media::OpusDecoder::New();
//   auto pcm = (*dec)->Decode(opusPacket);   // 960 frames (1920 samples) for the agent's 20 ms packets
//
// Not thread-safe: one caller at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tw::media {

inline constexpr base::Kind kErrInvalidOpus{"invalid Opus packet"};
inline constexpr base::Kind kErrOpusUnavailable{"Opus decoder unavailable"};
inline constexpr int kAudioRate = 48000, kAudioChannels = 2;
// An Opus packet holds at most 120 ms; anything longer than this many bytes is no packet of ours.
inline constexpr size_t kMaxOpusPacket = 1500;

class OpusDecoder {
 public:
  static base::Result<std::unique_ptr<OpusDecoder>> New();
  ~OpusDecoder();
  OpusDecoder(const OpusDecoder&) = delete;
  OpusDecoder& operator=(const OpusDecoder&) = delete;

  // Decodes one packet (empty or over kMaxOpusPacket: kErrInvalidOpus before the decoder sees it; one the
  // decoder rejects: kErrInvalidOpus with libavcodec's reason, and the decoder stays usable).
  base::Result<std::vector<int16_t>> Decode(std::string_view packet);

 private:
  struct Impl;
  explicit OpusDecoder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tw::media
