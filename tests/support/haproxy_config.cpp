#include "support/haproxy_config.h"

#include <fstream>
#include <sstream>
#include <utility>

namespace tw::test {

namespace {

// Replaces every `from` in s by `to`; false when there was none (the shipped file changed shape).
bool replaceAll(std::string& s, const std::string& from, const std::string& to) {
  size_t n = 0;
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()), ++n) {
    s.replace(at, from.size(), to);
  }
  return n > 0;
}

}  // namespace

std::string LoopbackHAProxyConfig(const HAProxyLoopback& at, std::string* out) {
  std::ifstream in(std::string(TW_SOURCE_DIR) + "/deploy/haproxy.cfg", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string cfg = ss.str();
  size_t global = cfg.find("global\n"), defaults = cfg.find("\ndefaults");
  if (global == std::string::npos || defaults == std::string::npos || defaults < global) {
    return "deploy/haproxy.cfg has no global section before its defaults";
  }
  // The shipped global section without what only a system service needs (log socket, chroot, its stats
  // socket, user, daemon): its TLS and pool settings are what is measured and tested.
  std::string head =
      "global\n\tmaxconn " + std::to_string(at.maxconn) + "\n" +
      (at.nbthread > 0 ? "\tnbthread " + std::to_string(at.nbthread) + "\n" : std::string()) +
      (at.stats_socket.empty() ? std::string() : "\tstats socket " + at.stats_socket + " mode 600 level user\n");
  std::istringstream lines(cfg.substr(global + 7, defaults - global - 7));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string first, second;
    words >> first >> second;
    if (first.empty() || first[0] == '#' || first == "log" || first == "chroot" || first == "user" ||
        first == "group" || first == "daemon" || (first == "stats" && second == "socket")) {
      continue;
    }
    head += line + "\n";
  }
  cfg = head + cfg.substr(defaults);
  const std::pair<std::string, std::string> edits[] = {
      {"bind :443", "bind " + at.front},
      {"/etc/haproxy/tidewell-portal.pem", at.front_pem},
      {"/etc/haproxy/tidewell-portal-ca.pem", at.ca_file},
      {"verifyhost portal.example.org", "verifyhost localhost"},
      {"hdr Host portal.example.org", "hdr Host " + at.front},
      {"10.0.0.11:8443", "127.0.0.1:" + std::to_string(at.instances[0])},
      {"10.0.0.12:8443", "127.0.0.1:" + std::to_string(at.instances[1])},
  };
  for (const auto& [from, to] : edits) {
    if (!replaceAll(cfg, from, to)) return "deploy/haproxy.cfg has no \"" + from + "\"";
  }
  *out = std::move(cfg);
  return "";
}

}  // namespace tw::test
