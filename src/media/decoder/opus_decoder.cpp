#include "media/decoder/opus_decoder.h"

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

std::string avText(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, buf, sizeof buf);
  return buf;
}

int16_t fromFloat(float f) {
  const float s = std::clamp(f, -1.0f, 1.0f) * 32767.0f;
  return static_cast<int16_t>(std::lrint(s));
}

}  // namespace

struct OpusDecoder::Impl {
  AVCodecContext* ctx = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  ~Impl() {
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&ctx);
  }
};

OpusDecoder::OpusDecoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
OpusDecoder::~OpusDecoder() = default;

base::Result<std::unique_ptr<OpusDecoder>> OpusDecoder::New() {
  av_log_set_level(AV_LOG_QUIET);  // damaged packets are reported through Decode, not on the terminal
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_OPUS);
  if (!codec) return base::Error(kErrOpusUnavailable);
  auto impl = std::make_unique<Impl>();
  impl->ctx = avcodec_alloc_context3(codec);
  impl->packet = av_packet_alloc();
  impl->frame = av_frame_alloc();
  if (!impl->ctx || !impl->packet || !impl->frame) return base::Error(kErrOpusUnavailable, "out of memory");
  // RTP carries no Opus header: the stream is what the session's sound is, 48 kHz stereo.
  impl->ctx->sample_rate = kAudioRate;
  av_channel_layout_default(&impl->ctx->ch_layout, kAudioChannels);
  if (int rc = avcodec_open2(impl->ctx, codec, nullptr); rc < 0) {
    return base::Error(kErrOpusUnavailable, std::string(kErrOpusUnavailable.text) + ": " + avText(rc));
  }
  return std::unique_ptr<OpusDecoder>(new OpusDecoder(std::move(impl)));
}

base::Result<std::vector<int16_t>> OpusDecoder::Decode(std::string_view data) {
  if (data.empty() || data.size() > kMaxOpusPacket) return base::Error(kErrInvalidOpus);
  AVPacket* pkt = impl_->packet;
  if (av_new_packet(pkt, static_cast<int>(data.size())) < 0) return base::Error(kErrInvalidOpus, "out of memory");
  std::memcpy(pkt->data, data.data(), data.size());
  int rc = avcodec_send_packet(impl_->ctx, pkt);
  av_packet_unref(pkt);
  if (rc < 0 && rc != AVERROR(EAGAIN)) {
    return base::Error(kErrInvalidOpus, std::string(kErrInvalidOpus.text) + ": " + avText(rc));
  }
  std::vector<int16_t> out;
  for (;;) {
    AVFrame* f = impl_->frame;
    rc = avcodec_receive_frame(impl_->ctx, f);
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) break;
    if (rc < 0) return base::Error(kErrInvalidOpus, std::string(kErrInvalidOpus.text) + ": " + avText(rc));
    const int n = f->nb_samples, ch = f->ch_layout.nb_channels;
    const auto fmt = static_cast<AVSampleFormat>(f->format);
    if (ch < 1 || n < 0) {
      av_frame_unref(f);
      continue;
    }
    if (fmt != AV_SAMPLE_FMT_FLTP && fmt != AV_SAMPLE_FMT_FLT && fmt != AV_SAMPLE_FMT_S16P && fmt != AV_SAMPLE_FMT_S16) {
      av_frame_unref(f);
      return base::Error(kErrInvalidOpus, "unsupported sample format");
    }
    // Mono is played on both sides; channels past the second are left out.
    auto sample = [&](int i, int c) -> int16_t {
      c = std::min(c, ch - 1);
      switch (fmt) {
        case AV_SAMPLE_FMT_FLTP: return fromFloat(reinterpret_cast<const float*>(f->extended_data[c])[i]);
        case AV_SAMPLE_FMT_FLT: return fromFloat(reinterpret_cast<const float*>(f->extended_data[0])[i * ch + c]);
        case AV_SAMPLE_FMT_S16P: return reinterpret_cast<const int16_t*>(f->extended_data[c])[i];
        case AV_SAMPLE_FMT_S16: return reinterpret_cast<const int16_t*>(f->extended_data[0])[i * ch + c];
        default: return 0;
      }
    };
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
