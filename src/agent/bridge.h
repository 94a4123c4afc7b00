// The interactive loopback bridge: the interactive agent (serveLocal) listens on 127.0.0.1 and publishes
// its port and a token in a private per-user file; a stdio run started over SSH (proxyBridge) finds the
// file, authenticates with the token and relays its standard streams byte for byte.
#pragma once

#include <string>

#include "agent/config.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"

namespace tw::agent {

struct BridgeState {
  std::string address;  // "127.0.0.1:PORT"
  std::string tokenText;  // standard Base64 with padding
  std::string token;      // 32 raw bytes
};

// The per-user bridge file (<config dir>/Tidewell/stream-bridge.json), or empty when the configuration
// directory cannot be determined.
std::string bridgePath();
base::Result<BridgeState> loadBridge(const std::string& path);
base::Error serveLocal(const base::Ctx& root, const std::string& path, const Config& cfg);
base::Error proxyBridge(const base::Ctx& root, const std::string& path, base::Reader& in, base::Writer& out);

}  // namespace tw::agent
