// The interactive bridge file: only a loopback address and a 32-byte token load.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "agent/bridge.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string path =
      tw::fuzz::writeScratch("stream-bridge.json", std::string_view(reinterpret_cast<const char*>(data), size));
  auto b = tw::agent::loadBridge(path);
  if (!b.ok()) return 0;
  if (b->token.size() != 32 || b->address.rfind("127.0.0.1:", 0) != 0) std::abort();
  return 0;
}
