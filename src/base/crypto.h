// Crypto wrappers over OpenSSL 3 (EVP interfaces only): random bytes, SHA-256, AES-256-GCM, Ed25519.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tw::base {

// Fills out with n bytes from the CSPRNG; the error text names the OpenSSL failure.
Error RandomBytes(void* out, size_t n);
// n random bytes.
Result<std::string> RandomString(size_t n);

std::string Sha256(std::string_view data);     // 32 raw bytes
std::string Sha256Hex(std::string_view data);  // 64 lower-case hex characters
std::string HexEncode(std::string_view data);  // lower-case

// Compares in time that depends only on the length; false when the lengths differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

inline constexpr Kind kErrAuthFailed{"cipher: message authentication failed"};

// AES-256-GCM with a 12-byte nonce and a 16-byte tag.
//
// One cipher context per instance, keyed once and reused for every call; only the IV is set per call, since
// this is the per-packet path of the media stream. Not thread-safe: one user at a time (moving it between
// threads is fine).
class AesGcm {
 public:
  static constexpr size_t kKeySize = 32;
  static constexpr size_t kNonceSize = 12;
  static constexpr size_t kTagSize = 16;

  // key must be 32 bytes, else "crypto/aes: invalid key size N".
  static Result<AesGcm> New(std::string_view key);

  AesGcm(AesGcm&& o) noexcept;
  AesGcm& operator=(AesGcm&& o) noexcept;
  AesGcm(const AesGcm&) = delete;
  AesGcm& operator=(const AesGcm&) = delete;
  ~AesGcm();

  // Writes plaintext.size() ciphertext bytes and then the 16-byte tag to out. out may equal plaintext.data()
  // (in-place); any other overlap is not allowed.
  Error Seal(const uint8_t nonce[kNonceSize], std::string_view aad, std::string_view plaintext, uint8_t* out);
  // in is ciphertext followed by the tag; writes in.size() - 16 plaintext bytes to out (which may equal
  // in.data()). kErrAuthFailed when in is shorter than a tag or the tag does not verify; out is then zeroed
  // so unauthenticated plaintext never escapes.
  Error Open(const uint8_t nonce[kNonceSize], std::string_view aad, std::string_view in, uint8_t* out);

 private:
  explicit AesGcm(void* ctx) : ctx_(ctx) {}
  void* ctx_ = nullptr;  // EVP_CIPHER_CTX*, kept opaque so that callers need no OpenSSL headers
};

namespace ed25519 {
inline constexpr size_t kSeedSize = 32;
inline constexpr size_t kPublicKeySize = 32;
inline constexpr size_t kSignatureSize = 64;

// The 32-byte public key of a 32-byte seed.
Result<std::string> PublicKey(std::string_view seed32);
// The 64-byte signature of message under the key derived from seed32.
Result<std::string> Sign(std::string_view seed32, std::string_view message);
// False on any bad size and on any signature that does not verify.
bool Verify(std::string_view public32, std::string_view message, std::string_view signature64);
}  // namespace ed25519

}  // namespace tw::base
