#include "support/media_viewer.h"

#include <cstdio>
#include <fstream>

namespace tw::test {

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

base::Result<std::string> DecodedSize(const MediaViewer& v, const std::string& dir) {
  return DecodedSize(v.h264().annexB(), dir);
}

base::Result<std::string> DecodedSize(const std::string& annexB, const std::string& dir) {
  std::string file = dir + "/stream.h264";
  {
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

}  // namespace tw::test
