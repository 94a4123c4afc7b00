/*
 * Turns Annex B H.264 into tightly packed I420 pictures through libavcodec. Decode checks a unit's
 * framing, sends it and lets drain collect the finished pictures; Flush signals the end of the
 * stream and drains the same way. Both use the one context and frame held in Impl.
 * SplitAccessUnits needs no decoder: it uses the same NAL scan to cut a longer stream into units.
 */
#include "media/decoder/h264_decoder.h"

#include "media/decoder/av_codec.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

namespace tw::media {

namespace {

// Offsets of the NAL units (just after each start code) of an Annex B chunk, and where each ends.
struct Nal {
  size_t begin, end;
};
// For the bytes 00 00 00 01 65 AA 00 00 01 41 the result is [4,6) and [9,10). The last NAL runs to
// the end of the input, and its trailing zeros are kept.
std::vector<Nal> nalUnits(std::string_view s) {
  std::vector<Nal> out;
  auto startCode = [&](size_t from) { return s.find(std::string_view("\0\0\1", 3), from); };
  size_t at = startCode(0);
  while (at != std::string_view::npos) {
    size_t begin = at + 3, next = startCode(begin);
    size_t end = next == std::string_view::npos ? s.size() : next;
    // Zero bytes before the next start code belong to it (4-byte start codes, trailing zeros).
    while (next != std::string_view::npos && end > begin && s[end - 1] == '\0') end--;
    out.push_back({begin, end});
    at = next;
  }
  return out;
}

// Two or more zeros and then a 1 must open the data: 00 00 01 and 00 00 00 01 pass, 00 01 does
// not.
bool startsWithStartCode(std::string_view s) {
  size_t zeros = 0;
  while (zeros < s.size() && s[zeros] == '\0') zeros++;
  return zeros >= 2 && zeros < s.size() && s[zeros] == '\1';
}

}  // namespace

// Coordinates outside the picture take the nearest edge pixel, which needs a picture of at least
// 1x1 because std::clamp requires low <= high. Each chroma sample serves a 2x2 block of luma.
// White, Y 235 with U and V 128, gives 1.1644 * 219 = 255.004 in each channel, so 0xFFFFFF.
uint32_t Picture::Rgb(int x, int yy) const {
  x = std::clamp(x, 0, width - 1);
  yy = std::clamp(yy, 0, height - 1);
  const double Y = static_cast<unsigned char>(y[static_cast<size_t>(yy) * width + x]) - 16.0;
  const size_t c = static_cast<size_t>(yy / 2) * chromaWidth() + x / 2;
  const double U = static_cast<unsigned char>(u[c]) - 128.0, V = static_cast<unsigned char>(v[c]) - 128.0;
  // Adding 0.5 before the cast truncates rounds to the nearest value, and the clamp keeps each
  // channel within its 8 bits.
  auto clamp8 = [](double d) { return static_cast<uint32_t>(std::clamp(d + 0.5, 0.0, 255.0)); };
  const uint32_t r = clamp8(1.1644 * Y + 1.7927 * V);
  const uint32_t g = clamp8(1.1644 * Y - 0.2132 * U - 0.5329 * V);
  const uint32_t b = clamp8(1.1644 * Y + 2.1124 * U);
  return r << 16 | g << 8 | b;
}

// The scaler is created on first need in drain, so it may still be null here, which
// sws_freeContext accepts.
struct H264Decoder::Impl : AvDecoder {
  SwsContext* sws = nullptr;
  ~Impl() { sws_freeContext(sws); }
};

H264Decoder::H264Decoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
H264Decoder::~H264Decoder() = default;

base::Result<std::unique_ptr<H264Decoder>> H264Decoder::New() {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  auto impl = std::make_unique<Impl>();
  if (base::Error err = impl->Allocate(codec, kErrDecoderUnavailable)) return err;
  // Slice threads only: frame threads would hold each picture back by one unit per thread.
  impl->ctx->thread_type = FF_THREAD_SLICE;
  // Threading and flags have to be set between Allocate and Open, since avcodec_open2 sets the
  // decoder up from them.
  impl->ctx->thread_count = 2;
  impl->ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
  if (base::Error err = impl->Open(codec, kErrDecoderUnavailable)) return err;
  return std::unique_ptr<H264Decoder>(new H264Decoder(std::move(impl)));
}

base::Result<std::vector<Picture>> H264Decoder::Decode(std::string_view au) {
  if (au.empty() || au.size() > kMaxAccessUnit || !startsWithStartCode(au)) return base::Error(kErrInvalidH264);
  // The top bit of a NAL header must be 0: 0x65 passes, 0xE5 does not. One bad or empty NAL, such
  // as two start codes in a row, refuses the whole unit.
  for (const Nal& n : nalUnits(au)) {
    if (n.end <= n.begin || (static_cast<unsigned char>(au[n.begin]) & 0x80)) return base::Error(kErrInvalidH264);
  }
  if (base::Error err = impl_->Send(au, kErrInvalidH264)) return err;
  return drain();
}

base::Result<std::vector<Picture>> H264Decoder::Flush() {
  // A null packet switches libavcodec to draining; AVERROR_EOF means it was draining already,
  // which is no failure.
  int rc = avcodec_send_packet(impl_->ctx, nullptr);
  if (rc < 0 && rc != AVERROR_EOF) return base::Error(kErrInvalidH264, AvText(rc));
  return drain();
}

// Receives until libavcodec wants more input (EAGAIN) or has ended (EOF), so the result may hold
// no picture, one or several.
base::Result<std::vector<Picture>> H264Decoder::drain() {
  std::vector<Picture> out;
  for (;;) {
    AVFrame* f = impl_->frame;
    int rc = avcodec_receive_frame(impl_->ctx, f);
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) break;
    if (rc < 0) return base::Error(kErrInvalidH264, std::string(kErrInvalidH264.text) + ": " + AvText(rc));
    if (f->width <= 0 || f->height <= 0) {
      av_frame_unref(f);
      continue;
    }
    Picture p;
    p.width = f->width;
    p.height = f->height;
    p.y.resize(static_cast<size_t>(p.width) * p.height);
    // Chroma sizes round up: a 5x3 picture takes 15 luma bytes and 3 * 2 = 6 in each chroma plane.
    p.u.resize(static_cast<size_t>(p.chromaWidth()) * p.chromaHeight());
    p.v.resize(p.u.size());
    uint8_t* dst[4] = {reinterpret_cast<uint8_t*>(p.y.data()), reinterpret_cast<uint8_t*>(p.u.data()),
                       reinterpret_cast<uint8_t*>(p.v.data()), nullptr};
    int dstStride[4] = {p.width, p.chromaWidth(), p.chromaWidth(), 0};
    const auto fmt = static_cast<AVPixelFormat>(f->format);
    // Both formats already have the I420 plane layout, so only the row padding in linesize has to
    // go; a plain copy of whole planes would carry it along.
    if (fmt == AV_PIX_FMT_YUV420P || fmt == AV_PIX_FMT_YUVJ420P) {
      av_image_copy_plane(dst[0], dstStride[0], f->data[0], f->linesize[0], p.width, p.height);
      av_image_copy_plane(dst[1], dstStride[1], f->data[1], f->linesize[1], p.chromaWidth(), p.chromaHeight());
      av_image_copy_plane(dst[2], dstStride[2], f->data[2], f->linesize[2], p.chromaWidth(), p.chromaHeight());
    } else {
      // The cached context is reused while size and format stay the same. Otherwise the old one is
      // freed and another returned, so the result must replace impl_->sws.
      impl_->sws = sws_getCachedContext(impl_->sws, p.width, p.height, fmt, p.width, p.height, AV_PIX_FMT_YUV420P,
                                        SWS_BILINEAR, nullptr, nullptr, nullptr);
      if (!impl_->sws) {
        av_frame_unref(f);
        return base::Error(kErrInvalidH264, "unsupported picture format");
      }
      sws_scale(impl_->sws, f->data, f->linesize, 0, p.height, dst, dstStride);
    }
    av_frame_unref(f);
    pictures_++;
    out.push_back(std::move(p));
  }
  return out;
}

// A unit closes only once it holds a slice, which keeps parameter sets with the picture after
// them: SPS, PPS, IDR slice, P slice gives two units, cut before the P slice if it begins a
// picture. The views point into s and live no longer than its bytes.
std::vector<std::string_view> SplitAccessUnits(std::string_view s) {
  std::vector<std::string_view> out;
  size_t unitBegin = std::string_view::npos;
  bool haveSlice = false;
  for (const Nal& n : nalUnits(s)) {
    if (n.end <= n.begin) continue;
    const int type = static_cast<unsigned char>(s[n.begin]) & 0x1F;
    // Where this NAL's start code begins (3 or 4 bytes before it).
    size_t codeAt = n.begin - 3;
    if (codeAt > 0 && s[codeAt - 1] == '\0') codeAt--;
    const bool slice = type >= 1 && type <= 5;
    // first_mb_in_slice is Exp-Golomb coded, so 0 is a single 1 bit, the top bit after the NAL
    // header. Later slices of the same picture start with a 0 bit there and stay in the current
    // unit.
    const bool firstSlice = slice && n.end > n.begin + 1 && (static_cast<unsigned char>(s[n.begin + 1]) & 0x80);
    const bool opens = (type >= 6 && type <= 9) || firstSlice;
    if (unitBegin == std::string_view::npos) {
      unitBegin = codeAt;
    } else if (haveSlice && opens) {
      out.push_back(s.substr(unitBegin, codeAt - unitBegin));
      unitBegin = codeAt;
      haveSlice = false;
    }
    // Set after the cut, so a slice that opens a unit counts towards the new one.
    if (slice) haveSlice = true;
  }
  if (unitBegin != std::string_view::npos) out.push_back(s.substr(unitBegin));
  return out;
}

}  // namespace tw::media
