// The viewer's sound decoder against arbitrary audio datagram payloads, as the viewer takes them: a run of
// RTP packets (each led by a two-byte big-endian length), parsed, and the Opus payload of each decoded.
// Nothing crashes or reads out of bounds, and what comes out is whole stereo frames, at most 120 ms a packet
// (the longest Opus packet, and a few samples the decoder carries over).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "media/decoder/opus_decoder.h"
#include "media/rtp_h264.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto dec = tw::media::OpusDecoder::New();
  if (!dec.ok()) std::abort();
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  for (size_t at = 0; at + 2 <= in.size();) {
    size_t n = static_cast<size_t>(data[at]) << 8 | data[at + 1];
    at += 2;
    if (n > in.size() - at) n = in.size() - at;
    const std::string_view pkt = in.substr(at, n);
    at += n;
    tw::media::RtpHeader h;
    if (!tw::media::parseRtp(pkt, &h)) continue;
    auto pcm = (*dec)->Decode(h.payload);
    if (!pcm.ok()) continue;
    if (pcm->size() % tw::media::kAudioChannels != 0) std::abort();
    // 120 ms, and a few samples more that libavcodec's SILK resampler may hold over from the packet before.
    if (pcm->size() > size_t{tw::media::kAudioRate} * 125 / 1000 * tw::media::kAudioChannels) std::abort();
  }
  return 0;
}
