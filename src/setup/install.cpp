/*
 * Verifies an extracted bundle against its manifest and copies it into a directory named after the
 * manifest's hash. Inspect only reads: it checks the paths, decodes the manifest, walks the tree
 * so that files and entries match one to one, and returns a plan. Install inspects again, copies
 * each entry into a fresh staging directory while hashing the bytes, and renames that directory as
 * its last change. Both work from directory descriptors and refuse links, so a component swapped
 * for a link midway is not followed. The version path appears only after the files have been
 * copied and synced.
 */
#include "setup/install.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <set>

#include <openssl/evp.h>

#include "base/crypto.h"
#include "base/io.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/utf8.h"
#include "rendezvous/unicode.h"

namespace tw::setup {

using base::ErrnoError;
using base::Error;
using base::Result;
using base::UniqueFd;

namespace {

// A view of a literal, so data() ends in NUL and can be handed to the system calls below.
constexpr std::string_view kManifestName = "manifest.json";
constexpr size_t kChunk = 256 * 1024;

// SHA-256 over data that arrives in pieces.
class Sha256Stream {
 public:
  Sha256Stream() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256Stream() { EVP_MD_CTX_free(ctx_); }
  // The context is freed in the destructor, so a copy would free it twice.
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void Update(const char* data, size_t n) { EVP_DigestUpdate(ctx_, data, n); }
  // Finishes the digest, so it is called once, after the last Update.
  std::string Hex() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, out, &n);
    return base::HexEncode(std::string_view(reinterpret_cast<const char*>(out), n));
  }

 private:
  EVP_MD_CTX* ctx_;
};

// What a bundle for one platform must look like. The manifest's target and platform must both
// equal the values here, and an empty value means the manifest leaves that member empty or out.
// The suffix is added to the required program names, and wrong is the error for a mismatch.
struct PlatformRule {
  std::string_view name, target, platform;
  const base::Kind* wrong;
  std::string_view launcher, suffix;
};

constexpr PlatformRule kPlatforms[] = {
    {"linux", "", "linux-x64", &kErrLinuxPackage, "Start-Solvane-Host.sh", ""},
    {"darwin", "darwin", "", &kErrDarwinPackage, "Start-Solvane-Host.command", ""},
    {"windows", "windows", "", &kErrWindowsPackage, "Start-Solvane-Host.cmd", ".exe"},
};

// Changes ASCII letters only, whatever the locale, which is enough for hex digits.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// True when the component begins or ends with Unicode white space.
bool spaceAtEdge(std::string_view comp) {
  // The component must not be empty, or the size minus one below would wrap around; validName
  // refuses empty components first.
  char32_t first = 0, last = 0;
  if (base::DecodeRune(comp, 0, &first) > 0 && rendezvous::isSpaceRune(first)) return true;
  // Steps back over at most three UTF-8 continuation bytes to find the start of the last
  // character. For U+3000, stored as E3 80 80, start moves from 2 to 0 and the decoder sees all
  // three bytes.
  size_t start = comp.size() - 1;
  while (start > 0 && comp.size() - start < 4 && (static_cast<unsigned char>(comp[start]) & 0xC0) == 0x80) start--;
  return base::DecodeRune(comp, start, &last) == comp.size() - start && rendezvous::isSpaceRune(last);
}

// Keeps empty parts: "/a" gives "" and "a", "a/" gives "a" and "", and "" gives one empty part.
// validName needs them to refuse doubled or trailing slashes, and callers can use back() because
// the result is not empty.
std::vector<std::string> splitPath(std::string_view p) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= p.size()) {
    size_t slash = p.find('/', start);
    if (slash == std::string_view::npos) slash = p.size();
    parts.emplace_back(p.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

std::string join(const std::string& dir, std::string_view name) {
  if (dir.empty() || dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

// The root is its own parent, which is how the upward loop in canonical knows where to stop.
std::string parentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Opens an absolute directory one component at a time from "/", never following a link. A component that is
// a link gives kErrSymlinkPath; with create, missing components are made with mode 0700.
Result<UniqueFd> openDirectory(const std::string& path, bool create) {
  UniqueFd cur(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!cur.valid()) return ErrnoError("open /", errno);
  std::string sofar;
  for (const std::string& comp : splitPath(path)) {
    // The leading slash gives an empty first part.
    if (comp.empty()) continue;
    sofar += "/" + comp;
    // O_NOFOLLOW guards only the last component of a path, so each call is given exactly one.
    int fd = ::openat(cur.get(), comp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && create) {
      // Another process may have made the directory since the failed open, so EEXIST is fine; the
      // second open applies the same flags to whatever is there now.
      if (::mkdirat(cur.get(), comp.c_str(), 0700) != 0 && errno != EEXIST) return ErrnoError("mkdir " + sofar, errno);
      fd = ::openat(cur.get(), comp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
      if (errno == ELOOP) return Error(kErrSymlinkPath);
      return ErrnoError("open " + sofar, errno);
    }
    cur.Reset(fd);
  }
  return cur;
}

// Hashes the file `name` of directory dirfd (AT_FDCWD and a path for plain paths); `shown` names it in errors.
Result<FileDigest> hashAt(int dirfd, const std::string& name, const std::string& shown) {
  struct stat examined {};
  if (::fstatat(dirfd, name.c_str(), &examined, AT_SYMLINK_NOFOLLOW) != 0) return ErrnoError("lstat " + shown, errno);
  if (!S_ISREG(examined.st_mode) || examined.st_size > kMaxFileBytes) return Error(kErrRegularFile);
  // O_NONBLOCK: if a pipe took the file's place, opening it must not wait for a writer.
  UniqueFd fd(::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ELOOP) return Error(kErrFileChanged);
    return ErrnoError("open " + shown, errno);
  }
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return ErrnoError("stat " + shown, errno);
  // Device and inode tie the opened file to the one examined above. A file swapped in between has
  // another identity and is reported as changed.
  if (opened.st_dev != examined.st_dev || opened.st_ino != examined.st_ino || !S_ISREG(opened.st_mode)) {
    return Error(kErrFileChanged);
  }
  Sha256Stream h;
  std::string buf(kChunk, '\0');
  int64_t total = 0;
  // One byte more than the maximum lets the loop notice a file that grows past it, and still
  // bounds the reading.
  const int64_t limit = kMaxFileBytes + 1;
  while (total < limit) {
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), limit - total));
    ssize_t n = ::read(fd.get(), buf.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("read " + shown, errno);
    }
    if (n == 0) break;
    h.Update(buf.data(), static_cast<size_t>(n));
    total += n;
  }
  // Catches a file that shrank or grew while being read. The examined size is at most
  // kMaxFileBytes, so a read that reached the limit also fails here.
  if (total != examined.st_size) return Error(kErrFileChangedOrLimit);
  return FileDigest{h.Hex(), total};
}

// Running totals shared by the whole recursion. The hashes are only referenced, so the plan that
// holds them must outlive the walk.
struct Walk {
  const std::map<std::string, std::string>& hashes;
  int64_t count = 0;
  int64_t bytes = 0;
};

// Visits the tree below dirfd in lexical order, checking every file against the manifest.
Error walkTree(int dirfd, const std::string& dirPath, const std::string& rel, Walk& w) {
  // closedir closes the descriptor that the stream was given, so the stream gets a duplicate and
  // dirfd stays open for the lookups below. Both share one read offset, which is why the stream is
  // rewound before use.
  int dup = ::dup(dirfd);
  if (dup < 0) return ErrnoError("open " + dirPath, errno);
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(dup), ::closedir);
  if (!dir) {
    // Saved first, because close may overwrite errno.
    int e = errno;
    ::close(dup);
    return ErrnoError("open " + dirPath, e);
  }
  ::rewinddir(dir.get());
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    dirent* d = ::readdir(dir.get());
    if (!d) {
      if (errno != 0) return ErrnoError("readdirent " + dirPath, errno);
      break;
    }
    std::string n = d->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  // The system lists names in no fixed order; sorting makes the same bundle give the same first
  // error each time.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::string path = join(dirPath, name);
    // Manifest names are relative to the bundle and use slashes, so "ffmpeg" found in "bin" is
    // looked up as "bin/ffmpeg".
    std::string relName = rel.empty() ? name : rel + "/" + name;
    struct stat st {};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return ErrnoError("lstat " + path, errno);
    if (S_ISLNK(st.st_mode)) return Error(kErrPackageSymlink);
    if (S_ISDIR(st.st_mode)) {
      UniqueFd sub(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub.valid()) {
        if (errno == ELOOP) return Error(kErrPackageSymlink);
        return ErrnoError("open " + path, errno);
      }
      if (Error err = walkTree(sub.get(), path, relName, w)) return err;
      continue;
    }
    // Only the manifest at the top is exempt. A file of the same name in a subdirectory has a
    // longer relative name and needs an entry like any other.
    if (relName == kManifestName) continue;
    auto it = w.hashes.find(relName);
    if (it == w.hashes.end()) return Error(kErrUnmanifested);
    auto digest = hashAt(dirfd, name, path);
    // A file that cannot be hashed is reported in the same way as one with the wrong hash, with
    // its relative name appended to the error text.
    if (!digest.ok() || digest->hex != it->second) {
      return Error(kErrIntegrity, std::string(kErrIntegrity.text) + relName);
    }
    w.count++;
    w.bytes += digest->size;
    if (w.bytes > kMaxPackageBytes) return Error(kErrTooLarge);
  }
  return Error();
}

// True for an empty string; Inspect checks the length of 64 before calling it.
bool isLowerHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Reads at most limit bytes of an open file; more than limit is reported as `over`.
Result<std::string> readBounded(int fd, int64_t limit, bool* over) {
  std::string data;
  std::string buf(64 * 1024, '\0');
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("read", errno);
    }
    if (n == 0) break;
    data.append(buf.data(), static_cast<size_t>(n));
    // Tested after the append, so the data can run past the limit by up to one buffer. Callers
    // must look at over before they use the result.
    if (static_cast<int64_t>(data.size()) > limit) {
      *over = true;
      break;
    }
  }
  return data;
}

// A write may take fewer bytes than offered, so the loop advances by what was accepted until
// nothing is left.
Error writeAll(int fd, const char* data, size_t n, const std::string& shown = "") {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("write " + shown, errno);
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return Error();
}

// Opens the manifested file `entry` below the bundle's directory without following any link.
Result<UniqueFd> openEntry(int srcfd, const std::string& entry, const std::string& shown) {
  std::vector<std::string> parts = splitPath(entry);
  // Owns the subdirectory opened last. The srcfd descriptor belongs to the caller, so it is only
  // borrowed through cur and not stored here.
  UniqueFd dir;
  int cur = srcfd;
  for (size_t i = 0; i + 1 < parts.size(); i++) {
    int fd = ::openat(cur, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      // A directory replaced by a plain file counts as a changed source too, hence ENOTDIR.
      if (errno == ELOOP || errno == ENOTDIR) return Error(kErrSourceChanged);
      return ErrnoError("open " + shown, errno);
    }
    dir.Reset(fd);
    cur = fd;
  }
  int fd = ::openat(cur, parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) return Error(kErrSourceChanged);
    return ErrnoError("open " + shown, errno);
  }
  return UniqueFd(fd);
}

// Creates the parent directories of `entry` inside the staging directory and returns the innermost.
Result<UniqueFd> stagedParent(int stagingfd, const std::vector<std::string>& parts, const std::string& staging) {
  // A duplicate, so that moving down the tree does not give up the caller's staging descriptor.
  UniqueFd cur(::dup(stagingfd));
  if (!cur.valid()) return ErrnoError("open " + staging, errno);
  std::string sofar = staging;
  for (size_t i = 0; i + 1 < parts.size(); i++) {
    sofar = join(sofar, parts[i]);
    // EEXIST is the usual case from the second entry in a directory onward: after "bin/a", copying
    // "bin/b" finds "bin" already made.
    if (::mkdirat(cur.get(), parts[i].c_str(), 0700) != 0 && errno != EEXIST)
      return ErrnoError("mkdir " + sofar, errno);
    int fd = ::openat(cur.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return ErrnoError("open " + sofar, errno);
    cur.Reset(fd);
  }
  return cur;
}

// Copies one opened source file into the staging tree, hashing what is written.
Error copyEntry(int srcFile, const struct stat& st, int stagingfd, const std::string& staging, const std::string& entry,
                const std::string& want) {
  std::vector<std::string> parts = splitPath(entry);
  auto parent = stagedParent(stagingfd, parts, staging);
  if (!parent.ok()) return parent.error();
  // Only the execute bits of the source count. If one of them is set the copy asks for 0755,
  // otherwise for 0644, and other mode bits are dropped.
  mode_t mode = (st.st_mode & 0111) ? 0755 : 0644;
  std::string stagedPath = join(staging, entry);
  UniqueFd out(
      ::openat(parent->get(), parts.back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!out.valid()) return ErrnoError("open " + stagedPath, errno);

  Sha256Stream h;
  std::string buf(kChunk, '\0');
  int64_t total = 0;
  const int64_t limit = kMaxFileBytes + 1;
  bool failed = false;
  while (total < limit) {
    size_t want_n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), limit - total));
    ssize_t n = ::read(srcFile, buf.data(), want_n);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Failures are noted rather than returned, so that the file is still closed and all of them
      // end in the same error below.
      failed = true;
      break;
    }
    if (n == 0) break;
    if (writeAll(out.get(), buf.data(), static_cast<size_t>(n))) {
      failed = true;
      break;
    }
    // Hashed from the same buffer that was just written, so the digest describes the copy and not
    // an earlier reading of the source.
    h.Update(buf.data(), static_cast<size_t>(n));
    total += n;
  }
  if (::fsync(out.get()) != 0) failed = true;
  // Release hands over ownership, so the descriptor is not closed a second time. Close is checked
  // because it can report a delayed write error.
  if (::close(out.Release()) != 0) failed = true;
  // The manifest's hash decides: a source file altered after the inspection fails here even if its
  // size is unchanged.
  if (failed || total != st.st_size || h.Hex() != want) return Error(kErrCopyChanged);
  return Error();
}

}  // namespace

// Looks at the path and each of its ancestors up to the root and refuses a link at any level. With
// missingAllowed, absent levels are passed over, so /a/b/c is accepted when only /a exists. The
// answer holds for this moment only, which is why the later opens refuse links again.
Error canonical(const std::string& path, bool missingAllowed) {
  if (path.empty() || path.front() != '/' || base::CleanPath(path) != path) return Error(kErrCleanPath);
  std::string cur = path;
  for (;;) {
    struct stat st {};
    if (::lstat(cur.c_str(), &st) != 0) {
      if (!(missingAllowed && errno == ENOENT)) return ErrnoError("lstat " + cur, errno);
    } else if (S_ISLNK(st.st_mode)) {
      return Error(kErrSymlinkPath);
    }
    std::string parent = parentOf(cur);
    if (parent == cur) break;
    cur = parent;
  }
  return Error();
}

// Accepts only relative names that can stand for one file on each supported platform, so Windows
// rules apply to the other bundles as well.
bool validName(std::string_view name) {
  if (name.empty() || name == kManifestName || name.front() == '/') return false;
  // The explicit length of 3 keeps the NUL in the set; without it the view would end before that
  // character.
  if (name.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) return false;
  for (const std::string& comp : splitPath(name)) {
    if (comp.empty() || comp == "." || comp == "..") return false;
    // Windows drops trailing dots and spaces, so "a." and "a" would land on the same file.
    if (spaceAtEdge(comp) || comp.back() == '.') return false;
    // Windows reserves device names whatever the extension: "nul.txt" has the stem NUL and is
    // refused. In the numbered test below, "com1.log" is refused too, while "COM10" has five
    // characters and passes.
    std::string stem = upper(comp.substr(0, comp.find('.')));
    if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return false;
    if (stem.size() == 4 && (stem.rfind("COM", 0) == 0 || stem.rfind("LPT", 0) == 0) && stem[3] >= '0' &&
        stem[3] <= '9') {
      return false;
    }
  }
  return true;
}

Result<FileDigest> fileHash(const std::string& path) { return hashAt(AT_FDCWD, path, path); }

Result<Manifest> decodeManifest(std::string_view text) {
  Manifest m;
  std::optional<nlohmann::json> files;
  base::RecordDecoder dec;
  dec.String("target", &m.target).String("platform", &m.platform).Raw("files", &files);
  if (dec.Decode(text)) return Error(kErrManifestInvalid);
  if (files) {
    if (!files->is_object()) return Error(kErrManifestInvalid);
    for (const auto& [k, v] : files->items()) {
      if (!v.is_string() && !v.is_null()) return Error(kErrManifestInvalid);
      // A null hash is kept as an empty string, which Inspect later refuses because its length is
      // not 64.
      m.files[k] = v.is_string() ? v.get<std::string>() : std::string();
    }
  }
  return m;
}

// Gives the summary only; the entry list, the hashes, the manifest text and the platform stay out.
// Members appear in the order they are set here.
nlohmann::ordered_json Plan::ToJSON() const {
  nlohmann::ordered_json j;
  j["source"] = source;
  j["destination"] = destination;
  j["manifestSHA256"] = manifestSHA256;
  j["files"] = files;
  j["bytes"] = bytes;
  j["launcher"] = launcher;
  return j;
}

// Writes nothing to disk. The source must exist, while the destination may still be missing, and
// the platform must be one of the names in kPlatforms.
Result<Plan> Inspect(const std::string& source, const std::string& destination, const std::string& platform) {
  if (Error err = canonical(source, false)) return err;
  if (Error err = canonical(destination, true)) return err;

  // The comparison ignores case so that a case-insensitive file system cannot hide the overlap.
  std::string src = rendezvous::foldCase(source), dst = rendezvous::foldCase(destination);
  // The added slash makes the prefix test stop at component borders: "/a/b/" is not a prefix of
  // "/a/bc/", but it is one of "/a/b/c/". Only a destination inside the source is refused, not the
  // reverse.
  std::string srcPrefix = src.back() == '/' ? src : src + "/";
  std::string dstPrefix = dst.back() == '/' ? dst : dst + "/";
  if (src == dst || dstPrefix.rfind(srcPrefix, 0) == 0) return Error(kErrDestinationInside);

  auto srcDir = openDirectory(source, false);
  if (!srcDir.ok()) return srcDir.error();
  int srcfd = srcDir->get();

  struct stat st {};
  if (::fstatat(srcfd, kManifestName.data(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size > kMaxManifestBytes) {
    return Error(kErrManifestMissing);
  }
  UniqueFd mfd(::openat(srcfd, kManifestName.data(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!mfd.valid()) {
    if (errno == ELOOP) return Error(kErrManifestMissing);
    return ErrnoError("open " + join(source, kManifestName), errno);
  }
  struct stat opened {};
  // The same identity test as in hashAt: the opened manifest must be the file examined just
  // before.
  if (::fstat(mfd.get(), &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_ino != st.st_ino ||
      opened.st_dev != st.st_dev) {
    return Error(kErrManifestMissing);
  }
  bool over = false;
  auto raw = readBounded(mfd.get(), kMaxManifestBytes, &over);
  if (!raw.ok()) return raw.error();
  // The size was checked before opening, but the file may have grown since, so the reading has its
  // own limit.
  if (over) return Error(kErrManifestMissing);
  auto manifest = decodeManifest(*raw);
  if (!manifest.ok()) return manifest.error();
  if (manifest->files.size() < kMinEntries || manifest->files.size() > kMaxEntries) {
    return Error(kErrManifestInvalid);
  }

  const PlatformRule* rule = nullptr;
  for (const auto& r : kPlatforms) {
    if (r.name == platform) rule = &r;
  }
  if (!rule) return Error(kErrUnsupportedPlatform);
  if (manifest->target != rule->target || manifest->platform != rule->platform) return Error(*rule->wrong);
  std::string suffix(rule->suffix);
  const std::string required[] = {std::string(rule->launcher), "bin/solvane-host" + suffix,
                                  "bin/solvane-host-launcher" + suffix, "bin/tidewell-stream-server" + suffix,
                                  "bin/ffmpeg" + suffix};
  for (const auto& r : required) {
    if (!manifest->files.count(r)) return Error(kErrIncomplete);
  }

  Plan plan;
  plan.source = source;
  // Taken over the raw bytes, not the decoded content, so even a change of white space gives
  // another version directory.
  plan.manifestSHA256 = base::Sha256Hex(*raw);
  plan.destination = join(destination, "version-" + plan.manifestSHA256);
  plan.files = static_cast<int64_t>(manifest->files.size());
  plan.launcher = std::string(rule->launcher);
  // Empties raw, so the hash above has to be taken first.
  plan.manifest = std::move(*raw);
  plan.platform = platform;

  std::set<std::string> folded;
  for (const auto& [path, hash] : manifest->files) {
    if (!validName(path) || hash.size() != 64 || hash != lower(hash)) return Error(kErrInvalidEntry);
    if (!isLowerHex(hash)) return Error(kErrInvalidHash);
    // Two entries such as "bin/A" and "Bin/a" would be one file on a case-insensitive file system,
    // and the second copy would hit the first.
    if (!folded.insert(rendezvous::foldCase(path)).second) return Error(kErrCaseAliased);
    plan.entries.push_back(path);
  }
  std::sort(plan.entries.begin(), plan.entries.end());
  plan.hashes = manifest->files;

  // The walk refers to the plan's own map, which must be filled before this point.
  Walk w{plan.hashes};
  if (Error err = walkTree(srcfd, source, "", w)) return err;
  plan.bytes = w.bytes;
  // Each counted file matched a different entry, so equal numbers mean that no entry is left
  // without a file. With 12 entries and 11 files found, the plan is refused.
  if (w.count != plan.files) return Error(kErrMissingOrDirectories);
  for (const auto& entry : plan.entries) {
    struct stat est {};
    if (::fstatat(srcfd, entry.c_str(), &est, AT_SYMLINK_NOFOLLOW) != 0) return Error(kErrManifestFileMissing);
  }
  return plan;
}

Error Install(const Plan& plan, const InstallHooks& hooks) {
  std::string parent = parentOf(plan.destination);
  // Inspect adds the version name itself, so it is given the parent and not the plan's full
  // destination.
  auto again = Inspect(plan.source, parent, plan.platform);
  if (!again.ok()) return again.error();
  // A different manifest gives a different hash, so the caller's plan is carried out only if the
  // bundle is still the one it describes.
  if (again->manifestSHA256 != plan.manifestSHA256 || again->destination != plan.destination) {
    return Error(kErrPlanChanged);
  }
  const Plan& p = *again;

  if (Error err = canonical(parent, true)) return err;
  struct stat st {};
  // Only ENOENT means the name is free. As lstat does not follow links, even a link that points
  // nowhere counts as taken.
  if (::lstat(p.destination.c_str(), &st) == 0 || errno != ENOENT) return Error(kErrVersionExists);

  auto parentDir = openDirectory(parent, true);
  if (!parentDir.ok()) return parentDir.error();
  auto srcDir = openDirectory(p.source, false);
  if (!srcDir.ok()) return srcDir.error();

  std::string stagingName, staging;
  // Only a name collision is retried, for nine attempts in all, counted from 0 to 8; other errors
  // end the loop at once.
  for (int attempt = 0;; attempt++) {
    auto suffix = base::RandomString(8);
    if (!suffix.ok()) return suffix.error();
    stagingName = ".pending-" + base::HexEncode(*suffix);
    staging = join(parent, stagingName);
    // Staging sits beside the final directory, so the rename stays within one parent and needs no
    // second copy. Mode 0700 applies to the directory while it is being filled.
    if (::mkdirat(parentDir->get(), stagingName.c_str(), 0700) == 0) break;
    if (errno != EEXIST || attempt >= 8) return ErrnoError("mkdir " + staging, errno);
  }
  UniqueFd stagingDir(::openat(parentDir->get(), stagingName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!stagingDir.valid()) return ErrnoError("open " + staging, errno);

  // From here on every failure leaves the staging directory for inspection.
  for (const std::string& entry : p.entries) {
    std::string srcPath = join(p.source, entry);
    if (Error err = canonical(srcPath, false)) return err;
    // Runs between the path check and the open, so a source changed by the hook meets the checks
    // in openEntry and copyEntry.
    if (hooks.beforeCopy) hooks.beforeCopy(entry);
    auto in = openEntry(srcDir->get(), entry, srcPath);
    if (!in.ok()) return in.error();
    struct stat sst {};
    // Taken from the open descriptor, so the size and mode passed to copyEntry belong to the file
    // that is read.
    if (::fstat(in->get(), &sst) != 0 || !S_ISREG(sst.st_mode)) return Error(kErrSourceChanged);
    if (Error err = copyEntry(in->get(), sst, stagingDir.get(), staging, entry, p.hashes.at(entry))) return err;
  }

  std::string manifestPath = join(staging, kManifestName);
  UniqueFd mout(
      ::openat(stagingDir.get(), kManifestName.data(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!mout.valid()) return ErrnoError("open " + manifestPath, errno);
  // Written from the bytes held in the plan, not read again from the source, so the stored
  // manifest matches the hash in the directory name.
  if (Error err = writeAll(mout.get(), p.manifest.data(), p.manifest.size(), manifestPath)) return err;
  if (::fsync(mout.get()) != 0) return ErrnoError("sync " + manifestPath, errno);
  if (::close(mout.Release()) != 0) return ErrnoError("close " + manifestPath, errno);
  // Syncs the staging directory's own entries before the rename makes them visible under the
  // version name.
  if (::fsync(stagingDir.get()) != 0) return ErrnoError("sync " + staging, errno);

  // RENAME_NOREPLACE: a plain rename would replace an empty directory that appeared at the version path.
  std::string versionName = baseName(p.destination);
  if (::renameat2(parentDir->get(), stagingName.c_str(), parentDir->get(), versionName.c_str(), RENAME_NOREPLACE) !=
      0) {
    // Another install may have taken the name since the check above; that is reported as an
    // existing version.
    if (errno == EEXIST || errno == ENOTEMPTY) return Error(kErrVersionExists);
    return ErrnoError("rename " + staging + " " + p.destination, errno);
  }
  ::fsync(parentDir->get());
  // The version is in place once the rename has succeeded, so the outcome of syncing the parent
  // does not change the result.
  return Error();
}

}  // namespace tw::setup
