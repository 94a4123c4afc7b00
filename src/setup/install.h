// Package inspection and installation: a bundle directory is checked file by file against its manifest of
// SHA-256 hashes and copied into a fresh, content-addressed version directory.
//
// Both steps refuse symbolic links, files the manifest does not name, files that do not match their hashes
// and anything that changes between inspection and copying. Nothing is overwritten: an existing version
// directory is left alone, and a failed copy leaves its ".pending-…" staging directory in place. Files are
// opened component by component without following links, and an opened file must be the one examined.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace tw::setup {

inline constexpr base::Kind kErrCleanPath{"an absolute clean path is required"};
inline constexpr base::Kind kErrSymlinkPath{"symlinked installation paths are not accepted"};
inline constexpr base::Kind kErrRegularFile{"regular bounded package file required"};
inline constexpr base::Kind kErrFileChanged{"package file changed"};
inline constexpr base::Kind kErrFileChangedOrLimit{"package file changed or exceeds limit"};
inline constexpr base::Kind kErrDestinationInside{"destination must be outside the source bundle"};
inline constexpr base::Kind kErrManifestMissing{"package manifest missing or oversized"};
inline constexpr base::Kind kErrManifestInvalid{"invalid host package manifest"};
inline constexpr base::Kind kErrLinuxPackage{"Linux x64 host package required"};
inline constexpr base::Kind kErrDarwinPackage{"macOS host package required"};
inline constexpr base::Kind kErrWindowsPackage{"Windows host package required"};
inline constexpr base::Kind kErrUnsupportedPlatform{"unsupported platform"};
inline constexpr base::Kind kErrIncomplete{"incomplete host package"};
inline constexpr base::Kind kErrInvalidEntry{"invalid manifest path or hash"};
inline constexpr base::Kind kErrInvalidHash{"invalid file hash"};
inline constexpr base::Kind kErrCaseAliased{"case-aliased package paths"};
inline constexpr base::Kind kErrPackageSymlink{"package contains symlink"};
inline constexpr base::Kind kErrUnmanifested{"unmanifested package file"};
inline constexpr base::Kind kErrIntegrity{"package integrity failed: "};  // followed by the relative name
inline constexpr base::Kind kErrTooLarge{"package exceeds installation size limit"};
inline constexpr base::Kind kErrMissingOrDirectories{"manifest files missing or replaced by directories"};
inline constexpr base::Kind kErrManifestFileMissing{"manifest file missing"};
inline constexpr base::Kind kErrPlanChanged{"installation plan changed; inspect the package again"};
inline constexpr base::Kind kErrVersionExists{"version path already exists; nothing overwritten"};
inline constexpr base::Kind kErrSourceChanged{"source changed during installation"};
inline constexpr base::Kind kErrCopyChanged{"package changed while copying; incomplete attempt preserved"};

inline constexpr int64_t kMaxManifestBytes = 2 * 1024 * 1024;
inline constexpr size_t kMinEntries = 5;
inline constexpr size_t kMaxEntries = 4096;
inline constexpr int64_t kMaxFileBytes = int64_t{1} << 30;
inline constexpr int64_t kMaxPackageBytes = int64_t{1} << 30;

// The platform this program runs on, as Inspect names it.
inline constexpr std::string_view kHostPlatform = "linux";

// manifest.json at the top of a bundle.
struct Manifest {
  std::string target;                        // "windows" or "darwin"; empty for Linux
  std::string platform;                      // "linux-x64" for Linux; empty otherwise
  std::map<std::string, std::string> files;  // relative "/" path -> lower-case hex SHA-256
};

// Decodes manifest.json with the common record rules (unknown keys ignored, keys matched without regard to
// case); files must be an object of strings. Fails with kErrManifestInvalid.
base::Result<Manifest> decodeManifest(std::string_view text);

// The result of inspection. Never changed after Inspect; Install inspects again rather than trusting it.
struct Plan {
  std::string source;          // absolute path of the bundle
  std::string destination;     // <destination parent>/version-<manifestSHA256>
  std::string manifestSHA256;  // SHA-256 of manifest.json's bytes: the package fingerprint
  int64_t files = 0;           // manifest entries
  int64_t bytes = 0;           // total size of the manifested files
  std::string launcher;        // the bundle's start script

  std::string manifest;                       // raw manifest bytes, written into the installed copy
  std::vector<std::string> entries;           // manifest paths, ascending byte order
  std::map<std::string, std::string> hashes;  // manifest path -> hash
  std::string platform;                       // "linux", "darwin" or "windows"

  // {"source","destination","manifestSHA256","files","bytes","launcher"} in this order.
  nlohmann::ordered_json ToJSON() const;
};

// source: the bundle directory; destination: the parent of the version directories; both absolute and
// clean. platform: "linux", "darwin" or "windows". Writes nothing.
base::Result<Plan> Inspect(const std::string& source, const std::string& destination, const std::string& platform);

// Test seam: called with each manifest path after the second inspection and that path's link check, just
// before the file is opened for copying, so that a test can change the bundle between inspection and copying.
struct InstallHooks {
  std::function<void(const std::string& entry)> beforeCopy;
};

// Creates plan.destination: inspects the bundle again, copies every file into a staging directory beside
// it, verifying each copy's size and hash as it is written, then renames the staging directory into place
// without replacing anything.
base::Error Install(const Plan& plan, const InstallHooks& hooks = {});

// Internals, exposed for the tests.

// path must be absolute and clean, and no existing component may be a symbolic link; components that do
// not exist are accepted only with missingAllowed.
base::Error canonical(const std::string& path, bool missingAllowed);
// False for manifest paths that are empty, absolute, reserved, or that could name something else on some
// platform (backslashes, colons, ".", "..", trailing dots or spaces, device names).
bool validName(std::string_view name);

struct FileDigest {
  std::string hex;
  int64_t size = 0;
};
// Hashes a regular file of at most 1 GiB; the file opened must be the one examined, and must not change
// size while it is read.
base::Result<FileDigest> fileHash(const std::string& path);

}  // namespace tw::setup
