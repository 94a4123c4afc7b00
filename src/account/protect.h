// Protection of the identity file's bytes for the current user.
//
// The identity file holds only protected bytes. On Linux the protection is AES-256-GCM under a 32-byte key
// of the user's own, kept in a private directory of the user's configuration directory, with the user id
// bound in as associated data: another user, or a copy of the file without the key, cannot open it.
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

// AES-256-GCM under the per-user key file "identity.key" in the key directory. Seal creates the directory
// (0700) and the key (0600, exclusively) when missing; Open never creates anything. The directory must be
// a real directory and the key a regular file, both owned by the user with no group or other access.
class UserKeyProtector : public Protector {
 public:
  // An empty key_dir means the default, resolved at each call so the environment is read when used.
  explicit UserKeyProtector(std::string key_dir = {});
  base::Result<std::string> Seal(std::string_view plain) override;
  base::Result<std::string> Open(std::string_view sealed) override;

  // "$XDG_CONFIG_HOME/tidewell-identity", else "$HOME/.config/tidewell-identity".
  static base::Result<std::string> DefaultKeyDir();

 private:
  base::Result<std::string> Key(bool create);
  std::string key_dir_;
};

// The protector of this process: the current user's key.
Protector& userProtector();

// The two directions of the blob protection. Empty input fails with kErrEmptyIdentity; an output larger
// than 16384 bytes fails with kErrInvalidProtected.
base::Result<std::string> protect(std::string_view plain, Protector& p = userProtector());
base::Result<std::string> unprotect(std::string_view sealed, Protector& p = userProtector());

}  // namespace tw::account
