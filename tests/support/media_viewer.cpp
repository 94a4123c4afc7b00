/*
 * Opens the viewer's side of a session and checks the video it received by running FFmpeg's
 * command-line tools on it. The stream is written to a file in the caller's directory, decoded
 * there, and read back as a size or as the pixels of its last picture. Tests then compare single
 * pixels, with a tolerance, through RgbFrame::At and NearColor.
 */
#include "support/media_viewer.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "support/agent_process.h"

namespace tw::test {

// Only standard output is captured, so the ffmpeg commands below add 2>&1 to get their messages
// into the error. The number in the error is the raw wait status: exit code 1 shows as 256.
base::Result<std::string> RunCapture(const std::string& command) {
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return base::Error("popen failed");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = ::pclose(p);
  if (st != 0) return base::Error("command failed (" + std::to_string(st) + "): " + command + "\n" + out);
  return out;
}

base::Result<std::unique_ptr<MediaViewer>> StartViewing(AgentProcess& agent, const nlohmann::json& response) {
  auto v = MediaViewer::FromResponse(response);
  if (!v.ok()) return v.error();
  if (base::Error err = (*v)->SendHello()) return err;
  auto streaming = agent.ReadJSON(std::chrono::seconds(10));
  if (!streaming.ok()) return streaming.error();
  // A missing "streaming" field counts as false, so any other message from the agent ends here
  // with its text.
  if (!streaming->is_object() || streaming->value("streaming", false) != true) {
    return base::Error("not the streaming notice: " + streaming->dump());
  }
  return std::move(*v);
}

base::Result<std::string> DecodedSize(const MediaViewer& v, const std::string& dir) {
  return DecodedSize(v.h264().annexB(), dir);
}

base::Result<std::string> DecodedSize(const std::string& annexB, const std::string& dir) {
  std::string file = dir + "/stream.h264";
  {
    // The inner block closes the file, and so flushes it, before ffmpeg opens it.
    std::ofstream f(file, std::ios::binary);
    f << annexB;
  }
  // Decoding every frame proves the stream is valid H.264, not just that its headers parse.
  auto decoded = RunCapture("ffmpeg -v error -f h264 -i " + file + " -f null - 2>&1");
  if (!decoded.ok()) return decoded.error();
  auto probe = RunCapture(
      "ffprobe -v error -f h264 -select_streams v:0 -show_entries stream=width,height -of "
      "csv=s=x:p=0 " +
      file);
  if (!probe.ok()) return probe.error();
  std::string s = *probe;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Outside the picture the result is 0xFFFFFFFF, which no 24-bit colour equals and NearColor
// rejects. In a picture 4 wide, (1, 2) starts at byte (2 * 4 + 1) * 3 = 27.
uint32_t RgbFrame::At(int x, int y) const {
  const size_t i = (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 3;
  if (x < 0 || y < 0 || x >= width || y >= height || i + 2 >= rgb.size()) return 0xFFFFFFFF;
  // Going through unsigned char keeps bytes above 0x7F from being sign-extended into the other
  // channels.
  auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(rgb[i + k])); };
  return b(0) << 16 | b(1) << 8 | b(2);
}

// With a tolerance of 48, 0x2060c0 and 0x3070d0 match (16 apart in each channel), while 0x2060c0
// and 0xe08020 don't (192 apart in red).
bool NearColor(uint32_t a, uint32_t b, int tolerance) {
  if (a > 0xFFFFFF || b > 0xFFFFFF) return false;
  for (int shift : {16, 8, 0}) {
    const int ca = static_cast<int>((a >> shift) & 0xFF), cb = static_cast<int>((b >> shift) & 0xFF);
    if (std::abs(ca - cb) > tolerance) return false;
  }
  return true;
}

base::Result<RgbFrame> DecodedLastFrame(const MediaViewer& v, const std::string& dir) {
  return DecodedLastFrame(v.h264().annexB(), dir);
}

base::Result<RgbFrame> DecodedLastFrame(const std::string& annexB, const std::string& dir) {
  const std::string file = dir + "/frames.h264", picture = dir + "/last.ppm";
  {
    std::ofstream f(file, std::ios::binary);
    f << annexB;
  }
  // -update 1 keeps overwriting one picture file, so it ends up holding the last frame.
  auto decoded = RunCapture("ffmpeg -y -v error -f h264 -i " + file + " -update 1 -pix_fmt rgb24 " + picture + " 2>&1");
  if (!decoded.ok()) return decoded.error();
  std::ifstream in(picture, std::ios::binary);
  std::string magic;
  int w = 0, h = 0, max = 0;
  in >> magic >> w >> h >> max;
  // Exactly one whitespace byte separates the header from the pixels; skipping more could swallow
  // a pixel byte that looks like whitespace.
  in.get();
  // P6 with a maximum of 255 means binary data with one byte a channel, which the size computed
  // below relies on.
  if (magic != "P6" || w <= 0 || h <= 0 || max != 255) return base::Error("unexpected picture file");
  RgbFrame fr{w, h, std::string(static_cast<size_t>(w) * static_cast<size_t>(h) * 3, '\0')};
  in.read(fr.rgb.data(), static_cast<std::streamsize>(fr.rgb.size()));
  if (!in) return base::Error("short picture file");
  return fr;
}

}  // namespace tw::test
