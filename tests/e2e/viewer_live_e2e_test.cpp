// tidewell-viewer's live output in local mode with the real stream agent, FFmpeg and a private Xvfb: the stream
// written as it arrives is the recording with one access unit delimiter after every picture, so a decoder
// reading it can finish each picture as soon as its delimiter comes.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "support/agent_process.h"
#include "support/media_viewer.h"
#include "support/xvfb.h"

namespace tw::test {
namespace {

using namespace std::chrono_literals;

const std::string kDelimiter("\0\0\0\1\x09\xf0", 6);

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The NAL units of an Annex-B chunk (start codes of 3 or 4 bytes).
std::vector<std::string_view> nalUnits(std::string_view s) {
  std::vector<std::string_view> out;
  size_t at = s.find(std::string_view("\0\0\1", 3));
  while (at != std::string_view::npos) {
    size_t begin = at + 3;
    size_t next = s.find(std::string_view("\0\0\1", 3), begin);
    size_t end = next == std::string_view::npos ? s.size() : next;
    if (next != std::string_view::npos && end > begin && s[end - 1] == '\0') end--;  // a 4-byte start code
    out.push_back(s.substr(begin, end - begin));
    at = next;
  }
  return out;
}

TEST(ViewerLive, WritesTheRecordingAsItArrivesWithADelimiterAfterEveryPicture) {
  auto x = Xvfb::Start(640, 360);
  ASSERT_TRUE(x.ok()) << x.error().message();
  TempDir tmp;
  const std::string config = tmp.Write("stream-config.json", nlohmann::json{{"display", (*x)->display()}}.dump());
  const std::string out = tmp.path() + "/recording.h264", live = tmp.Write("live.h264", "");
  auto viewer = AgentProcess::Start(
      {.args = {"--agent", std::string(TW_BIN_DIR) + "/tidewell-stream-server", "--config", config, "--out", out,
                "--live", live, "--seconds", "3", "--width", "640", "--height", "360", "--fps", "30"},
       .binary = std::string(TW_BIN_DIR) + "/tidewell-viewer"});
  ASSERT_TRUE(viewer.ok()) << viewer.error().message();
  auto line = (*viewer)->ReadLine(60s);
  ASSERT_TRUE(line.ok()) << (*viewer)->Stderr();
  auto status = (*viewer)->Wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->Text(), "exit status 0") << *line << "\n" << (*viewer)->Stderr();

  const std::string recording = readFile(out), stream = readFile(live);
  ASSERT_GT(recording.size(), 0u);
  // Every chunk between delimiters is one whole picture: it holds slices, and only its first slice starts at
  // macroblock 0 (first_mb_in_slice 0 is the single bit 1 in Exp-Golomb code).
  std::string without;
  size_t pictures = 0, begin = 0, end;
  while ((end = stream.find(kDelimiter, begin)) != std::string::npos) {
    std::string_view chunk(stream.data() + begin, end - begin);
    without += chunk;
    int starts = 0, slices = 0;
    for (std::string_view nal : nalUnits(chunk)) {
      int type = nal.empty() ? 0 : nal[0] & 0x1f;
      if ((type == 1 || type == 5) && nal.size() > 1) {
        slices++;
        if (static_cast<unsigned char>(nal[1]) & 0x80) starts++;
      }
    }
    EXPECT_EQ(starts, 1) << "picture " << pictures << " with " << slices << " slices";
    pictures++;
    begin = end + kDelimiter.size();
  }
  without += stream.substr(begin);  // a picture cut short by the session's end has no delimiter
  EXPECT_GE(pictures, 45u) << "about 30 pictures a second for 3 s";
  // Apart from the delimiters it is the recording itself, and it decodes.
  EXPECT_EQ(without, recording);
  auto size = DecodedSize(stream, tmp.path());
  ASSERT_TRUE(size.ok()) << size.error().message();
  EXPECT_EQ(*size, "640x360");
}

}  // namespace
}  // namespace tw::test
