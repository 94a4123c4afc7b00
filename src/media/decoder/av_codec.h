// What the viewer's decoders share of libavcodec: a decoder's context, packet and frame, opened and freed
// together, and the step that hands it one packet of bytes. Internal to tw_decoder.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

extern "C" {
struct AVCodecContext;
struct AVPacket;
struct AVFrame;
struct AVCodec;
}

namespace tw::media {

// libavcodec's text for an error code.
std::string AvText(int code);

struct AvDecoder {
  AVCodecContext* ctx = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  AvDecoder() = default;
  ~AvDecoder();
  AvDecoder(const AvDecoder&) = delete;
  AvDecoder& operator=(const AvDecoder&) = delete;

  // Allocates the three for codec (quiet logging: damaged input is reported through the decoders' results);
  // an error of kind `unavailable` when that fails.
  base::Error Allocate(const AVCodec* codec, const base::Kind& unavailable);
  // Opens the context once the caller has set it up.
  base::Error Open(const AVCodec* codec, const base::Kind& unavailable);
  // Copies data into the packet and sends it; libavcodec's refusal comes back as `invalid` with its reason.
  base::Error Send(std::string_view data, const base::Kind& invalid);
};

}  // namespace tw::media
