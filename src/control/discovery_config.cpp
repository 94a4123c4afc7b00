// The discovery copy of the stream agent configuration (declared in host.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "base/crypto.h"
#include "base/io.h"
#include "base/json.h"
#include "control/host.h"

namespace tw::control {

using base::Error;
using base::Result;

namespace {

// Only a name that already exists uses up an attempt; randomness or open failing for another
// reason ends the search at once.
constexpr int kCreateAttempts = 100;

Result<uint64_t> randomNumber() {
  uint64_t n = 0;
  if (Error e = base::RandomBytes(&n, sizeof n)) return e;
  return n;
}

// Needs a path that starts with '/', which the caller has checked, so a slash is found. "/a.json"
// has it at 0 and gives "/", where substr would give an empty string; "/x/a.json" gives "/x".
std::string directoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A write may take only part of the data, so the view shrinks by what was accepted until it is
// empty; path serves the error text only.
Error writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoError("write " + path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

}  // namespace

Result<DiscoveryConfig> PrepareDiscoveryConfig(const std::string& source,
                                               const std::optional<rendezvous::STUNEndpoint>& stun) {
  // With no endpoint to set, the caller gets the source itself, and a cleanup that does nothing so
  // the source is not deleted.
  if (!stun) return DiscoveryConfig{source, [] {}};
  if (Error e = stun->Validate(true)) return e;
  if (source.empty() || source.front() != '/') return kErrConfigPath;

  // Non-blocking so that a FIFO in place of the file cannot stall the host; it is refused below.
  base::UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!in.valid()) return base::ErrnoError("open " + source, errno);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return kErrConfigRegular;
  std::string text;
  char buf[4096];
  while (text.size() <= kMaxDiscoverySource) {
    // Asks for at most one byte past the limit, which tells a file of exactly the limit from a
    // longer one: with 10 bytes left to the limit, the request is 11.
    ssize_t n = ::read(in.get(), buf, std::min(sizeof buf, kMaxDiscoverySource + 1 - text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return kErrConfigBounded;
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  if (text.size() > kMaxDiscoverySource) return kErrConfigBounded;

  // Member values stay as they are; only "stun" is set.
  nlohmann::ordered_json doc = nlohmann::ordered_json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return kErrConfigInvalid;
  nlohmann::ordered_json endpoint;
  endpoint["host"] = stun->host;
  endpoint["port"] = stun->port;
  doc["stun"] = endpoint;
  std::string out = base::EncodeCompact(doc);

  std::string dir = directoryOf(source);
  std::string path;
  base::UniqueFd fd;
  for (int i = 0; i < kCreateAttempts && !fd.valid(); ++i) {
    auto n = randomNumber();
    if (!n.ok()) return n.error();
    path = dir + "/.solvane-discovery-" + std::to_string(*n) + ".json";
    // O_EXCL refuses a name that exists, even as a symbolic link, so nothing is overwritten; 0600
    // keeps the copy to its owner.
    fd = base::UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid() && errno != EEXIST) return base::ErrnoError("open " + path, errno);
  }
  if (!fd.valid()) return base::ErrnoError("open " + path, EEXIST);
  if (Error e = writeAll(fd.get(), out, path)) {
    fd.Reset();
    ::unlink(path.c_str());
    return e;
  }
  // Closed by hand because close can still report a failed write; Release keeps the destructor
  // from closing the descriptor again.
  if (::close(fd.Release()) != 0) {
    Error e = base::ErrnoError("close " + path, errno);
    ::unlink(path.c_str());
    return e;
  }
  // Once only: a later call must not delete a file that has since taken the same name.
  auto once = std::make_shared<std::once_flag>();
  return DiscoveryConfig{path, [path, once] { std::call_once(*once, [&] { ::unlink(path.c_str()); }); }};
}

}  // namespace tw::control
