// The computer's account identity and its protected file.
//
// An identity is a value: every operation takes a copy. The file holds only the protected bytes of the
// identity's JSON text (see protect.h); it is replaced as a whole by each Save, so readers see either the
// old or the new content.
#pragma once

#include <string>

#include "account/errors.h"
#include "account/protect.h"
#include "base/error.h"

namespace tw::account {

struct Identity {
  std::string origin;      // normalised service origin (Client::New)
  std::string seed;        // Ed25519 seed, 32 bytes in unpadded base64url; a secret
  std::string device_id;   // issued at enrollment, 43 characters; empty when unenrolled
  std::string credential;  // bearer credential issued at enrollment; a secret; empty when unenrolled
  std::string email;       // account e-mail; empty when unenrolled

  bool operator==(const Identity&) const = default;
};

// JSON form: origin, seed, then device_id, credential and email when non-empty, in this order.
std::string EncodeIdentity(const Identity& id);

// A fresh, unenrolled identity with a random seed. Writes nothing.
base::Result<Identity> NewIdentity(std::string origin);

// Reads and opens the identity file. A missing file fails with kErrNotExist (and only then); a path that
// is not a private regular file of at most 8192 bytes fails with kErrNotPrivateFile. The fields are not
// validated: each user checks what it relies on.
base::Result<Identity> Load(const std::string& path, Protector& p = userProtector());

// Protects and writes the identity atomically: a temporary ".account-*" file in the same directory, synced
// and renamed onto path. The directory is created (0700) when missing and must be a private directory. An
// identity whose protected form exceeds Load's 8192-byte limit fails with kErrInvalidProtected. On failure
// the previous file is untouched and no temporary file is left.
base::Error Save(const std::string& path, const Identity& id, Protector& p = userProtector());

// The 64-byte Ed25519 private key (seed followed by public key). kErrInvalidIdentity unless the seed is
// strict unpadded base64url of 32 bytes.
base::Result<std::string> identityKey(const Identity& id);

// The strictly decoded 32-byte seed, or kErrInvalidIdentity.
base::Result<std::string> identitySeed(const Identity& id);

}  // namespace tw::account
