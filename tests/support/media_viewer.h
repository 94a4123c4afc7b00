// Test helpers around the viewer's media half: decoding what it received with the real FFmpeg.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "media/viewer_media.h"

namespace tw::test {

using MediaViewer = media::ViewerMedia;
class AgentProcess;

// The viewer's half of a session response the agent wrote: opens the media, sends the HELLO and waits for
// the agent's streaming notice.
base::Result<std::unique_ptr<MediaViewer>> StartViewing(AgentProcess& agent, const nlohmann::json& response);

// Writes the Annex-B stream to a file in dir and asks ffprobe for the decoded picture size ("WxH"), after
// decoding every frame with ffmpeg to be sure it is a valid stream.
base::Result<std::string> DecodedSize(const MediaViewer& v, const std::string& dir);
// The same for an Annex-B stream reassembled elsewhere.
base::Result<std::string> DecodedSize(const std::string& annexB, const std::string& dir);

// One decoded picture in RGB (3 bytes a pixel, rows top to bottom).
struct RgbFrame {
  int width = 0;
  int height = 0;
  std::string rgb;
  // 0xRRGGBB at (x, y).
  uint32_t At(int x, int y) const;
};
// Decodes the whole received stream with ffmpeg and returns its last picture.
base::Result<RgbFrame> DecodedLastFrame(const MediaViewer& v, const std::string& dir);
// The same for an Annex-B stream reassembled elsewhere.
base::Result<RgbFrame> DecodedLastFrame(const std::string& annexB, const std::string& dir);
// Whether two colours differ by at most tolerance in each channel (H.264 and its chroma subsampling
// shift colours a little).
bool NearColor(uint32_t a, uint32_t b, int tolerance = 48);

// Runs a command line through /bin/sh and returns its standard output.
base::Result<std::string> RunCapture(const std::string& command);

}  // namespace tw::test
