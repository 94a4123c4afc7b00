/*
 * Turns store errors and bearer credentials into answers of the JSON API, and makes and hashes
 * secret tokens. Authenticate hashes the presented credential, looks the device up by that hash
 * and gives back either the device or the refusal to send. A store error on the way goes through
 * StoreFailure, which reports it and picks 503 or 500. Reports from all threads meet in one
 * process-wide FailureLog, whose mutex guards the counts per kind.
 */
#include "portal/service.h"

#include <chrono>
#include <iostream>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/sync.h"
#include "portal/input.h"

namespace tw::portal {

Reply StoreFailure(const base::Error& err) {
  ReportStoreFailure(err);
  if (base::Is(err, kErrStoreUnavailable)) return Reply::Error(503, "identity_unavailable");
  return Reply::Error(500, "internal_error");
}

void FailureLog::Report(const base::Error& err) {
  const std::string kind = base::Is(err, kErrStoreUnavailable)
                               ? "store unavailable: busy, locked or out of reach (answered 503, clients retry)"
                               : err.message();
  const int64_t now = now_ms_();
  std::string line;
  {
    base::MutexLock lock(mu_);
    auto it = seen_.find(kind);
    // A kind said at 0 ms is only counted at 59,999 ms; at 60,000 ms it is said again, together
    // with that count.
    if (it != seen_.end() && now - it->second.said_ms < kQuietMs) {
      ++it->second.since;
      return;
    }
    if (it == seen_.end()) {
      // Kinds are few (the store's messages); should they not be, the oldest are forgotten.
      if (seen_.size() >= kMaxKinds) {
        std::erase_if(seen_, [&](const auto& e) { return now - e.second.said_ms >= kQuietMs; });
      }
      // If 64 kinds were all said within the last minute, a new one is dropped unsaid, which
      // bounds the map.
      if (seen_.size() >= kMaxKinds) return;
      it = seen_.emplace(kind, Seen{}).first;
    }
    line = "tidewell-portal: " + kind;
    if (it->second.since > 0) line += " (" + std::to_string(it->second.since) + " more since the last report)";
    it->second = Seen{now, 0};
  }
  // Called after the lock is released, so slow output does not hold up other threads that report.
  sink_(line);
}

void ReportStoreFailure(const base::Error& err) {
  static FailureLog log(SystemMillis, [](const std::string& line) { std::cerr << line << std::endl; });
  log.Report(err);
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
