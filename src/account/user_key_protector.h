// The Linux protector: AES-256-GCM under a 32-byte key of the user's own, kept in a private directory of
// the user's configuration directory, with the user id bound in as associated data: another user, or a
// copy of the file without the key, cannot open it.
#pragma once

#include <string>
#include <string_view>

#include "account/protect.h"

namespace tw::account {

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

}  // namespace tw::account
