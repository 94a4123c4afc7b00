/*
 * Owns the libavcodec context, packet and frame a decoder works with, from allocation to release.
 * Allocate comes first, because the caller sets fields on the context before Open, and Send needs
 * the opened context. Send only feeds input; callers receive the output themselves through ctx and
 * frame.
 */
#include "media/decoder/av_codec.h"

#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
}

namespace tw::media {

std::string AvText(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, buf, sizeof buf);
  return buf;
}

// FFmpeg's free functions accept null pointers, so an Allocate that stopped halfway is cleaned up
// here too.
AvDecoder::~AvDecoder() {
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&ctx);
}

base::Error AvDecoder::Allocate(const AVCodec* codec, const base::Kind& unavailable) {
  av_log_set_level(AV_LOG_QUIET);
  if (!codec) return base::Error(unavailable);
  ctx = avcodec_alloc_context3(codec);
  packet = av_packet_alloc();
  frame = av_frame_alloc();
  if (!ctx || !packet || !frame) return base::Error(unavailable, "out of memory");
  return {};
}

base::Error AvDecoder::Open(const AVCodec* codec, const base::Kind& unavailable) {
  if (int rc = avcodec_open2(ctx, codec, nullptr); rc < 0) {
    return base::Error(unavailable, std::string(unavailable.text) + ": " + AvText(rc));
  }
  return {};
}

base::Error AvDecoder::Send(std::string_view data, const base::Kind& invalid) {
  if (av_new_packet(packet, static_cast<int>(data.size())) < 0) return base::Error(invalid, "out of memory");
  std::memcpy(packet->data, data.data(), data.size());
  int rc = avcodec_send_packet(ctx, packet);
  // The packet object is reused by the next Send, so its buffer is released whether or not the
  // decoder took it.
  av_packet_unref(packet);
  if (rc < 0 && rc != AVERROR(EAGAIN)) return base::Error(invalid, std::string(invalid.text) + ": " + AvText(rc));
  return {};
}

}  // namespace tw::media
