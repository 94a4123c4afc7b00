#pragma once
// A compact JWS whose signature differs from the original in one bit. Editing the base64url text instead
// can leave the signature as it was: the last character carries spare bits, and a replacement letter may
// equal the one it replaces.
#include <string>

#include "base/base64.h"

namespace tw::testsupport {

inline std::string BendSignature(const std::string& compact) {
  size_t dot = compact.rfind('.');
  auto sig = base::Base64RawURLDecode(compact.substr(dot + 1));
  if (dot == std::string::npos || !sig.ok() || sig->empty()) return compact + "!";  // never a valid JWS either
  (*sig)[0] ^= 0x01;
  return compact.substr(0, dot + 1) + base::Base64RawURLEncode(*sig);
}

}  // namespace tw::testsupport
