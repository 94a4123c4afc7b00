#include "portal/service.h"

#include <chrono>

#include "base/base64.h"
#include "base/crypto.h"
#include "portal/input.h"

namespace tw::portal {

Reply StoreFailure(const base::Error& err) {
  if (base::Is(err, kErrStoreUnavailable)) return Reply::Error(503, "identity_unavailable");
  return Reply::Error(500, "internal_error");
}

int64_t SystemMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string TokenHash(std::string_view token) { return base::Sha256(token); }

base::Result<std::string> NewToken() {
  auto bytes = base::RandomString(32);
  if (!bytes.ok()) return bytes.error();
  return base::Base64RawURLEncode(*bytes);
}

Caller Authenticate(Store& store, std::string_view authorization) {
  auto credential = ParseBearer(authorization);
  if (!credential) return {std::nullopt, Reply::Error(401, "unauthorized")};
  // The lookup is by hash, so the credential itself is never compared byte by byte; the stored hash is
  // compared again in constant time to keep the check independent of how the index matched.
  std::string hash = TokenHash(*credential);
  auto device = store.DeviceByCredential(hash);
  if (!device.ok()) return {std::nullopt, StoreFailure(device.error())};
  if (!*device || !(*device)->access || !base::ConstantTimeEqual((*device)->credential_hash, hash)) {
    return {std::nullopt, Reply::Error(401, "unauthorized")};
  }
  return {std::move(*device), {}};
}

}  // namespace tw::portal
