// Test helpers around the viewer's media half: decoding what it received with the real FFmpeg.
#pragma once

#include <string>

#include "base/error.h"
#include "media/viewer_media.h"

namespace tw::test {

using MediaViewer = media::ViewerMedia;

// Writes the Annex-B stream to a file in dir and asks ffprobe for the decoded picture size ("WxH"), after
// decoding every frame with ffmpeg to be sure it is a valid stream.
base::Result<std::string> DecodedSize(const MediaViewer& v, const std::string& dir);
// The same for an Annex-B stream reassembled elsewhere.
base::Result<std::string> DecodedSize(const std::string& annexB, const std::string& dir);

// Runs a command line through /bin/sh and returns its standard output.
base::Result<std::string> RunCapture(const std::string& command);

}  // namespace tw::test
