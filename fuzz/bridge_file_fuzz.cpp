// The interactive bridge file: only an address on 127.0.0.1 and a 32-byte token load, and what loads is what the
// interactive agent would have written for it. The input's first 34 bytes are also used as a token and a
// port, whose published file must load back to exactly them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "agent/bridge.h"
#include "fuzz_support.h"

namespace {
constexpr size_t kMaxBridgeFileSize = 4096;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tw::agent;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string path = tw::fuzz::writeScratch("stream-bridge.json", in);
  auto b = loadBridge(path);
  if (b.ok()) {
    // The host part is 127.0.0.1, bare or bracketed like a URL authority.
    bool loopback = b->address.rfind("127.0.0.1:", 0) == 0 || b->address.rfind("[127.0.0.1]:", 0) == 0;
    if (b->token.size() != kBridgeTokenSize || !loopback) std::abort();
    // Published again, it loads back the same, unless its escaped form no longer fits the file's limit (the
    // port is only checked when dialing, so a loaded address may be long).
    const std::string published = encodeBridgeState(b->address, b->token);
    if (published.size() <= kMaxBridgeFileSize) {
      auto again = loadBridge(tw::fuzz::writeScratch("again.json", published));
      if (!again.ok() || again->address != b->address || again->token != b->token) std::abort();
    }
  }
  if (size >= kBridgeTokenSize + 2) {
    std::string token(in.substr(0, kBridgeTokenSize));
    int port = (data[kBridgeTokenSize] << 8 | data[kBridgeTokenSize + 1]) % 65535 + 1;
    std::string address = "127.0.0.1:" + std::to_string(port);
    auto published = loadBridge(tw::fuzz::writeScratch("published.json", encodeBridgeState(address, token)));
    if (!published.ok() || published->address != address || published->token != token) std::abort();
  }
  return 0;
}
