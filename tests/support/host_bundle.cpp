#include "support/host_bundle.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/crypto.h"

namespace tw::test {

HostBundle::HostBundle(const std::string& platform) : platform_(platform) {
  std::string exe = platform == "windows" ? ".exe" : "";
  std::string script = platform == "windows" ? "Start-Solvane-Host.cmd" : "Start-Solvane-Host.sh";
  files[script] = {"#!/bin/sh\nexec \"$(dirname \"$0\")/bin/solvane-host-launcher\" \"$@\"\n", 0755};
  for (const char* name : {"solvane-host", "solvane-host-launcher", "tidewell-stream-server", "ffmpeg"}) {
    files["bin/" + std::string(name) + exe] = {"#!/bin/sh\necho " + std::string(name) + " \"$@\"\n", 0755};
  }
  files["README.txt"] = {"Start the host with the start script.\n", 0644};
  std::filesystem::create_directories(source());
}

nlohmann::ordered_json HostBundle::Manifest() const {
  nlohmann::ordered_json m;
  m["target"] = platform_ == "linux" ? "" : platform_;
  m["platform"] = platform_ == "linux" ? "linux-x64" : "";
  nlohmann::ordered_json f = nlohmann::ordered_json::object();
  for (const auto& [rel, file] : files) f[rel] = base::Sha256Hex(file.content);
  m["files"] = f;
  return m;
}

void HostBundle::Put(const std::string& rel, const std::string& content, int mode) const {
  std::filesystem::path p = path(rel);
  std::filesystem::create_directories(p.parent_path());
  std::filesystem::remove(p);
  std::ofstream(p, std::ios::binary) << content;
  ::chmod(p.c_str(), static_cast<mode_t>(mode));
}

std::string HostBundle::Write(const nlohmann::ordered_json& manifest) {
  for (const auto& [rel, file] : files) Put(rel, file.content, file.mode);
  std::string raw = (manifest.is_null() ? Manifest() : manifest).dump(2) + "\n";
  PutManifest(raw);
  return raw;
}

std::map<std::string, std::string> ReadTree(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file() || it->is_symlink()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    out[std::filesystem::relative(it->path(), dir).string()] = ss.str();
  }
  return out;
}

}  // namespace tw::test
