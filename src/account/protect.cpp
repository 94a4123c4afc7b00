/*
 * Passes both directions of the identity's protection through one function, so sealing and opening
 * obey the same emptiness and size rules.
 */
#include "account/protect.h"

#include <cstddef>
#include <string>

namespace tw::account {

using base::Error;
using base::Result;

namespace {

// Bounds the output only; Load already keeps its input to 8192 bytes.
constexpr size_t kMaxBlob = 16384;

Result<std::string> cryptBlob(std::string_view in, bool encrypt, Protector& p) {
  if (in.empty()) return Error(kErrEmptyIdentity);
  auto out = encrypt ? p.Seal(in) : p.Open(in);
  if (!out.ok()) return out.error();
  if (out->size() > kMaxBlob) return Error(kErrInvalidProtected);
  return out;
}

}  // namespace

Result<std::string> protect(std::string_view plain, Protector& p) { return cryptBlob(plain, true, p); }
Result<std::string> unprotect(std::string_view sealed, Protector& p) { return cryptBlob(sealed, false, p); }

}  // namespace tw::account
