// The peer's certificate binding lines (line splitting, fingerprint hex, strict base64, the binding check and
// certificate parsing) over arbitrary descriptions. Inputs that bind correctly must give back the bytes of
// the certificate line, and our own binding of any description reads back as our certificate.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/crypto.h"
#include "control/transport_identity.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto peer = tw::control::transportPeer(text);
  if (peer.ok()) {
    if (!peer->certificate || peer->der.empty() || peer->der.size() > tw::control::kMaxPeerCertificate) abort();
    if (tw::base::Sha256(peer->der) != peer->fingerprint) abort();
    if (tw::control::certificateDER(peer->certificate.get()) != peer->der) abort();
  }
  // Our own binding appended to the same text: either refused (the text already binds) or read back as
  // exactly our certificate.
  static const tw::control::TransportIdentity own = tw::control::NewTransportIdentity().value();
  auto bound = own.bind(text);
  if (bound.ok()) {
    auto back = tw::control::transportPeer(*bound);
    if (!back.ok() || back->der != own.chain.front()) abort();
  }
  return 0;
}
