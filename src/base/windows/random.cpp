// The Windows build's random source and hexadecimal form (the Linux build has them from OpenSSL in
// crypto.cpp): the system's cryptographically secure generator, BCryptGenRandom of bcrypt.dll.
#include <windows.h>

#include <climits>
#include <string>

#include "base/crypto.h"
#include "base/windows/proc.h"

namespace tw::base {

namespace {
using BCryptGenRandomFn = LONG(WINAPI*)(void*, unsigned char*, ULONG, ULONG);
constexpr ULONG kUseSystemPreferredRng = 0x00000002;  // BCRYPT_USE_SYSTEM_PREFERRED_RNG
}  // namespace

Error RandomBytes(void* out, size_t n) {
  static const auto gen = win32::Proc<BCryptGenRandomFn>(L"bcrypt.dll", "BCryptGenRandom");
  if (!gen) return Error("crypto/rand: BCryptGenRandom unavailable");
  auto* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    const ULONG chunk = n > ULONG_MAX ? ULONG_MAX : static_cast<ULONG>(n);
    if (gen(nullptr, p, chunk, kUseSystemPreferredRng) != 0) return Error("crypto/rand: BCryptGenRandom failed");
    p += chunk;
    n -= chunk;
  }
  return {};
}

Result<std::string> RandomString(size_t n) {
  std::string s(n, '\0');
  if (Error err = RandomBytes(s.data(), n)) return err;
  return s;
}

std::string HexEncode(std::string_view data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (unsigned char c : data) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

}  // namespace tw::base
