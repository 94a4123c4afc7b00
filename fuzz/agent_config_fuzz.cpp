// The agent configuration file: whatever loads has checked ports and a checked STUN server.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "agent/config.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string path = tw::fuzz::writeScratch("config.json", std::string_view(reinterpret_cast<const char*>(data), size));
  auto cfg = tw::agent::loadConfig(path);
  if (!cfg.ok()) return 0;
  if (cfg->udpPort < 1 || cfg->udpPort > 65535 || cfg->publicUDPPort < 0 || cfg->publicUDPPort > 65535) std::abort();
  if (cfg->stun && (cfg->stun->port < 1 || cfg->stun->port > 65535 || cfg->stun->host.empty())) std::abort();
  return 0;
}
