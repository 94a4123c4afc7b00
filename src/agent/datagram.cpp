#include "agent/datagram.h"

#include <cstring>

namespace tw::agent {
namespace {

void putHeader(uint8_t* out, std::string_view session, uint32_t seq, uint8_t kind) {
  std::memcpy(out, kDatagramMagic.data(), 4);
  std::memcpy(out + 4, session.data(), kSessionIdSize);
  out[12] = static_cast<uint8_t>(seq >> 24);
  out[13] = static_cast<uint8_t>(seq >> 16);
  out[14] = static_cast<uint8_t>(seq >> 8);
  out[15] = static_cast<uint8_t>(seq);
  out[16] = kind;
}

std::string_view headerOf(const uint8_t* p) { return {reinterpret_cast<const char*>(p), kHeaderSize}; }

}  // namespace

base::Result<Aead> aead(std::string_view key) { return Aead::New(key); }

size_t sealInto(Aead& a, std::string_view session, uint32_t seq, uint8_t kind, std::string_view payload, uint8_t* out) {
  if (session.size() != kSessionIdSize || payload.size() > kMaxPayload) return 0;
  putHeader(out, session, seq, kind);
  if (a.Seal(out + 4, headerOf(out), payload, out + kHeaderSize)) return 0;
  return payload.size() + kDatagramOverhead;
}

std::string seal(Aead& a, std::string_view session, uint32_t seq, uint8_t kind, std::string_view payload) {
  if (session.size() != kSessionIdSize || payload.size() > kMaxPayload) return {};
  std::string out(payload.size() + kDatagramOverhead, '\0');
  size_t n = sealInto(a, session, seq, kind, payload, reinterpret_cast<uint8_t*>(out.data()));
  if (n == 0) return {};
  return out;
}

base::Result<Opened> openPacket(Aead& a, std::string_view session, std::string_view datagram) {
  if (datagram.size() < kMinDatagram || datagram.size() > kMaxDatagram || datagram.substr(0, 4) != kDatagramMagic ||
      session.size() != kSessionIdSize || datagram.substr(4, kSessionIdSize) != session) {
    return kErrDatagram;
  }
  const auto* p = reinterpret_cast<const uint8_t*>(datagram.data());
  Opened o;
  o.seq = (uint32_t{p[12]} << 24) | (uint32_t{p[13]} << 16) | (uint32_t{p[14]} << 8) | p[15];
  o.kind = p[16];
  o.payload.resize(datagram.size() - kDatagramOverhead);
  if (base::Error err = a.Open(p + 4, datagram.substr(0, kHeaderSize), datagram.substr(kHeaderSize),
                               reinterpret_cast<uint8_t*>(o.payload.data()))) {
    return err;
  }
  return o;
}

std::string helloDatagram(Aead& helloKey, std::string_view session) {
  return seal(helloKey, session, 0, kKindHello, kHelloPayload);
}

bool acceptHello(Aead& helloKey, std::string_view session, std::string_view datagram) {
  auto opened = openPacket(helloKey, session, datagram);
  return opened.ok() && opened->kind == kKindHello && opened->seq == 0 && opened->payload == kHelloPayload;
}

}  // namespace tw::agent
