#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "account/user_key_protector.h"
#include "base/crypto.h"
#include "base/io.h"
#include "base/paths.h"
#include "base/private_file.h"

namespace tw::account {

using base::Error;
using base::Result;

namespace {

constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
// Format byte of the sealed form, so that a later scheme can be told apart.
constexpr char kVersion = 1;
constexpr char kKeyName[] = "identity.key";

Error protectionFailed() { return Error(kErrProtectionFailed); }

// Associated data: names the purpose and the user, so the bytes open only for the user who sealed them.
std::string associatedData() { return "tidewell identity v1 uid=" + std::to_string(::geteuid()); }

bool privateOwned(const struct stat& st) { return st.st_uid == ::geteuid() && (st.st_mode & 077) == 0; }

// Creates dir and its missing parents; directories created here get mode 0700.
bool makeDirs(const std::string& dir) {
  if (dir.empty()) return false;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !makeDirs(dir.substr(0, slash))) return false;
  return ::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST;
}

// Reads the key from an open key file after checking what the descriptor really refers to.
Result<std::string> readKey(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !privateOwned(st) ||
      st.st_size != static_cast<off_t>(kKeySize)) {
    return protectionFailed();
  }
  std::string key(kKeySize + 1, '\0');
  size_t got = 0;
  while (got < key.size()) {
    ssize_t r = ::read(fd, key.data() + got, key.size() - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  if (got != kKeySize) return protectionFailed();
  key.resize(kKeySize);
  return key;
}

// Writes a fresh key under a temporary name and links it into place: link() fails when another process
// created the key first, and then that key is used. The key is never visible half-written.
Error createKey(const std::string& path) {
  std::string key(kKeySize, '\0');
  if (base::RandomBytes(key.data(), key.size())) return protectionFailed();
  if (base::WritePrivateFile(path, key, {.temp_prefix = ".key-", .keep_existing = true})) return protectionFailed();
  return Error();
}

}  // namespace

UserKeyProtector::UserKeyProtector(std::string key_dir) : key_dir_(std::move(key_dir)) {}

Result<std::string> UserKeyProtector::DefaultKeyDir() {
  auto dir = base::UserConfigDir();
  if (!dir.ok()) return protectionFailed();  // no usable location (a relative setting is none)
  return *dir + "/tidewell-identity";
}

Result<std::string> UserKeyProtector::Key(bool create) {
  std::string dir = key_dir_;
  if (dir.empty()) {
    auto d = DefaultKeyDir();
    if (!d.ok()) return d.error();
    dir = *d;
  }
  if (create && !makeDirs(dir)) return protectionFailed();
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !privateOwned(st)) return protectionFailed();

  std::string path = dir + "/" + kKeyName;
  for (int attempt = 0; attempt < 2; ++attempt) {
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.valid()) return readKey(fd.get());
    if (errno != ENOENT || !create) break;
    if (Error e = createKey(path)) return e;
  }
  return protectionFailed();
}

Result<std::string> UserKeyProtector::Seal(std::string_view plain) {
  auto key = Key(true);
  if (!key.ok()) return key.error();
  auto gcm = base::AesGcm::New(*key);
  if (!gcm.ok()) return protectionFailed();
  std::string out(1 + kNonceSize + plain.size() + kTagSize, '\0');
  out[0] = kVersion;
  auto* nonce = reinterpret_cast<uint8_t*>(out.data() + 1);
  if (base::RandomBytes(nonce, kNonceSize)) return protectionFailed();
  if (gcm->Seal(nonce, associatedData(), plain, reinterpret_cast<uint8_t*>(out.data() + 1 + kNonceSize))) {
    return protectionFailed();
  }
  return out;
}

Result<std::string> UserKeyProtector::Open(std::string_view sealed) {
  if (sealed.size() < 1 + kNonceSize + kTagSize || sealed[0] != kVersion) return protectionFailed();
  auto key = Key(false);
  if (!key.ok()) return key.error();
  auto gcm = base::AesGcm::New(*key);
  if (!gcm.ok()) return protectionFailed();
  uint8_t nonce[kNonceSize];
  std::copy_n(reinterpret_cast<const uint8_t*>(sealed.data() + 1), kNonceSize, nonce);
  std::string_view body = sealed.substr(1 + kNonceSize);
  std::string out(body.size() - kTagSize, '\0');
  if (gcm->Open(nonce, associatedData(), body, reinterpret_cast<uint8_t*>(out.data()))) return protectionFailed();
  return out;
}

Protector& userProtector() {
  static UserKeyProtector p;
  return p;
}

}  // namespace tw::account
