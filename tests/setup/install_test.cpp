// Inspection and installation over real bundles on disk: what is refused, with which message, and what is
// (and is not) left on disk afterwards.
#include "setup/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/io.h"
#include "support/host_bundle.h"

namespace tw::setup {
namespace {

namespace fs = std::filesystem;
using test::HostBundle;

// Returns full paths, ready for ReadTree. A parent that does not exist gives an empty list instead
// of an exception, because the iterator is opened with an error code, so an empty result can also
// mean that nothing was ever created there.
std::vector<std::string> pendingDirs(const std::string& parent) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(parent, ec)) {
    std::string name = e.path().filename().string();
    // Searching backwards from position 0 can match at the start alone, which makes this a prefix
    // test.
    if (name.rfind(".pending-", 0) == 0) out.push_back(e.path().string());
  }
  return out;
}

// Success becomes an empty string, so one comparison covers both outcomes and a table row can use
// "" for an accepted bundle.
std::string inspectError(HostBundle& b, const std::string& platform = "linux") {
  auto plan = Inspect(b.source(), b.destination(), platform);
  return plan.ok() ? "" : plan.error().message();
}

// Write returns the manifest's raw bytes, and the expected fingerprint is taken over exactly those
// bytes, not over parsed JSON. Layout changes in the manifest therefore count as a different
// package.
TEST(Inspect, GoodBundleGivesThePlan) {
  HostBundle b;
  b.Put("empty/nested/.keep-dir-only", "");  // replaced below by an empty directory
  fs::remove(b.path("empty/nested/.keep-dir-only"));
  std::string raw = b.Write();
  auto plan = Inspect(b.source(), b.destination(), "linux");
  ASSERT_TRUE(plan.ok()) << plan.error().message();
  EXPECT_EQ(plan->source, b.source());
  EXPECT_EQ(plan->manifestSHA256, base::Sha256Hex(raw));
  // The version directory is named after the manifest's hash, so the same package maps to the same
  // path and a changed manifest maps to a new one.
  EXPECT_EQ(plan->destination, b.destination() + "/version-" + base::Sha256Hex(raw));
  EXPECT_EQ(plan->files, 6);
  int64_t bytes = 0;
  for (const auto& [rel, f] : b.files) bytes += static_cast<int64_t>(f.content.size());
  EXPECT_EQ(plan->bytes, bytes);
  EXPECT_EQ(plan->launcher, "Start-Solvane-Host.sh");
  EXPECT_EQ(plan->manifest, raw);
  EXPECT_EQ(plan->platform, "linux");
  // The order is by byte value: capitals sort before lower case, so README.txt precedes
  // bin/ffmpeg, and a name sorts before longer names that begin with it. manifest.json is not
  // listed, which is why the count is six.
  std::vector<std::string> want = {"README.txt",       "Start-Solvane-Host.sh",     "bin/ffmpeg",
                                   "bin/solvane-host", "bin/solvane-host-launcher", "bin/tidewell-stream-server"};
  EXPECT_EQ(plan->entries, want);
  // Comparing dumped ordered JSON pins the order of the keys as well as their values. It also
  // shows that platform, entries and the raw manifest stay out of the output.
  EXPECT_EQ(plan->ToJSON().dump(), nlohmann::ordered_json({{"source", b.source()},
                                                           {"destination", plan->destination},
                                                           {"manifestSHA256", plan->manifestSHA256},
                                                           {"files", 6},
                                                           {"bytes", bytes},
                                                           {"launcher", "Start-Solvane-Host.sh"}})
                                       .dump());
  EXPECT_FALSE(fs::exists(b.destination())) << "inspection writes nothing";
}

// The requested platform is compared with what the manifest declares, and the message names the
// package that was required, not the one found. An unknown platform name has a message of its own.
TEST(Inspect, PlatformRules) {
  HostBundle win("windows");
  win.Write();
  auto plan = Inspect(win.source(), win.destination(), "windows");
  ASSERT_TRUE(plan.ok()) << plan.error().message();
  EXPECT_EQ(plan->launcher, "Start-Solvane-Host.cmd");
  EXPECT_EQ(inspectError(win, "linux"), "Linux x64 host package required");

  HostBundle lin;
  lin.Write();
  EXPECT_EQ(inspectError(lin, "windows"), "Windows host package required");
  EXPECT_EQ(inspectError(lin, "darwin"), "macOS host package required");
  EXPECT_EQ(inspectError(lin, "plan9"), "unsupported platform");
  // The target and platform fields are spoiled in turn, and either mismatch is enough for refusal.
  auto m = lin.Manifest();
  m["target"] = "windows";
  lin.Write(m);
  EXPECT_EQ(inspectError(lin), "Linux x64 host package required");
  m = lin.Manifest();
  m["platform"] = "linux-arm64";
  lin.Write(m);
  EXPECT_EQ(inspectError(lin), "Linux x64 host package required");
}

// One row: how the bundle is spoiled after its files are written, and the message inspection gives.
struct SpoilCase {
  const char* name;
  std::function<void(HostBundle&)> spoil;  // runs after HostBundle::Write
  std::string want;                        // empty: inspection succeeds
};

// The edit must take the JSON by reference, or its changes would be lost. Storing the result
// replaces the manifest alone, so a row can make it disagree with the files on disk.
void withManifest(HostBundle& b, const std::function<void(nlohmann::ordered_json&)>& edit) {
  auto m = b.Manifest();
  edit(m);
  b.PutManifest(m.dump());
}

// Each row spoils a good bundle, and the message shows which check caught it. The rows also fix an
// order: faults in the manifest are reported before the tree is compared with it. The 4091 added
// names do not exist on disk, yet the entry count is what gets reported, and bin/FFmpeg is refused
// as an alias before anyone notices that it is missing.
TEST(Inspect, RefusesSpoiledBundles) {
  // A well-formed digest for added entries, so that they pass the hash format check and the row
  // fails for its own reason.
  const std::string hashOf = base::Sha256Hex("x");
  // The one accepted row adds an empty directory, which holds no file to verify. The oversized
  // manifest is padded with 2 MiB of spaces, which are legal after a JSON value, so its size is
  // the sole fault.
  const SpoilCase cases[] = {
      {"extra empty directory", [](HostBundle& b) { fs::create_directories(b.path("share/empty")); }, ""},
      {"symlinked file", [](HostBundle& b) { fs::create_symlink("solvane-host", b.path("bin/alias")); },
       "package contains symlink"},
      {"symlinked directory", [](HostBundle& b) { fs::create_directory_symlink("bin", b.path("lib")); },
       "package contains symlink"},
      {"dangling symlink", [](HostBundle& b) { fs::create_symlink("/nonexistent", b.path("x")); },
       "package contains symlink"},
      {"manifest is a symlink",
       [](HostBundle& b) {
         // The link leads to the genuine manifest bytes, so reading through it would succeed. The
         // row passes only if the link itself is refused.
         fs::rename(b.path("manifest.json"), b.root() + "/real-manifest.json");
         fs::create_symlink(b.root() + "/real-manifest.json", b.path("manifest.json"));
       },
       "package manifest missing or oversized"},
      {"manifest missing", [](HostBundle& b) { fs::remove(b.path("manifest.json")); },
       "package manifest missing or oversized"},
      {"manifest is a directory",
       [](HostBundle& b) {
         fs::remove(b.path("manifest.json"));
         fs::create_directory(b.path("manifest.json"));
       },
       "package manifest missing or oversized"},
      {"manifest oversized",
       [](HostBundle& b) { b.PutManifest(b.Manifest().dump() + std::string(2 * 1024 * 1024, ' ')); },
       "package manifest missing or oversized"},
      {"manifest not JSON", [](HostBundle& b) { b.PutManifest("{\"files\":"); }, "invalid host package manifest"},
      {"manifest files not an object", [](HostBundle& b) { b.PutManifest(R"({"platform":"linux-x64","files":[]})"); },
       "invalid host package manifest"},
      {"manifest hash not a string",
       [](HostBundle& b) { withManifest(b, [](auto& m) { m["files"]["README.txt"] = 7; }); },
       "invalid host package manifest"},
      {"four entries",
       [](HostBundle& b) {
         // Six entries less two leaves four, which is too few. One of those removed is a required
         // program, yet the general message is expected, so the count is checked before the
         // required names.
         withManifest(b, [](auto& m) {
           m["files"].erase("README.txt");
           m["files"].erase("bin/ffmpeg");
         });
       },
       "invalid host package manifest"},
      {"more than 4096 entries",
       [hashOf](HostBundle& b) {
         withManifest(b, [&](auto& m) {
           // The six real entries plus 4091 make 4097, one above the limit.
           for (int i = 0; i < 4091; i++) m["files"]["f" + std::to_string(i)] = hashOf;
         });
       },
       "invalid host package manifest"},
      {"required program missing",
       [hashOf](HostBundle& b) {
         withManifest(b, [&](auto& m) {
           // One entry goes and another comes, so the count stays at six and passes. What remains
           // is the missing required name, for which a Windows-style name is no substitute on
           // Linux.
           m["files"].erase("bin/ffmpeg");
           m["files"]["bin/ffmpeg.exe"] = hashOf;
         });
       },
       "incomplete host package"},
      {"unmanifested file", [](HostBundle& b) { b.Put("bin/extra", "x"); }, "unmanifested package file"},
      {"unmanifested pipe", [](HostBundle& b) { ASSERT_EQ(::mkfifo(b.path("pipe").c_str(), 0600), 0); },
       "unmanifested package file"},
      {"manifested pipe",
       [hashOf](HostBundle& b) {
         // Opening a pipe for reading normally blocks until a writer appears, so hashing has to
         // establish the file type without waiting, or this test would hang. A listed pipe is an
         // integrity failure, while an unlisted one counts as an unmanifested file.
         ASSERT_EQ(::mkfifo(b.path("pipe").c_str(), 0600), 0);
         withManifest(b, [&](auto& m) { m["files"]["pipe"] = hashOf; });
       },
       "package integrity failed: pipe"},
      {"missing file", [](HostBundle& b) { fs::remove(b.path("README.txt")); },
       "manifest files missing or replaced by directories"},
      {"file replaced by a directory",
       [](HostBundle& b) {
         fs::remove(b.path("README.txt"));
         fs::create_directory(b.path("README.txt"));
       },
       "manifest files missing or replaced by directories"},
      {"wrong hash", [](HostBundle& b) { b.Put("README.txt", "something else\n"); },
       "package integrity failed: README.txt"},
      {"same size, other bytes",
       [](HostBundle& b) {
         std::string c = b.files["bin/ffmpeg"].content;
         // Changing one byte keeps the length, so comparing sizes would miss it and the hash has
         // to catch it.
         c[0] = '?';
         b.Put("bin/ffmpeg", c, 0755);
       },
       "package integrity failed: bin/ffmpeg"},
      {"upper-case hash",
       [](HostBundle& b) {
         // The digest keeps its value but must be written in lower case. Wrong letter case and
         // wrong length share the path-or-hash message, whereas the later row with 63 a's and a g
         // has the right length and gets "invalid file hash".
         withManifest(b, [](auto& m) {
           std::string h = m["files"]["README.txt"];
           for (char& c : h) c = static_cast<char>(std::toupper(c));
           m["files"]["README.txt"] = h;
         });
       },
       "invalid manifest path or hash"},
      {"short hash", [](HostBundle& b) { withManifest(b, [](auto& m) { m["files"]["README.txt"] = "abc"; }); },
       "invalid manifest path or hash"},
      {"non-hex hash",
       [](HostBundle& b) { withManifest(b, [](auto& m) { m["files"]["README.txt"] = std::string(63, 'a') + "g"; }); },
       "invalid file hash"},
      {"case-aliased paths",
       [hashOf](HostBundle& b) { withManifest(b, [&](auto& m) { m["files"]["bin/FFmpeg"] = hashOf; }); },
       "case-aliased package paths"},
      {"case-aliased beyond ASCII",
       [hashOf](HostBundle& b) {
         // The two names differ only in the case of a non-ASCII letter. On a file system that
         // ignores case they would be one file, so folding ASCII alone is not enough.
         withManifest(b, [&](auto& m) {
           m["files"]["docs/Ärger"] = hashOf;
           m["files"]["docs/ärger"] = hashOf;
         });
       },
       "case-aliased package paths"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostBundle b;
    b.Write();
    c.spoil(b);
    EXPECT_EQ(inspectError(b), c.want);
    // Whatever the outcome, inspection must not create the destination.
    EXPECT_FALSE(fs::exists(b.destination()));
  }
}

// These names are put in the manifest and never created on disk, so the refusal must come from the
// name itself. Several are harmful only on Windows, such as device names, backslashes, colons and
// trailing dots or spaces, but they are refused for a Linux package too.
TEST(Inspect, RefusesPathsThatLeaveTheBundle) {
  const char* names[] = {"../outside",  "/etc/passwd", "bin\\ffmpeg", "a/./b", "a//b",   "x:y",           "dir/name.",
                         "bin/CON.txt", "lpt1",        "nul",         " lead", "trail ", "manifest.json", "a/../b"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    HostBundle b;
    b.Write();
    withManifest(b, [&](auto& m) { m["files"][name] = base::Sha256Hex("x"); });
    EXPECT_EQ(inspectError(b), "invalid manifest path or hash");
  }
  HostBundle b;
  b.Write();
  // The length 8 keeps the NUL inside the name. Without it the string would end as "nul", which is
  // refused as a device name, and the embedded NUL would go untested.
  withManifest(b, [&](auto& m) { m["files"][std::string("nul\0byte", 8)] = base::Sha256Hex("x"); });
  EXPECT_EQ(inspectError(b), "invalid manifest path or hash");
}

// Device names are matched without regard to case against the part before the first dot, so
// Prn.tar.gz is refused as PRN. That part must match completely, which lets COM10 and COM1x
// through. White space is refused at the ends, including the no-break and ideographic spaces, but
// a no-break space inside a name is allowed. The name manifest.json is reserved at the top level,
// not in subdirectories.
TEST(ValidName, Table) {
  struct {
    std::string name;
    bool valid;
  } cases[] = {
      {"bin/ffmpeg", true},
      {"\u00a0lead", false},
      {"trail\u3000", false},
      {"in\u00a0side", true},
      {"dir/Ärger.txt", true},
      {"a/COM10/b", true},
      {"COM1x", true},
      {"docs/read.me", true},
      {"bin/CON.txt", false},
      {"a/./b", false},
      {"x:y", false},
      {"dir/name.", false},
      {"com1.log", false},
      {"LPT9", false},
      {"aux", false},
      {"Prn.tar.gz", false},
      {"", false},
      {"/abs", false},
      {"a/", false},
      {"..", false},
      {"a\\b", false},
      {"manifest.json", false},
      {"sub/manifest.json", true},
      {"\tx", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validName(c.name), c.valid) << c.name;
}

TEST(Inspect, SourceAndDestinationPaths) {
  HostBundle b;
  b.Write();
  // Like inspectError, but with both paths free, so that a row can combine any source with any
  // destination.
  auto err = [&](const std::string& src, const std::string& dst) {
    auto plan = Inspect(src, dst, "linux");
    return plan.ok() ? std::string() : plan.error().message();
  };
  std::string upper = b.source();
  // Swaps the last six characters of the source path, "bundle", for capitals. Where case is
  // ignored both spellings are the same directory, so the comparison must ignore case even on a
  // disk that tells them apart.
  upper.replace(upper.size() - 6, 6, "BUNDLE");
  EXPECT_EQ(err(b.source(), b.source()), "destination must be outside the source bundle");
  EXPECT_EQ(err(b.source(), upper), "destination must be outside the source bundle");
  EXPECT_EQ(err(b.source(), b.source() + "/versions"), "destination must be outside the source bundle");
  EXPECT_EQ(err(b.source(), upper + "/a/b"), "destination must be outside the source bundle");
  // The path ends in "bundle-versions", which begins with the source path as plain text.
  // Containment must therefore be decided at a slash, not by a bare prefix test.
  EXPECT_EQ(err(b.source(), b.source() + "-versions"), "") << "a sibling that shares the prefix is outside";
  EXPECT_EQ(err(b.source(), b.root() + "/not/yet/there"), "") << "missing destination components are allowed";

  EXPECT_EQ(err("bundle", b.destination()), "an absolute clean path is required");
  EXPECT_EQ(err(b.source() + "/", b.destination()), "an absolute clean path is required");
  // This resolves to the source itself and is still refused: paths must already be in clean form
  // and are not normalized for the caller.
  EXPECT_EQ(err(b.source() + "/../bundle", b.destination()), "an absolute clean path is required");
  EXPECT_EQ(err(b.source(), b.destination() + "/."), "an absolute clean path is required");
  // The check asks for some error without fixing its text.
  EXPECT_NE(err(b.root() + "/missing", b.destination()), "") << "the source must exist";

  fs::create_directory_symlink(b.source(), b.root() + "/linked");
  EXPECT_EQ(err(b.root() + "/linked", b.destination()), "symlinked installation paths are not accepted");
  fs::create_directory(b.root() + "/real");
  fs::create_directory_symlink(b.root() + "/real", b.root() + "/via");
  // The link sits in the middle of the path and the components after it do not exist yet, so
  // looking at the last component alone would miss it.
  EXPECT_EQ(err(b.source(), b.root() + "/via/versions/more"), "symlinked installation paths are not accepted");
}

TEST(FileHash, RegularBoundedFilesOnly) {
  HostBundle b;
  b.Write();
  auto d = fileHash(b.path("README.txt"));
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ(d->hex, base::Sha256Hex(b.files["README.txt"].content));
  EXPECT_EQ(d->size, static_cast<int64_t>(b.files["README.txt"].content.size()));
  // The target is a file that hashed correctly above, so the refusal comes from the link and not
  // from what it points to.
  fs::create_symlink("README.txt", b.path("link"));
  EXPECT_EQ(fileHash(b.path("link")).error().message(), "regular bounded package file required");
  EXPECT_EQ(fileHash(b.path("bin")).error().message(), "regular bounded package file required");
  // A sparse file one byte over the limit takes no disk space.
  std::string big = b.path("big");
  {
    base::UniqueFd fd(::open(big.c_str(), O_WRONLY | O_CREAT, 0644));
    // Extending the empty file makes a hole up to one byte past the limit. The enclosing block
    // closes the descriptor before the path is hashed.
    ASSERT_EQ(::ftruncate(fd.get(), kMaxFileBytes + 1), 0);
  }
  EXPECT_EQ(fileHash(big).error().message(), "regular bounded package file required");
}

TEST(Install, CopiesEveryFileVerified) {
  HostBundle b;
  std::string raw = b.Write();
  // Neither the destination nor "deeper" exists yet, so installation has to create both levels.
  auto plan = Inspect(b.source(), b.destination() + "/deeper", "linux");
  ASSERT_TRUE(plan.ok()) << plan.error().message();
  // The streamed call runs only if the assertion fails, so a passing test installs once.
  ASSERT_FALSE(Install(*plan)) << Install(*plan).message();

  auto installed = test::ReadTree(plan->destination);
  std::map<std::string, std::string> want;
  for (const auto& [rel, f] : b.files) want[rel] = f.content;
  want["manifest.json"] = raw;
  // Comparing whole maps catches files that should not be there as well as missing ones. The
  // manifest is expected byte for byte, since the version directory is named after its hash.
  EXPECT_EQ(installed, want);
  for (const auto& [rel, f] : b.files) {
    struct stat st {};
    ASSERT_EQ(::stat((plan->destination + "/" + rel).c_str(), &st), 0);
    // Installed modes come in two forms: 0755 for files that had it in the bundle and 0644 for the
    // rest. The mask drops the file type bits.
    EXPECT_EQ(st.st_mode & 0777, f.mode == 0755 ? 0755u : 0644u) << rel;
  }
  struct stat st {};
  ASSERT_EQ(::stat((b.destination() + "/deeper").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "created parents are private";
  // After a success no staging directory may remain beside the version directory.
  EXPECT_TRUE(pendingDirs(b.destination() + "/deeper").empty());
}

// The second attempt reuses the plan and so aims at the same version directory. Its contents are
// compared before and after, with a marker file that no package entry would restore.
TEST(Install, NeverOverwritesAVersionDirectory) {
  HostBundle b;
  b.Write();
  auto plan = Inspect(b.source(), b.destination(), "linux");
  ASSERT_TRUE(plan.ok());
  ASSERT_FALSE(Install(*plan));
  // A person's change inside the installed version must survive a second attempt.
  test::HostBundle::File marker{"kept\n"};
  std::string markerPath = plan->destination + "/marker";
  { std::ofstream(markerPath) << marker.content; }
  auto before = test::ReadTree(plan->destination);
  EXPECT_EQ(Install(*plan).message(), "version path already exists; nothing overwritten");
  EXPECT_EQ(test::ReadTree(plan->destination), before);
  EXPECT_TRUE(pendingDirs(b.destination()).empty());

  // An empty directory, a file or a link at the version path count as existing too.
  for (int kind = 0; kind < 3; kind++) {
    HostBundle c;
    c.Write();
    auto p = Inspect(c.source(), c.destination(), "linux");
    ASSERT_TRUE(p.ok());
    fs::create_directories(c.destination());
    if (kind == 0) fs::create_directory(p->destination);
    if (kind == 1) std::ofstream(p->destination) << "x";
    if (kind == 2) fs::create_symlink("/nonexistent", p->destination);
    EXPECT_EQ(Install(*p).message(), "version path already exists; nothing overwritten") << kind;
    if (kind == 0) {
      EXPECT_TRUE(fs::is_empty(p->destination));
    }
    // A refusal for an existing path leaves no staging directory behind, in contrast to a failure
    // in the middle of copying.
    EXPECT_TRUE(pendingDirs(c.destination()).empty());
  }
}

// Install inspects the source again and compares the result with the plan it was given. In the
// first block that inspection itself fails, because the file no longer matches its hash. In the
// second the package is still valid, but its fingerprint is no longer the planned one.
TEST(Install, ChangesBeforeTheSecondInspection) {
  {
    HostBundle b;
    b.Write();
    auto plan = Inspect(b.source(), b.destination(), "linux");
    ASSERT_TRUE(plan.ok());
    b.Put("README.txt", "replaced\n");
    EXPECT_EQ(Install(*plan).message(), "package integrity failed: README.txt");
    EXPECT_FALSE(fs::exists(b.destination())) << "nothing is written before the copy starts";
  }
  {
    HostBundle b;
    b.Write();
    auto plan = Inspect(b.source(), b.destination(), "linux");
    ASSERT_TRUE(plan.ok());
    b.PutManifest(b.Manifest().dump());  // the same content in other bytes: another fingerprint
    EXPECT_EQ(Install(*plan).message(), "installation plan changed; inspect the package again");
    EXPECT_FALSE(fs::exists(b.destination()));
  }
}

// One row: what happens to the bundle between the second inspection and the copy of one entry.
struct RaceCase {
  const char* name;
  std::string entry;
  std::function<void(HostBundle&)> change;
  std::string want;
};

// Two messages separate the cases. When a regular file can still be read but its bytes differ from
// what was planned, the package changed while copying. When the path now leads through a link or
// to a pipe, the source changed.
TEST(Install, ChangesWhileCopyingLeaveTheStagingDirectory) {
  const RaceCase cases[] = {
      {"content rewritten in place", "README.txt",
       [](HostBundle& b) {
         // Opening for both input and output does not truncate, so the X replaces the first byte
         // and the length stays the same. Checking the size would not reveal it.
         std::ofstream f(b.path("README.txt"), std::ios::in | std::ios::out | std::ios::binary);
         f << "X";
       },
       "package changed while copying; incomplete attempt preserved"},
      {"file grew", "bin/ffmpeg", [](HostBundle& b) { std::ofstream(b.path("bin/ffmpeg"), std::ios::app) << "more"; },
       "package changed while copying; incomplete attempt preserved"},
      {"file replaced by another file", "bin/solvane-host",
       [](HostBundle& b) { b.Put("bin/solvane-host", "#!/bin/sh\necho evil\n", 0755); },
       "package changed while copying; incomplete attempt preserved"},
      {"file replaced by a link", "bin/solvane-host",
       [](HostBundle& b) {
         // The moved file keeps its correct contents, so a copy that followed the link would pass
         // the hash check.
         fs::rename(b.path("bin/solvane-host"), b.root() + "/moved");
         fs::create_symlink(b.root() + "/moved", b.path("bin/solvane-host"));
       },
       "source changed during installation"},
      {"directory replaced by a link", "bin/tidewell-stream-server",
       [](HostBundle& b) {
         // The entry is still a regular file here; it is its parent that became a link. Every
         // directory on the way has to be refused as a link, not just the final name.
         fs::rename(b.path("bin"), b.root() + "/bin-moved");
         fs::create_directory_symlink(b.root() + "/bin-moved", b.path("bin"));
       },
       "source changed during installation"},
      {"file replaced by a pipe", "README.txt",
       [](HostBundle& b) {
         fs::remove(b.path("README.txt"));
         ASSERT_EQ(::mkfifo(b.path("README.txt").c_str(), 0600), 0);
       },
       "source changed during installation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostBundle b;
    b.Write();
    auto plan = Inspect(b.source(), b.destination(), "linux");
    ASSERT_TRUE(plan.ok());
    InstallHooks hooks;
    // The hook is called with the name of the entry about to be copied, and acts when it reaches
    // the row's own entry. It captures the bundle by reference, so it changes the tree that
    // Install is reading.
    hooks.beforeCopy = [&](const std::string& entry) {
      if (entry == c.entry) c.change(b);
    };
    EXPECT_EQ(Install(*plan, hooks).message(), c.want);
    // The version path must not appear for a failed attempt, so its existence can be taken as a
    // sign of a completed copy.
    EXPECT_FALSE(fs::exists(plan->destination));
    auto pending = pendingDirs(b.destination());
    ASSERT_EQ(pending.size(), 1u) << "the incomplete attempt is preserved";
    // Entries before the changed one were copied whole; the changed one is never complete and valid.
    auto staged = test::ReadTree(pending[0]);
    // The manifest must not be in the staging directory when an entry fails, so a partial tree
    // does not look like a package.
    EXPECT_EQ(staged.count("manifest.json"), 0u);
    for (const auto& [rel, content] : staged) {
      // The changed entry is left out of the comparison because its staged copy may be partial or
      // hold the new bytes.
      if (rel != c.entry) {
        EXPECT_EQ(content, b.files[rel].content) << rel;
      }
    }
  }
}

// A file that has vanished is reported with the system's own error and the full source path, not
// with one of the "changed" messages used for replaced files. The partial copy is kept here as
// well.
TEST(Install, RemovedFileDuringCopyIsReported) {
  HostBundle b;
  b.Write();
  auto plan = Inspect(b.source(), b.destination(), "linux");
  ASSERT_TRUE(plan.ok());
  InstallHooks hooks;
  hooks.beforeCopy = [&](const std::string& entry) {
    if (entry == "bin/ffmpeg") fs::remove(b.path("bin/ffmpeg"));
  };
  EXPECT_EQ(Install(*plan, hooks).message(), "open " + b.path("bin/ffmpeg") + ": No such file or directory");
  EXPECT_EQ(pendingDirs(b.destination()).size(), 1u);
}

}  // namespace
}  // namespace tw::setup
