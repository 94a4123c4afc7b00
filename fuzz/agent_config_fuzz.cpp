// The agent configuration file: whatever loads has checked ports and a checked STUN server, and the host's
// discovery copy of it (the same file with "stun" set) loads to the same configuration with that server.
// The first bytes also drive the launcher's side: options that pass its checks give a file that loads to
// exactly them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/config.h"
#include "base/utf8.h"
#include "control/host.h"
#include "fuzz_support.h"
#include "launcher/launcher.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool sameBesidesStun(const tw::agent::Config& a, const tw::agent::Config& b) {
  return a.iceAdvertiseIP == b.iceAdvertiseIP && a.display == b.display && a.udpPort == b.udpPort &&
         a.publicUDPPort == b.publicUDPPort && a.ffmpeg == b.ffmpeg && a.captureDevice == b.captureDevice;
}

// The launcher's options and package from the input: two bytes of stream port, two of ICE port, then the
// display, the public address and the FFmpeg file name, separated by NUL bytes.
void launcherSide(std::string_view in) {
  if (in.size() < 4) return;
  tw::launcher::Options o;
  o.streamPort = static_cast<uint8_t>(in[0]) << 8 | static_cast<uint8_t>(in[1]);
  o.icePort = static_cast<uint8_t>(in[2]) << 8 | static_cast<uint8_t>(in[3]);
  in.remove_prefix(4);
  auto field = [&in] {
    size_t nul = in.find('\0');
    std::string f(in.substr(0, nul));
    in.remove_prefix(nul == std::string_view::npos ? in.size() : nul + 1);
    return f;
  };
  o.display = field();
  o.publicIP = field();
  std::string ffmpeg = tw::fuzz::scratchDir() + "/" + field();
  if (tw::launcher::validateOptions(o)) return;
  std::string path = tw::fuzz::writeScratch("stream-config.json", tw::launcher::agentConfigJSON(o, ffmpeg));
  auto cfg = tw::agent::loadConfig(path);
  check(cfg.ok());
  check(cfg->udpPort == o.streamPort && cfg->publicUDPPort == (o.publicIP.empty() ? 0 : o.streamPort));
  check(cfg->iceAdvertiseIP == o.publicIP && !cfg->stun);
  // Texts that are not UTF-8 are written with U+FFFD in place of the bad bytes.
  if (tw::base::ValidUTF8(o.display)) check(cfg->display == o.display);
  if (tw::base::ValidUTF8(ffmpeg)) check(cfg->ffmpeg == ffmpeg);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  launcherSide(in);
  std::string path = tw::fuzz::writeScratch("config.json", in);
  auto cfg = tw::agent::loadConfig(path);
  if (!cfg.ok()) return 0;
  check(cfg->udpPort >= 1 && cfg->udpPort <= 65535 && cfg->publicUDPPort >= 0 && cfg->publicUDPPort <= 65535);
  check(!cfg->stun || (cfg->stun->port >= 1 && cfg->stun->port <= 65535 && !cfg->stun->host.empty()));

  static const tw::rendezvous::STUNEndpoint stun{"198.51.100.1", 3478};
  auto copy = tw::control::PrepareDiscoveryConfig(path, stun);
  if (!copy.ok()) return 0;
  auto again = tw::agent::loadConfig(copy->path);
  copy->cleanup();
  check(again.ok() && sameBesidesStun(*cfg, *again));
  check(again->stun && again->stun->host == stun.host && again->stun->port == stun.port);
  return 0;
}
