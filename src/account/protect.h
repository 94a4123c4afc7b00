// Protection of the identity file's bytes for the current user.
//
// The identity file holds only protected bytes. Each platform has its protector: on Windows the system's
// data protection (DPAPI) for the current user (account/windows/dpapi_protector.h); on Linux AES-256-GCM
// under a key of the user's own (account/user_key_protector.h).
#pragma once

#include <string>
#include <string_view>

#include "account/errors.h"
#include "base/error.h"

namespace tw::account {

// Seals and opens bytes for one user. Any failure to seal or open (missing or unsafe key, damaged or
// foreign content) is kErrProtectionFailed; the size and emptiness rules live in protect()/unprotect().
class Protector {
 public:
  virtual ~Protector() = default;
  virtual base::Result<std::string> Seal(std::string_view plain) = 0;
  virtual base::Result<std::string> Open(std::string_view sealed) = 0;
};

// The protector of this process: the current user's, on this platform.
Protector& userProtector();

// The two directions of the blob protection. Empty input fails with kErrEmptyIdentity; an output larger
// than 16384 bytes fails with kErrInvalidProtected.
base::Result<std::string> protect(std::string_view plain, Protector& p = userProtector());
base::Result<std::string> unprotect(std::string_view sealed, Protector& p = userProtector());

}  // namespace tw::account
