/*
 * Checks a session request and turns it into FFmpeg argument lists. Validation comes first,
 * because the later arithmetic and the casts to int rely on its bounds. Fitting to a source
 * changes the request in place, so it has to happen before the filter and encoder arguments are
 * built from the same fields. The bit rate is derived once from the request and the traffic limit,
 * then split between sound and video.
 */
#include "agent/request.h"

#include <algorithm>
#include <cstdio>

namespace tw::agent {

namespace {

bool oneOf(const std::string& v, std::initializer_list<const char*> allowed) {
  for (const char* a : allowed) {
    if (v == a) return true;
  }
  return false;
}

// Rounds up for a non-negative a and a positive b: 600 by 16 gives 615 / 16 = 38.
int64_t ceilDiv(int64_t a, int64_t b) { return (a + b - 1) / b; }

std::string kbit(int64_t v) { return std::to_string(v) + "k"; }

}  // namespace

base::Error validate(const Request& r) {
  if (!oneOf(r.transport, {"", "udp", "ice"})) return kErrTransport;
  if (!oneOf(r.color, {"", "full", "rgb565", "rgb332", "gray"})) return kErrPalette;
  if (!oneOf(r.compression, {"", "bitrate", "quality"})) return kErrCompression;
  // Quality mode needs a target, so the default 0 is refused here. The next check lets 0 through
  // for the other modes but still bounds a value that was set.
  if (r.compression == "quality" && (r.crf < 18 || r.crf > 35)) return kErrQuality;
  if (r.crf != 0 && (r.crf < 18 || r.crf > 35)) return kErrQuality;
  if (!oneOf(r.source, {"", "desktop", "window"})) return kErrSource;
  if (r.version != 1) return kErrVersion;
  // The range tests stand before the product, so short-circuiting keeps huge inputs from
  // overflowing it.
  if (r.width < 320 || r.width > 1280 || r.height < 240 || r.height > 768 || r.width * r.height > 1048576 ||
      r.width % 2 != 0 || r.height % 2 != 0) {
    return kErrDimensions;
  }
  if (r.fps < 3 || r.fps > 30 || r.kbps < 128 || r.kbps > 4000 || r.bandwidthKiB < 0 || r.bandwidthKiB > 8192) {
    return kErrLimits;
  }
  // Counts 16 x 16 macroblocks per second, with partial blocks counted whole. 1280 x 720 at 30 fps
  // is 80 * 45 * 30 = 108000 and just passes; 1280 x 768 at 30 fps is 115200 and fails.
  if (r.fps * ceilDiv(r.width, 16) * ceilDiv(r.height, 16) > 108000) return kErrLevel;
  return base::Error();
}

base::Error checkRequest(const Request& r, bool localMedia) {
  if (base::Error err = validate(r)) return err;
  if (localMedia && r.transport == "ice") return kErrLocalICE;
  return base::Error();
}

base::Result<WindowChoice> windowChoice(const Request& r, bool localMedia) {
  if (base::Error err = checkRequest(r, localMedia)) return err;
  if (r.source != "window" || r.window.empty()) return kErrNoWindowChosen;
  WindowChoice c{r.window};
  if (r.resizeWindow) {
    c.width = static_cast<int>(r.width);
    c.height = static_cast<int>(r.height);
  }
  return c;
}

void fitToSource(Request& r, int w, int h) {
  // A source without a size leaves the request alone, and the divisions below never see zero.
  if (w <= 0 || h <= 0) return;
  const int64_t W = r.width, H = r.height;
  auto even = [](int64_t v) { return std::max<int64_t>(v - v % 2, 2); };
  // Compares the two aspect ratios by cross-multiplying, which avoids rounding. For a 1920 x 1080
  // source and a 1280 x 768 request, 1382400 is less than 1474560, so the height becomes 1382400 /
  // 1920 = 720. An 800 x 600 source with a 1280 x 720 request takes the other branch, and the
  // width becomes 960.
  if (static_cast<int64_t>(h) * W < static_cast<int64_t>(w) * H) {
    r.height = even(static_cast<int64_t>(h) * W / w);
  } else {
    r.width = even(static_cast<int64_t>(w) * H / h);
  }
}

int64_t rate(const Request& r) {
  int64_t out = r.kbps;
  if (r.bandwidthKiB > 0) {
    // Converts KiB/s to kbit/s and keeps 70 %: a limit of 100 gives 573, while 20 gives 114, which
    // is raised to 128.
    auto cap = static_cast<int64_t>(static_cast<double>(r.bandwidthKiB) * 8192 * 0.7 / 1000);
    if (cap < 128) {
      out = 128;
    } else if (r.kbps >= cap) {
      out = cap;
    }
  }
  return out;
}

// Decides on the capped rate, not on kbps. At the lowest rate, 128, sound takes 32 and video keeps
// 96.
int64_t audioRate(const Request& r) { return rate(r) < 512 ? 32 : 64; }

std::string captureFilter(const Request& r) {
  std::string f = "scale=" + std::to_string(r.width) + ":" + std::to_string(r.height) + ":flags=fast_bilinear";
  if (r.color == "gray") return f + ",hue=s=0";
  int red, green, blue;
  if (r.color == "rgb332") {
    red = 7, green = 7, blue = 3;
  } else if (r.color == "rgb565") {
    red = 31, green = 63, blue = 31;
  } else {
    return f;
  }
  char lut[256];
  // Rounds each channel to the nearest of its levels and stretches it back to 0..255. With 7 as
  // the top level, 100 becomes level 3, which is written as about 109.
  std::snprintf(lut, sizeof lut,
                ",format=rgb24,lutrgb=r='floor(val*%d/255+0.5)*255/%d':g='floor(val*%d/255+0.5)*255/%d':b='floor(val*%"
                "d/255+0.5)*255/%d'",
                red, red, green, green, blue, blue);
  return f + lut;
}

const std::vector<std::string>& diagnosticPrefix() {
  static const std::vector<std::string> prefix = {"-progress", "pipe:2", "-nostats", "-stats_period", "1"};
  return prefix;
}

// The argument lists read best as FFmpeg's own option/value pairs.
// clang-format off
std::vector<std::string> encoderArgs(desktop::Desktop& d, int encoderPort, const Request& r, int64_t audioKbps) {
  // Order matters to FFmpeg: options apply to the input or output that follows them, so these and
  // the capture arguments precede the output options.
  std::vector<std::string> a = {"-nostdin", "-hide_banner", "-loglevel", "error",          "-fflags", "nobuffer",
                                "-probesize", "32",         "-analyzeduration", "1"};
  for (auto& s : d.Capture(static_cast<int>(r.fps))) a.push_back(std::move(s));
  const std::string fps = std::to_string(r.fps);
  const int64_t kb = rate(r) - audioKbps;
  std::vector<std::string> tail = {
      "-an", "-fps_mode", "passthrough",
      "-vf", captureFilter(r) + ",scale=iw:ih:out_color_matrix=bt709:out_range=tv,format=yuv420p",
      "-c:v", "libx264", "-threads", "1", "-preset", "ultrafast", "-tune", "zerolatency",
      "-profile:v", "baseline", "-level:v", "3.1", "-pix_fmt", "yuv420p",
      "-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709", "-color_range", "tv"};
  a.insert(a.end(), tail.begin(), tail.end());
  if (r.compression == "quality") {
    a.insert(a.end(), {"-crf", std::to_string(r.crf)});
  } else {
    a.insert(a.end(), {"-b:v", kbit(kb)});
  }
  // Both modes keep the rate cap, with a buffer of one second at that rate. A key picture comes
  // every fps frames, and repeated headers let a decoder start at any of them. The packet size
  // stays under kMaxRTPOnICE.
  a.insert(a.end(), {"-maxrate", kbit(kb), "-bufsize", kbit(kb), "-g", fps, "-keyint_min", fps, "-x264-params",
                     "repeat-headers=1:scenecut=0", "-payload_type", "96", "-f", "rtp",
                     "rtp://127.0.0.1:" + std::to_string(encoderPort) + "?pkt_size=1100"});
  return a;
}

// The payload type here, and 96 in encoderArgs, must stay in step with packetKind, which drops
// other values.
std::vector<std::string> audioArgs(int encoderPort, int64_t kbps) {
  // A 20 ms capture fragment (48000 Hz x 2 channels x 2 bytes / 50): the sound server's default fragment for
  // a recording is far longer and would put its whole length into the delay.
  return {"-nostdin", "-hide_banner", "-loglevel", "error", "-fflags", "nobuffer",
          "-f", "pulse", "-sample_rate", "48000", "-channels", "2", "-fragment_size", "3840", "-i", "default",
          // Timestamps count samples: the capture's clock-based ones jitter, and RTP's should step by 960.
          "-vn", "-af", "asetpts=N/SR/TB", "-c:a", "libopus", "-application", "lowdelay", "-frame_duration", "20", "-ar", "48000", "-ac", "2",
          "-b:a", kbit(kbps), "-payload_type", "111", "-f", "rtp",
          "rtp://127.0.0.1:" + std::to_string(encoderPort) + "?pkt_size=1100"};
}
// clang-format on

}  // namespace tw::agent
