// The glass-to-glass benchmark's floor decoder: FFmpeg's H.264 decoder (libavcodec) fed one picture at a time.
// Reads Annex B from standard input in which every picture is followed by an access unit delimiter (what
// `tidewell-viewer --live` writes), decodes each picture as soon as its delimiter arrives, and writes for each
// decoded picture an 8-byte CLOCK_REALTIME time (nanoseconds, little endian) and the top-left WIDTH x HEIGHT
// of its luma plane. The FFmpeg command line holds one picture back before handing it out; this does not.
//
// Usage: floor_decoder WIDTH HEIGHT < stream.h264 > strips
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace {

const std::string_view kDelimiter("\0\0\0\1\x09\xf0", 6);

bool writeAll(const void* data, size_t n) {
  const auto* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = ::write(STDOUT_FILENO, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: floor_decoder WIDTH HEIGHT\n");
    return 2;
  }
  const int width = std::atoi(argv[1]), height = std::atoi(argv[2]);
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
  if (!ctx) return 1;
  ctx->thread_count = 1;  // frame threads would hold pictures back
  ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
  if (avcodec_open2(ctx, codec, nullptr) < 0) return 1;
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  std::string buf, strip(static_cast<size_t>(width) * height, '\0');
  char chunk[65536];

  auto drain = [&]() -> bool {
    while (avcodec_receive_frame(ctx, frame) == 0) {
      timespec ts{};
      ::clock_gettime(CLOCK_REALTIME, &ts);
      const uint64_t ns = static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
      if (frame->width < width || frame->height < height) continue;
      for (int y = 0; y < height; y++) {
        std::copy_n(frame->data[0] + static_cast<ptrdiff_t>(y) * frame->linesize[0], width,
                    strip.begin() + static_cast<ptrdiff_t>(y) * width);
      }
      if (!writeAll(&ns, sizeof ns) || !writeAll(strip.data(), strip.size())) return false;
    }
    return true;
  };

  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    size_t at;
    while ((at = buf.find(kDelimiter)) != std::string::npos) {
      if (at > 0) {
        if (av_new_packet(pkt, static_cast<int>(at)) < 0) return 1;
        std::copy_n(buf.data(), at, pkt->data);
        int sent = avcodec_send_packet(ctx, pkt);  // a broken picture is skipped; the next key frame mends it
        av_packet_unref(pkt);
        if (sent == 0 && !drain()) return 0;
      }
      buf.erase(0, at + kDelimiter.size());
    }
  }
  avcodec_send_packet(ctx, nullptr);
  drain();
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  return 0;
}
