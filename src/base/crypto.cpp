#include "base/crypto.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <cstring>
#include <memory>

namespace tw::base {
namespace {

// The text of the oldest queued OpenSSL error (the queue is cleared so that later calls start clean).
std::string OpensslReason() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

Error OpensslError(std::string_view what) { return Error(std::string(what) + ": " + OpensslReason()); }

EVP_CIPHER_CTX* Cipher(void* p) { return static_cast<EVP_CIPHER_CTX*>(p); }

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

const unsigned char* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

Error RandomBytes(void* out, size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  // RAND_bytes takes an int count; draw large requests in pieces.
  while (n > 0) {
    int chunk = n > INT_MAX ? INT_MAX : static_cast<int>(n);
    if (RAND_bytes(p, chunk) != 1) return OpensslError("crypto/rand: RAND_bytes failed");
    p += chunk;
    n -= static_cast<size_t>(chunk);
  }
  return {};
}

Result<std::string> RandomString(size_t n) {
  std::string s(n, '\0');
  if (Error err = RandomBytes(s.data(), n)) return err;
  return s;
}

std::string Sha256(std::string_view data) {
  std::string out(32, '\0');
  unsigned int len = 0;
  // EVP_Digest with SHA-256 cannot fail short of memory exhaustion, which aborts elsewhere anyway.
  EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &len, EVP_sha256(), nullptr);
  return out;
}

std::string Sha256Hex(std::string_view data) { return HexEncode(Sha256(data)); }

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

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Result<AesGcm> AesGcm::New(std::string_view key) {
  if (key.size() != kKeySize) return Error("crypto/aes: invalid key size " + std::to_string(key.size()));
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return OpensslError("crypto/aes: EVP_CIPHER_CTX_new failed");
  AesGcm g(ctx);
  // GCM's key schedule is the same for both directions, so one context keyed here serves Seal and Open;
  // each call only switches the direction and sets the IV. 12 bytes is GCM's default IV length.
  if (EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, Bytes(key), nullptr) != 1) {
    return OpensslError("crypto/aes: cipher setup failed");
  }
  return g;
}

AesGcm::AesGcm(AesGcm&& o) noexcept : ctx_(o.ctx_) { o.ctx_ = nullptr; }

AesGcm& AesGcm::operator=(AesGcm&& o) noexcept {
  if (this != &o) {
    EVP_CIPHER_CTX_free(Cipher(ctx_));
    ctx_ = o.ctx_;
    o.ctx_ = nullptr;
  }
  return *this;
}

AesGcm::~AesGcm() { EVP_CIPHER_CTX_free(Cipher(ctx_)); }

Error AesGcm::Seal(const uint8_t nonce[kNonceSize], std::string_view aad, std::string_view plaintext, uint8_t* out) {
  EVP_CIPHER_CTX* ctx = Cipher(ctx_);
  if (!ctx) return Error("crypto/aes: use of moved-from cipher");
  if (aad.size() > INT_MAX || plaintext.size() > INT_MAX) return Error("crypto/aes: message too large");
  int len = 0;
  unsigned char final_block[kTagSize];  // GCM is a stream mode: Final writes nothing, but takes a buffer
  if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) != 1 ||
      (!aad.empty() && EVP_EncryptUpdate(ctx, nullptr, &len, Bytes(aad), static_cast<int>(aad.size())) != 1) ||
      (!plaintext.empty() &&
       EVP_EncryptUpdate(ctx, out, &len, Bytes(plaintext), static_cast<int>(plaintext.size())) != 1) ||
      EVP_EncryptFinal_ex(ctx, final_block, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, out + plaintext.size()) != 1) {
    return OpensslError("crypto/aes: seal failed");
  }
  return {};
}

Error AesGcm::Open(const uint8_t nonce[kNonceSize], std::string_view aad, std::string_view in, uint8_t* out) {
  EVP_CIPHER_CTX* ctx = Cipher(ctx_);
  if (!ctx) return Error("crypto/aes: use of moved-from cipher");
  if (in.size() < kTagSize) return kErrAuthFailed;
  if (aad.size() > INT_MAX || in.size() > INT_MAX) return Error("crypto/aes: message too large");
  const size_t n = in.size() - kTagSize;
  // The tag is copied first: with in-place opening the plaintext overwrites nothing past n, but keeping
  // our own copy makes the order of reads irrelevant.
  unsigned char tag[kTagSize];
  std::memcpy(tag, in.data() + n, kTagSize);
  int len = 0;
  if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) != 1 ||
      (!aad.empty() && EVP_DecryptUpdate(ctx, nullptr, &len, Bytes(aad), static_cast<int>(aad.size())) != 1) ||
      (n > 0 && EVP_DecryptUpdate(ctx, out, &len, Bytes(in), static_cast<int>(n)) != 1) ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag) != 1) {
    if (n > 0) OPENSSL_cleanse(out, n);
    return OpensslError("crypto/aes: open failed");
  }
  unsigned char final_block[kTagSize];
  if (EVP_DecryptFinal_ex(ctx, final_block, &len) != 1) {
    if (n > 0) OPENSSL_cleanse(out, n);
    ERR_clear_error();
    return kErrAuthFailed;
  }
  return {};
}

namespace ed25519 {
namespace {

Result<Pkey> PrivateKey(std::string_view seed) {
  if (seed.size() != kSeedSize) return Error("ed25519: bad seed length: " + std::to_string(seed.size()));
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, Bytes(seed), seed.size()));
  if (!key) return OpensslError("ed25519: key setup failed");
  return key;
}

}  // namespace

Result<std::string> PublicKey(std::string_view seed32) {
  auto key = PrivateKey(seed32);
  if (!key) return key.error();
  std::string pub(kPublicKeySize, '\0');
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key->get(), reinterpret_cast<unsigned char*>(pub.data()), &len) != 1 ||
      len != kPublicKeySize) {
    return OpensslError("ed25519: public key derivation failed");
  }
  return pub;
}

Result<std::string> Sign(std::string_view seed32, std::string_view message) {
  auto key = PrivateKey(seed32);
  if (!key) return key.error();
  MdCtx md(EVP_MD_CTX_new());
  std::string sig(kSignatureSize, '\0');
  size_t len = sig.size();
  // Ed25519 signs the message itself (no pre-hash), so the digest is null and the one-shot call is required.
  if (!md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key->get()) != 1 ||
      EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, Bytes(message), message.size()) !=
          1 ||
      len != kSignatureSize) {
    return OpensslError("ed25519: signing failed");
  }
  return sig;
}

bool Verify(std::string_view public32, std::string_view message, std::string_view signature64) {
  if (public32.size() != kPublicKeySize || signature64.size() != kSignatureSize) return false;
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, Bytes(public32), public32.size()));
  MdCtx md(EVP_MD_CTX_new());
  bool ok = key && md && EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
            EVP_DigestVerify(md.get(), Bytes(signature64), signature64.size(), Bytes(message), message.size()) == 1;
  ERR_clear_error();  // a rejected signature leaves reasons in the queue that no caller reads
  return ok;
}

}  // namespace ed25519
}  // namespace tw::base
