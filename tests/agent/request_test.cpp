#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "agent/request.h"
#include "support/fake_desktop.h"

namespace tw::agent {
namespace {

Request valid() {
  Request r;
  r.version = 1;
  r.width = 1280;
  r.height = 720;
  r.fps = 30;
  r.kbps = 2500;
  return r;
}

TEST(Validate, ChecksInOrderWithExactTexts) {
  struct Case {
    const char* name;
    void (*mutate)(Request&);
    const char* want;  // nullptr: accepted
  };
  const Case cases[] = {
      {"720p30 is the level limit", [](Request&) {}, nullptr},
      {"320x240 at 30", [](Request& r) { r.width = 320, r.height = 240; }, nullptr},
      {"1280x768 at 28", [](Request& r) { r.height = 768, r.fps = 28; }, nullptr},
      {"1280x768 at 29", [](Request& r) { r.height = 768, r.fps = 29; },
       "frame rate exceeds H.264 level 3.1 limits for this resolution"},
      {"width 1281", [](Request& r) { r.width = 1281; }, "unsupported dimensions"},
      {"odd height", [](Request& r) { r.width = 642, r.height = 481; }, "unsupported dimensions"},
      {"width 318", [](Request& r) { r.width = 318, r.height = 240; }, "unsupported dimensions"},
      {"fps 2", [](Request& r) { r.fps = 2; }, "invalid quality or traffic limit"},
      {"fps 31", [](Request& r) { r.fps = 31; }, "invalid quality or traffic limit"},
      {"kbps 127", [](Request& r) { r.kbps = 127; }, "invalid quality or traffic limit"},
      {"kbps 4001", [](Request& r) { r.kbps = 4001; }, "invalid quality or traffic limit"},
      {"bandwidth -1", [](Request& r) { r.bandwidthKiB = -1; }, "invalid quality or traffic limit"},
      {"bandwidth 8193", [](Request& r) { r.bandwidthKiB = 8193; }, "invalid quality or traffic limit"},
      {"quality crf 0", [](Request& r) { r.compression = "quality"; }, "invalid H.264 quality target"},
      {"quality crf 17", [](Request& r) { r.compression = "quality", r.crf = 17; }, "invalid H.264 quality target"},
      {"quality crf 36", [](Request& r) { r.compression = "quality", r.crf = 36; }, "invalid H.264 quality target"},
      {"crf 20 with bitrate", [](Request& r) { r.compression = "bitrate", r.crf = 20; }, nullptr},
      {"crf 40 without mode", [](Request& r) { r.crf = 40; }, "invalid H.264 quality target"},
      {"transport UDP", [](Request& r) { r.transport = "UDP"; }, "unsupported media transport"},
      {"transport webrtc", [](Request& r) { r.transport = "webrtc"; }, "unsupported media transport"},
      {"transport https", [](Request& r) { r.transport = "https"; }, "unsupported media transport"},
      {"source Window", [](Request& r) { r.source = "Window"; }, "unsupported capture source"},
      {"palette rgb888", [](Request& r) { r.color = "rgb888"; }, "unsupported source palette"},
      {"compression lossless", [](Request& r) { r.compression = "lossless"; }, "unsupported H.264 compression mode"},
      {"version 2", [](Request& r) { r.version = 2; }, "unsupported Stream version"},
      {"palette beats version", [](Request& r) { r.version = 2, r.color = "x"; }, "unsupported source palette"},
      {"version beats dimensions", [](Request& r) { r.version = 0, r.width = 1; }, "unsupported Stream version"},
      {"largest picture at 3 fps", [](Request& r) { r.width = 1280, r.height = 768, r.fps = 3; }, nullptr},
  };
  for (const auto& c : cases) {
    Request r = valid();
    c.mutate(r);
    base::Error err = validate(r);
    if (c.want) {
      EXPECT_EQ(err.message(), c.want) << c.name;
    } else {
      EXPECT_FALSE(err) << c.name << ": " << err.message();
    }
  }
}

TEST(Rate, CapsAtSeventyPercentOfTheLimit) {
  struct Case {
    int64_t kbps, bandwidth, want;
  } cases[] = {{2000, 0, 2000}, {2000, 100, 573}, {2000, 1000, 2000},
               {2000, 10, 128}, {573, 100, 573},  {572, 100, 572}};
  for (auto c : cases) {
    Request r = valid();
    r.kbps = c.kbps;
    r.bandwidthKiB = c.bandwidth;
    EXPECT_EQ(rate(r), c.want) << c.kbps << "/" << c.bandwidth;
  }
}

TEST(CaptureFilter, Palettes) {
  Request r = valid();
  EXPECT_EQ(captureFilter(r), "scale=1280:720:flags=fast_bilinear");
  r.color = "full";
  EXPECT_EQ(captureFilter(r), "scale=1280:720:flags=fast_bilinear");
  r.color = "gray";
  EXPECT_EQ(captureFilter(r), "scale=1280:720:flags=fast_bilinear,hue=s=0");
  r.color = "rgb565";
  EXPECT_EQ(captureFilter(r),
            "scale=1280:720:flags=fast_bilinear,format=rgb24,lutrgb=r='floor(val*31/255+0.5)*255/31':"
            "g='floor(val*63/255+0.5)*255/63':b='floor(val*31/255+0.5)*255/31'");
  r.color = "rgb332";
  EXPECT_NE(captureFilter(r).find("r='floor(val*7/255+0.5)*255/7':g='floor(val*7/255+0.5)*255/7':"
                                  "b='floor(val*3/255+0.5)*255/3'"),
            std::string::npos);
}

// clang-format off
TEST(EncoderArgs, FullCommandForADesktop) {
  test::FakeDesktop d(1920, 1080);
  Request r = valid();
  auto args = encoderArgs(d, 40123, r);
  std::vector<std::string> want = {"-nostdin", "-hide_banner", "-loglevel", "error", "-fflags", "nobuffer",
                                   "-probesize", "32", "-analyzeduration", "1"};
  for (auto& s : d.Capture(30)) want.push_back(s);
  for (const char* s : {"-an", "-fps_mode", "passthrough", "-vf",
                        "scale=1280:720:flags=fast_bilinear,scale=iw:ih:out_color_matrix=bt709:out_range=tv,"
                        "format=yuv420p",
                        "-c:v", "libx264", "-threads", "1", "-preset", "ultrafast", "-tune", "zerolatency",
                        "-profile:v", "baseline", "-level:v", "3.1", "-pix_fmt", "yuv420p", "-colorspace", "bt709",
                        "-color_primaries", "bt709", "-color_trc", "bt709", "-color_range", "tv", "-b:v", "2500k",
                        "-maxrate", "2500k", "-bufsize", "2500k", "-g", "30", "-keyint_min", "30", "-x264-params",
                        "repeat-headers=1:scenecut=0", "-payload_type", "96", "-f", "rtp",
                        "rtp://127.0.0.1:40123?pkt_size=1100"}) {
    want.push_back(s);
  }
  EXPECT_EQ(args, want);
}
// clang-format on

TEST(EncoderArgs, QualityModeAndLimits) {
  test::FakeDesktop d(1920, 1080);
  Request r = valid();
  r.compression = "quality";
  r.crf = 23;
  r.bandwidthKiB = 100;
  r.fps = 15;
  auto args = encoderArgs(d, 1, r);
  auto after = [&](const std::string& flag) {
    auto it = std::find(args.begin(), args.end(), flag);
    return it == args.end() || it + 1 == args.end() ? std::string("<missing>") : *(it + 1);
  };
  EXPECT_EQ(after("-crf"), "23");
  EXPECT_EQ(after("-b:v"), "<missing>");
  EXPECT_EQ(after("-maxrate"), "573k");
  EXPECT_EQ(after("-bufsize"), "573k");
  EXPECT_EQ(after("-g"), "15");
  EXPECT_EQ(after("-keyint_min"), "15");

  r.compression = "bitrate";
  r.crf = 20;
  args = encoderArgs(d, 1, r);
  EXPECT_EQ(after("-crf"), "<missing>") << "crf has no effect in bit-rate mode";
  EXPECT_EQ(after("-b:v"), "573k");
}

TEST(AudioArgs, SoundTakesItsShareOutOfTheVideoRate) {
  test::FakeDesktop d(1920, 1080);
  struct Case {
    int64_t kbps, bandwidthKiB, wantAudio;
    const char* wantVideo;
  } cases[] = {
      {2500, 0, 64, "2436k"}, {512, 0, 64, "448k"},    {511, 0, 32, "479k"},
      {128, 0, 32, "96k"},    {2500, 100, 64, "509k"},  // the traffic limit's 573k, less the sound's share
  };
  for (const auto& c : cases) {
    Request r = valid();
    r.kbps = c.kbps;
    r.bandwidthKiB = c.bandwidthKiB;
    EXPECT_EQ(audioRate(r), c.wantAudio) << c.kbps;
    auto args = encoderArgs(d, 1, r, audioRate(r));
    auto it = std::find(args.begin(), args.end(), "-b:v");
    ASSERT_NE(it, args.end());
    EXPECT_EQ(*(it + 1), c.wantVideo) << c.kbps;
  }
  // clang-format off
  const std::vector<std::string> want = {
      "-nostdin", "-hide_banner", "-loglevel", "error", "-fflags", "nobuffer",
      "-f", "pulse", "-sample_rate", "48000", "-channels", "2", "-fragment_size", "3840", "-i", "default",
      "-vn", "-af", "asetpts=N/SR/TB", "-c:a", "libopus", "-application", "lowdelay", "-frame_duration", "20",
      "-ar", "48000", "-ac", "2", "-b:a", "64k", "-payload_type", "111", "-f", "rtp",
      "rtp://127.0.0.1:40123?pkt_size=1100"};
  // clang-format on
  EXPECT_EQ(audioArgs(40123, 64), want);
}

TEST(WindowChoice, ChecksTheUpdatedRequestAndTakesTheSizeOnlyForAResize) {
  Request window = valid();
  window.source = "window";
  window.window = "0123456789abcdef0123456789abcdef";
  struct Case {
    const char* what;
    std::function<void(Request&)> edit;
    bool localMedia;
    const char* err;  // nullptr: chosen
    int width, height;
  } cases[] = {
      {"keeps the size", [](Request&) {}, false, nullptr, 0, 0},
      {"resize", [](Request& r) { r.resizeWindow = true; }, false, nullptr, 1280, 720},
      {"back to the desktop", [](Request& r) { r.source = "desktop"; }, false,
       "a selected window is required; desktop fallback is forbidden", 0, 0},
      {"source emptied", [](Request& r) { r.source = ""; }, false,
       "a selected window is required; desktop fallback is forbidden", 0, 0},
      {"no token", [](Request& r) { r.window.clear(); }, false,
       "a selected window is required; desktop fallback is forbidden", 0, 0},
      {"invalid again", [](Request& r) { r.width = 1281; }, false, "unsupported dimensions", 0, 0},
      {"ICE in local media", [](Request& r) { r.transport = "ice"; }, true, "local media does not accept ICE", 0, 0},
      {"ICE otherwise", [](Request& r) { r.transport = "ice"; }, false, nullptr, 0, 0},
  };
  for (const auto& c : cases) {
    Request r = window;
    c.edit(r);
    auto got = windowChoice(r, c.localMedia);
    if (c.err) {
      EXPECT_EQ(got.ok() ? std::string("chosen") : got.error().message(), c.err) << c.what;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.what << ": " << got.error().message();
    EXPECT_EQ(got->token, r.window) << c.what;
    EXPECT_EQ(got->width, c.width) << c.what;
    EXPECT_EQ(got->height, c.height) << c.what;
  }
}

TEST(FitToSource, ReducesTheStretchedSideToEvenAtLeastTwo) {
  struct Case {
    int srcW, srcH;
    int64_t wantW, wantH;
  } cases[] = {
      {800, 600, 960, 720},     // narrower source: the width shrinks
      {1920, 1080, 1280, 720},  // same aspect
      {2048, 2, 1280, 2},       // a strip: the height shrinks to the floor of 2
      {2, 2048, 2, 720},        // a column: the width shrinks to the floor of 2
      {1001, 500, 1280, 638},   // 639.36 rounded down to even
      {999, 1000, 718, 720},    // 719.28 rounded down to even
      {0, 600, 1280, 720},      // no size: left alone
  };
  for (const auto& c : cases) {
    Request r = valid();
    fitToSource(r, c.srcW, c.srcH);
    EXPECT_EQ(r.width, c.wantW) << c.srcW << "x" << c.srcH;
    EXPECT_EQ(r.height, c.wantH) << c.srcW << "x" << c.srcH;
  }
}

}  // namespace
}  // namespace tw::agent
