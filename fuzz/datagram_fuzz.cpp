// Media datagrams as the agent and a viewer receive them: whatever opens must seal back to the same bytes
// (the nonce and additional data come from the header), anything sealed must open unchanged, and the agent's
// HELLO check takes exactly the one HELLO datagram of the session's hello key, nothing else.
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

tw::agent::Aead& helloKey() {
  static tw::agent::Aead a = tw::agent::aead(std::string(32, '\x22')).value();
  return a;
}

const std::string& theHello() {
  static const std::string h = tw::agent::helloDatagram(helloKey(), kSession);
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tw::agent;
  if (size == 0) return 0;
  const uint8_t op = data[0];
  std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (op & 1) {
    // rest is a payload: sealing and opening must give it back, with the same sequence and kind.
    uint32_t seq = rest.size() >= 4 ? static_cast<uint32_t>(static_cast<uint8_t>(rest[0])) << 24 | rest.size() : 7;
    if (op & 8) seq = 0;
    uint8_t kind = (op & 2) ? kKindHello : kKindVideo;
    Aead& k = (op & 4) ? helloKey() : key();
    std::string d = seal(k, kSession, seq, kind, rest);
    if (rest.size() > kMaxPayload) {
      if (!d.empty()) std::abort();
      return 0;
    }
    auto o = openPacket(k, kSession, d);
    if (!o.ok() || o->seq != seq || o->kind != kind || o->payload != rest) std::abort();
    // Under the hello key only kind 1, sequence 0 and the fixed payload pass the agent's check; the video key
    // never passes it.
    bool hello = (op & 4) && seq == 0 && kind == kKindHello && rest == kHelloPayload;
    if (acceptHello(helloKey(), kSession, d) != hello) std::abort();
    return 0;
  }
  // rest is a received datagram.
  if (acceptHello(helloKey(), kSession, rest) != (rest == theHello())) std::abort();
  auto o = openPacket(key(), kSession, rest);
  if (!o.ok()) return 0;
  if (seal(key(), kSession, o->seq, o->kind, o->payload) != rest) std::abort();
  return 0;
}
