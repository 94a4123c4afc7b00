/*
 * Decodes single Opus packets through libavcodec into interleaved stereo 16-bit samples. New sets
 * the rate and channel layout on the context before opening it. Decode checks the size, sends the
 * packet and then receives frames until none is left, converting whichever of four sample formats
 * arrives. The context carries state from packet to packet, so a stream's packets belong on one
 * decoder in order.
 */
#include "media/decoder/opus_decoder.h"

#include "media/decoder/av_codec.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
}

namespace tw::media {

namespace {

int16_t fromFloat(float f) {
  const float s = std::clamp(f, -1.0f, 1.0f) * 32767.0f;
  return static_cast<int16_t>(std::lrint(s));
}

}  // namespace

struct OpusDecoder::Impl : AvDecoder {};

OpusDecoder::OpusDecoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
OpusDecoder::~OpusDecoder() = default;

base::Result<std::unique_ptr<OpusDecoder>> OpusDecoder::New() {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_OPUS);
  auto impl = std::make_unique<Impl>();
  if (base::Error err = impl->Allocate(codec, kErrOpusUnavailable)) return err;
  // RTP carries no Opus header: the stream is what the session's sound is, 48 kHz stereo.
  impl->ctx->sample_rate = kAudioRate;
  av_channel_layout_default(&impl->ctx->ch_layout, kAudioChannels);
  if (base::Error err = impl->Open(codec, kErrOpusUnavailable)) return err;
  return std::unique_ptr<OpusDecoder>(new OpusDecoder(std::move(impl)));
}

base::Result<std::vector<int16_t>> OpusDecoder::Decode(std::string_view data) {
  if (data.empty() || data.size() > kMaxOpusPacket) return base::Error(kErrInvalidOpus);
  if (base::Error err = impl_->Send(data, kErrInvalidOpus)) return err;
  std::vector<int16_t> out;
  for (;;) {
    AVFrame* f = impl_->frame;
    int rc = avcodec_receive_frame(impl_->ctx, f);
    // Either code ends the packet normally: the decoder wants more input or has finished.
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) break;
    if (rc < 0) return base::Error(kErrInvalidOpus, std::string(kErrInvalidOpus.text) + ": " + AvText(rc));
    const int n = f->nb_samples, ch = f->ch_layout.nb_channels;
    const auto fmt = static_cast<AVSampleFormat>(f->format);
    // Without a channel, the ch - 1 in sample would become a negative index.
    if (ch < 1 || n < 0) {
      av_frame_unref(f);
      continue;
    }
    // Checking the format once per frame, before out grows, means the default branch in sample is
    // not reached.
    if (fmt != AV_SAMPLE_FMT_FLTP && fmt != AV_SAMPLE_FMT_FLT && fmt != AV_SAMPLE_FMT_S16P &&
        fmt != AV_SAMPLE_FMT_S16) {
      av_frame_unref(f);
      return base::Error(kErrInvalidOpus, "unsupported sample format");
    }
    // Mono is played on both sides; channels past the second are left out.
    auto sample = [&](int i, int c) -> int16_t {
      // For mono, ch - 1 is 0, so left and right both read channel 0.
      c = std::min(c, ch - 1);
      switch (fmt) {
        case AV_SAMPLE_FMT_FLTP:
          // Planar formats keep one buffer per channel, indexed by i alone. Packed ones interleave
          // the channels in buffer 0, so in stereo i = 3, c = 1 is element 3 * 2 + 1 = 7.
          return fromFloat(reinterpret_cast<const float*>(f->extended_data[c])[i]);
        case AV_SAMPLE_FMT_FLT:
          return fromFloat(reinterpret_cast<const float*>(f->extended_data[0])[i * ch + c]);
        case AV_SAMPLE_FMT_S16P:
          return reinterpret_cast<const int16_t*>(f->extended_data[c])[i];
        case AV_SAMPLE_FMT_S16:
          return reinterpret_cast<const int16_t*>(f->extended_data[0])[i * ch + c];
        default:
          return 0;
      }
    };
    // Marks where this frame's samples start, so several frames from one packet follow each other:
    // after a first frame of 960 samples, the second starts at 1920.
    const size_t at = out.size();
    out.resize(at + static_cast<size_t>(n) * kAudioChannels);
    for (int i = 0; i < n; ++i) {
      for (int c = 0; c < kAudioChannels; ++c) out[at + static_cast<size_t>(i) * kAudioChannels + c] = sample(i, c);
    }
    av_frame_unref(f);
  }
  return out;
}

}  // namespace tw::media
