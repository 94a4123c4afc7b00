// Media datagrams as the agent and a viewer receive them: whatever opens must seal back to the same bytes
// (the nonce and additional data come from the header), and anything sealed must open unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "agent/datagram.h"

namespace {

const std::string kSession = "\x01\x02\x03\x04\x05\x06\x07\x08";

tw::agent::Aead& key() {
  static tw::agent::Aead a = tw::agent::aead(std::string(32, '\x11')).value();
  return a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    // rest is a payload: sealing and opening must give it back, with the same sequence and kind.
    uint32_t seq = rest.size() >= 4 ? static_cast<uint32_t>(static_cast<uint8_t>(rest[0])) << 24 | rest.size() : 7;
    uint8_t kind = (data[0] & 2) ? tw::agent::kKindHello : tw::agent::kKindVideo;
    std::string d = tw::agent::seal(key(), kSession, seq, kind, rest);
    if (rest.size() > tw::agent::kMaxPayload) {
      if (!d.empty()) std::abort();
      return 0;
    }
    auto o = tw::agent::openPacket(key(), kSession, d);
    if (!o.ok() || o->seq != seq || o->kind != kind || o->payload != rest) std::abort();
    return 0;
  }
  auto o = tw::agent::openPacket(key(), kSession, rest);
  if (!o.ok()) return 0;
  if (tw::agent::seal(key(), kSession, o->seq, o->kind, o->payload) != rest) std::abort();
  return 0;
}
