/*
 * Turns an identity into its file and back. Save encodes the identity as JSON, seals that text
 * through the Protector and writes the result; Load runs the opposite way, checking what kind of
 * file it has before it reads and opens it. Both apply one size limit to the protected bytes, so
 * what Save writes also fits Load. The seed stays base64url text in the value and is decoded only
 * when identitySeed or identityKey needs it.
 */
#include "account/identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/io.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/private_file.h"

namespace tw::account {

using base::Error;
using base::Result;

namespace {

constexpr off_t kMaxFile = 8192;
constexpr size_t kSeedSize = 32;

// Creates dir and any missing parents with mode 0700; an existing directory (or link to one) is fine here.
Error makeDirs(const std::string& dir) {
  // stat follows links, so a link to a directory ends the recursion. For "/a/b/c" with only "/a"
  // present, the calls go down to "/a", then create "/a/b" and "/a/b/c" on the way back.
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? Error() : base::ErrnoError("mkdir " + dir, ENOTDIR);
  }
  size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (Error e = makeDirs(dir.substr(0, slash))) return e;
  }
  // EEXIST is accepted because another process may create the directory between the stat and this
  // call.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return base::ErrnoError("mkdir " + dir, errno);
  return Error();
}

// Any group or other permission bit disqualifies: 0600 passes, 0640 does not. Given lstat's
// result, a symbolic link fails too, since it is not a regular file.
bool privateRegular(const struct stat& st) {
  return S_ISREG(st.st_mode) && (st.st_mode & 077) == 0 && st.st_size <= kMaxFile;
}

}  // namespace

std::string EncodeIdentity(const Identity& id) {
  nlohmann::ordered_json j;
  j["origin"] = id.origin;
  j["seed"] = id.seed;
  if (!id.device_id.empty()) j["device_id"] = id.device_id;
  if (!id.credential.empty()) j["credential"] = id.credential;
  if (!id.email.empty()) j["email"] = id.email;
  // With the replace handler, invalid UTF-8 in a field becomes U+FFFD; the default handler would
  // throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<Identity> NewIdentity(std::string origin) {
  std::string seed(kSeedSize, '\0');
  if (Error e = base::RandomBytes(seed.data(), seed.size())) return e;
  Identity id;
  id.origin = std::move(origin);
  id.seed = base::Base64RawURLEncode(seed);
  return id;
}

Result<Identity> Load(const std::string& path, Protector& p) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // Saved first, because building the message may change errno.
    int err = errno;
    Error sys = base::ErrnoError("lstat " + path, err);
    if (err == ENOENT) return Error(kErrNotExist, sys.message());
    return sys;
  }
  if (!privateRegular(st)) return Error(kErrNotPrivateFile);

  // O_NOFOLLOW and the second check close the window in which the entry could be swapped after lstat.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ELOOP) return Error(kErrNotPrivateFile);
    return base::ErrnoError("open " + path, errno);
  }
  if (::fstat(fd.get(), &st) != 0) return base::ErrnoError("stat " + path, errno);
  if (!privateRegular(st)) return Error(kErrNotPrivateFile);

  // One byte of room beyond the limit shows a file that grew after fstat: 8193 bytes read means
  // too large, 8192 is still accepted.
  std::string data(static_cast<size_t>(kMaxFile) + 1, '\0');
  size_t got = 0;
  while (got < data.size()) {
    ssize_t r = ::read(fd.get(), data.data() + got, data.size() - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoError("read " + path, errno);
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  if (got > static_cast<size_t>(kMaxFile)) return Error(kErrNotPrivateFile);
  data.resize(got);

  // An empty file passes the checks above and fails here with kErrEmptyIdentity.
  auto plain = unprotect(data, p);
  if (!plain.ok()) return plain.error();
  Identity id;
  base::RecordDecoder dec;
  dec.String("origin", &id.origin)
      .String("seed", &id.seed)
      .String("device_id", &id.device_id)
      .String("credential", &id.credential)
      .String("email", &id.email);
  if (Error e = dec.Decode(*plain)) return e;
  return id;
}

Error Save(const std::string& path, const Identity& id, Protector& p) {
  std::string dir = base::DirName(path);
  if (Error e = makeDirs(dir)) return e;
  struct stat st {};
  // lstat refuses a link as the last component, although makeDirs accepts one.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & 077) != 0) {
    return Error(kErrDirNotPrivate);
  }
  // No entry yet is the normal first save; links and other non-regular entries are never replaced.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return Error(kErrUnsafePath);
  } else if (errno != ENOENT) {
    return base::ErrnoError("lstat " + path, errno);
  }

  auto sealed = protect(EncodeIdentity(id), p);
  if (!sealed.ok()) return sealed.error();
  // A file Load would refuse must not replace a readable one (an enrollment saved that way would be lost).
  if (sealed->size() > static_cast<size_t>(kMaxFile)) return Error(kErrInvalidProtected);

  return base::WritePrivateFile(path, *sealed, {.temp_prefix = ".account-"});
}

Result<std::string> identitySeed(const Identity& id) {
  auto seed = base::Base64RawURLDecode(id.seed);
  // Bad base64url and a wrong length give the same error, so callers have one case to handle.
  if (!seed.ok() || seed->size() != kSeedSize) return Error(kErrInvalidIdentity);
  return seed;
}

Result<std::string> identityKey(const Identity& id) {
  auto seed = identitySeed(id);
  if (!seed.ok()) return seed.error();
  auto pub = base::ed25519::PublicKey(*seed);
  if (!pub.ok()) return Error(kErrInvalidIdentity);
  return *seed + *pub;
}

}  // namespace tw::account
