// The session request, its validation, and the FFmpeg command it turns into.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "desktop/desktop.h"

namespace tw::agent {

struct Request {
  int64_t version = 0;
  std::string transport;  // "", "udp" or "ice"
  bool diagnostics = false;
  int64_t width = 0;
  int64_t height = 0;
  int64_t fps = 0;
  int64_t kbps = 0;
  int64_t bandwidthKiB = 0;
  std::string source;  // "", "desktop" or "window"
  std::string window;
  bool resizeWindow = false;
  std::string color;        // "", "full", "rgb565", "rgb332", "gray"
  std::string compression;  // "", "bitrate", "quality"
  int64_t crf = 0;
  // Desktop sessions only (a window session ignores both): list the screen's monitors in the response, and
  // capture one of them (by name) instead of the whole screen.
  bool monitors = false;
  std::string monitor;
  bool clipboard = false;  // the viewer shares its text clipboard with the desktop's
  bool audio = false;      // the viewer asks for the computer's sound (kind 3 datagrams)
};

inline constexpr base::Kind kErrTransport{"unsupported media transport"};
inline constexpr base::Kind kErrPalette{"unsupported source palette"};
inline constexpr base::Kind kErrCompression{"unsupported H.264 compression mode"};
inline constexpr base::Kind kErrQuality{"invalid H.264 quality target"};
inline constexpr base::Kind kErrSource{"unsupported capture source"};
inline constexpr base::Kind kErrVersion{"unsupported Stream version"};
inline constexpr base::Kind kErrDimensions{"unsupported dimensions"};
inline constexpr base::Kind kErrLimits{"invalid quality or traffic limit"};
inline constexpr base::Kind kErrLevel{"frame rate exceeds H.264 level 3.1 limits for this resolution"};
inline constexpr base::Kind kErrLocalICE{"local media does not accept ICE"};
inline constexpr base::Kind kErrNoWindowChosen{"a selected window is required; desktop fallback is forbidden"};

// The checks run in a fixed order and the first failure is the result.
base::Error validate(const Request& r);
// The checks of every request line (the request, and again after a window selection): validate, then a
// local-media session refuses ICE.
base::Error checkRequest(const Request& r, bool localMedia);

// What a window selection asks of WindowDesktop::SelectWindow once its line has been read into the request
// (absent keys keep the first line's values): the checks again, still a window source naming a window, and
// the request's size as the target only when it asks for a resize (0 x 0 keeps the window's size).
struct WindowChoice {
  std::string token;
  int width = 0;
  int height = 0;
};
base::Result<WindowChoice> windowChoice(const Request& r, bool localMedia);

// Fits the request's size to a capture source of w x h (the selected window): the dimension that would
// stretch the picture is reduced to the source's aspect, rounded down to even, and never below 2.
void fitToSource(Request& r, int w, int h);

// The bit rate in kbit/s: kbps, capped at 70 % of the traffic limit (never below 128).
int64_t rate(const Request& r);
// The sound's share of rate(r) in kbit/s when the session carries sound: 64, or 32 when the whole rate is
// under 512 (the video keeps the rest, so the session's total stays within the request's budget).
int64_t audioRate(const Request& r);
// The scaling and palette part of the video filter.
std::string captureFilter(const Request& r);
// The FFmpeg arguments (without the executable) that capture from d and send RTP to the encoder port. With
// audioKbps > 0 the video's bit rate leaves that much to the sound.
std::vector<std::string> encoderArgs(desktop::Desktop& d, int encoderPort, const Request& r, int64_t audioKbps = 0);
// The second FFmpeg process of a session with sound: the sound server's default source (the default
// output's monitor) through FFmpeg's pulse input, Opus in 20 ms frames at 48 kHz stereo, as RTP with payload
// type 111 to the encoder port.
std::vector<std::string> audioArgs(int encoderPort, int64_t kbps);
// The progress arguments that a diagnostic session puts in front of encoderArgs.
const std::vector<std::string>& diagnosticPrefix();

}  // namespace tw::agent
