// A small host bundle on disk for the setup tests: a start script, the four programs, a README and a
// manifest.json listing the SHA-256 of each, in a fresh temporary directory that also holds the installation
// parent. Tests change files and manifest before (or between) the steps they check.
#pragma once

#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "support/agent_process.h"

namespace tw::test {

class HostBundle {
 public:
  struct File {
    std::string content;
    int mode = 0644;
  };

  // platform "linux" (no suffix, platform "linux-x64") or "windows" (".exe", target "windows").
  explicit HostBundle(const std::string& platform = "linux");

  const std::string& root() const { return dir_.path(); }  // the temporary directory
  std::string source() const { return root() + "/bundle"; }
  std::string destination() const { return root() + "/versions"; }
  std::string path(const std::string& rel) const { return source() + "/" + rel; }

  // The files as they will be written; edit before Write().
  std::map<std::string, File> files;
  // The manifest as it will be written: target, platform and files -> hash of `files`.
  nlohmann::ordered_json Manifest() const;

  // Writes every file (creating directories) and manifest.json from `manifest`, or from Manifest() when
  // empty. Returns the manifest bytes written.
  std::string Write(const nlohmann::ordered_json& manifest = nullptr);
  // Writes one file below the bundle, creating its directories.
  void Put(const std::string& rel, const std::string& content, int mode = 0644) const;
  void PutManifest(const std::string& raw) const { Put("manifest.json", raw); }

 private:
  TempDir dir_;
  std::string platform_;
};

// Every regular file below dir, as relative path -> content (directories descended, links not followed).
std::map<std::string, std::string> ReadTree(const std::string& dir);

}  // namespace tw::test
