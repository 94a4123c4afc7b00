/*
 * Tests that an identity survives being written to disk and read back, and that it is refused when
 * the file, its directory or the protection key is not private or not intact. Content goes from an
 * Identity through EncodeIdentity and protect into Save, and Load takes the way back; some tests
 * enter half-way, writing sealed or damaged bytes themselves. Save and Load share the key file
 * found through XDG_CONFIG_HOME or HOME, so the fixture redirects both variables before a test
 * body runs. Expectations on exact messages tell which check refused, not just that something
 * failed.
 */
#include "account/identity.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "account/protect.h"
#include "base/base64.h"
#include "base/crypto.h"
#include "support/account_fixture.h"

namespace tw::account {
namespace {

namespace fs = std::filesystem;
using accounttest::ScopedEnv;
using accounttest::TempDir;

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  // The empty second iterator marks the end of the stream. A file that cannot be opened reads as
  // an empty string, not as an error.
  return {std::istreambuf_iterator<char>(f), {}};
}

// The temporary stream is closed at the end of its statement, so the data is written before the
// mode is set. The explicit chmod is needed because the umask limits the mode of a new file, and
// truncating an existing file keeps its old mode.
void writeFile(const std::string& path, const std::string& data, mode_t mode = 0600) {
  { std::ofstream(path, std::ios::binary | std::ios::trunc) << data; }
  ::chmod(path.c_str(), mode);
}

// Directory order is unspecified, so the names are sorted before they are compared. Dot files are
// listed too, which lets a test notice a leftover temporary file whatever it is called.
std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Gives an identity with the enrollment members filled in. 43 characters is the length of 32 bytes
// in unpadded base64url: 256 bits at 6 bits a character, rounded up. The seed is new on every
// call, so a test that compares identities must keep the object it saved.
Identity enrolled() {
  auto id = NewIdentity("https://accounts.example.test");
  EXPECT_TRUE(id.ok());
  id->device_id = std::string(43, 'd');
  id->credential = std::string(43, 'c');
  id->email = "person@example.test";
  return *id;
}

// Each test has its own configuration directory (and so its own protection key) and state directory.
class IdentityTest : public ::testing::Test {
 protected:
  // Members are initialised in this order and destroyed in reverse. The directory must come first
  // because the members below build their paths from it.
  TempDir tmp;
  ScopedEnv xdg{"XDG_CONFIG_HOME", tmp / "config"};
  ScopedEnv home{"HOME", tmp / "home"};
  // The fixture names this directory but does not create it. Tests that call Save first rely on
  // Save to make it; those that place entries by hand must create it themselves.
  std::string dir = tmp / "state";
  std::string path = dir + "/host.json";
};

TEST_F(IdentityTest, SaveAndLoadRoundTripPrivately) {
  Identity id = enrolled();
  // Save returns an error object that tests as true on failure, so ASSERT_FALSE here means that
  // the save succeeded.
  ASSERT_FALSE(Save(path, id));
  auto loaded = Load(path);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(*loaded, id);

  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(listDir(dir), std::vector<std::string>{"host.json"});
  // Only protected bytes are stored: neither the secrets nor the JSON text appear in the file.
  std::string raw = readFile(path);
  EXPECT_EQ(raw.find(id.seed), std::string::npos);
  EXPECT_EQ(raw.find(id.credential), std::string::npos);
  EXPECT_EQ(raw.find("origin"), std::string::npos);

  // A second save replaces the first as a whole.
  id.email = "other@example.test";
  ASSERT_FALSE(Save(path, id));
  EXPECT_EQ(Load(path)->email, "other@example.test");
  EXPECT_EQ(listDir(dir), std::vector<std::string>{"host.json"});
}

TEST_F(IdentityTest, UnenrolledIdentityOmitsEnrollmentMembers) {
  auto id = NewIdentity("https://accounts.example.test");
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(id->seed.size(), 43u);
  EXPECT_NE(NewIdentity("https://accounts.example.test")->seed, id->seed);
  // Empty enrollment members are left out of the JSON altogether instead of being written as empty
  // strings. The size arithmetic in FileSizeLimits depends on this.
  EXPECT_EQ(EncodeIdentity(*id), R"({"origin":"https://accounts.example.test","seed":")" + id->seed + R"("})");

  ASSERT_FALSE(Save(path, *id));
  auto loaded = Load(path);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(*loaded, *id);
  EXPECT_TRUE(loaded->device_id.empty() && loaded->credential.empty() && loaded->email.empty());
}

TEST_F(IdentityTest, EncodedMembersInOrder) {
  // The five strings fill the members by position: origin, seed, device_id, credential, email.
  // Reordering the struct would silently change the meaning of the other positional initialisers
  // in these tests.
  EXPECT_EQ(EncodeIdentity(Identity{"https://a.test", "S", "D", "C", "E"}),
            R"({"origin":"https://a.test","seed":"S","device_id":"D","credential":"C","email":"E"})");
}

// Member names match without regard to case, so "EMAIL" fills email. A seed of the wrong type, a
// top-level array and a cut-off text are errors.
TEST_F(IdentityTest, LoadIgnoresUnknownMembersAndRejectsBadJSON) {
  struct Case {
    std::string json;
    bool ok;
  } cases[] = {
      {R"({"origin":"https://a.test","seed":"S","extra":[1,2],"EMAIL":"e@x"})", true},
      {R"({"origin":"https://a.test","seed":5})", false},
      {R"(["origin"])", false},
      {R"({"origin":)", false},
  };
  for (const auto& c : cases) {
    // The JSON is sealed directly, without Save, so that the protection opens normally and a
    // refusal can come only from parsing.
    auto sealed = protect(c.json);
    ASSERT_TRUE(sealed.ok());
    fs::create_directories(dir);
    writeFile(path, *sealed);
    auto loaded = Load(path);
    EXPECT_EQ(loaded.ok(), c.ok) << c.json;
    if (c.ok) {
      EXPECT_EQ(loaded->origin, "https://a.test");
      EXPECT_EQ(loaded->email, "e@x");
    }
  }
}

TEST_F(IdentityTest, MissingFileIsTheSystemNotExistError) {
  auto loaded = Load(path);
  ASSERT_FALSE(loaded.ok());
  EXPECT_TRUE(base::Is(loaded.error(), kErrNotExist));
  EXPECT_NE(loaded.error().message().find("No such file or directory"), std::string::npos);
  // Load must not create the state directory as a side effect of looking for the file.
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(IdentityTest, FileSizeLimits) {
  // Identities whose protected form is exactly 8192 and 8193 bytes.
  Identity id = enrolled();
  id.email.clear();
  // The number of bytes that protection adds is measured, not written down as a constant. It is
  // taken to be the same for a longer text, which the check for exactly 8192 bytes below confirms.
  size_t overhead = protect(EncodeIdentity(id))->size() - EncodeIdentity(id).size();
  // The first encoding had no email member, so adding one costs 11 bytes for the comma, name,
  // colon and quotes before its first letter. The letter "e" needs no JSON escape, so each one
  // adds exactly one byte and the sealed size comes to 8192.
  id.email.assign(8192 - overhead - EncodeIdentity(id).size() - std::string(R"(,"email":"")").size(), 'e');
  ASSERT_FALSE(Save(path, id));
  ASSERT_EQ(fs::file_size(path), 8192u);
  auto loaded = Load(path);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(*loaded, id);

  // One byte more: Save refuses to write what Load would refuse, and keeps the readable file.
  Identity bigger = id;
  bigger.email += "e";
  EXPECT_EQ(Save(path, bigger).message(), "invalid protected identity");
  EXPECT_EQ(*Load(path), id);
  EXPECT_EQ(listDir(dir), std::vector<std::string>{"host.json"});
  // Such a file is refused without being opened.
  auto sealed = protect(EncodeIdentity(bigger));
  ASSERT_EQ(sealed->size(), 8193u);
  writeFile(path, *sealed);
  EXPECT_TRUE(base::Is(Load(path).error(), kErrNotPrivateFile));

  // The mode is still 0600, so the empty file passes as private and gets its own error.
  writeFile(path, "");
  EXPECT_TRUE(base::Is(Load(path).error(), kErrEmptyIdentity));
  EXPECT_EQ(Load(path).error().message(), "empty private identity");
}

TEST_F(IdentityTest, RefusesEntriesThatAreNotPrivateFiles) {
  ASSERT_FALSE(Save(tmp / "real/host.json", enrolled()));
  // The directory is made by hand with mode 0700, so that the refusals below come from the entry
  // at the path and not from its directory.
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);

  // A symbolic link to a valid identity file.
  fs::create_symlink(tmp / "real/host.json", path);
  EXPECT_EQ(Load(path).error().message(), "identity must be private regular file");
  EXPECT_EQ(Save(path, enrolled()).message(), "unsafe identity path");
  // This removes the link itself; the identity it points to stays.
  fs::remove(path);

  // A directory at the path.
  fs::create_directory(path);
  EXPECT_EQ(Load(path).error().message(), "identity must be private regular file");
  EXPECT_EQ(Save(path, enrolled()).message(), "unsafe identity path");
  fs::remove(path);

  // A file other users may read.
  ASSERT_FALSE(Save(path, enrolled()));
  ::chmod(path.c_str(), 0644);
  EXPECT_EQ(Load(path).error().message(), "identity must be private regular file");

  // A directory that is a link to a real private directory, and one that others can enter.
  fs::create_directory_symlink(tmp / "real", tmp / "linked");
  EXPECT_EQ(Save(tmp / "linked/host.json", enrolled()).message(), "identity directory must be private");
  fs::create_directory(tmp / "open");
  ::chmod((tmp / "open").c_str(), 0755);
  EXPECT_EQ(Save(tmp / "open/host.json", enrolled()).message(), "identity directory must be private");
  // The refusal must come without leaving anything in the directory, not even a temporary file.
  EXPECT_TRUE(fs::is_empty(tmp / "open"));
}

TEST_F(IdentityTest, FailedSaveLeavesPreviousFileAndNoTemporary) {
  Identity old = enrolled();
  ASSERT_FALSE(Save(path, old));
  Identity next = old;
  next.credential = std::string(43, 'n');

  // Writing fails half-way: the file size limit stops the write of the temporary file.
  {
    struct sigaction ign {
    }, prev{};
    // By default SIGXFSZ ends the process. When it is ignored, the write returns an error instead,
    // which Save can report.
    ign.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ign, &prev);
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    // Lowering just the soft limit lets the test raise it again without privileges. 20 bytes is
    // less than the protected identity needs, so the write cannot finish.
    small.rlim_cur = 20;
    ::setrlimit(RLIMIT_FSIZE, &small);
    // The result is kept and checked after the limit and signal action are restored, because both
    // apply to the whole process and could disturb the test's own output.
    base::Error err = Save(path, next);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::sigaction(SIGXFSZ, &prev, nullptr);
    EXPECT_NE(err.message().find("File too large"), std::string::npos) << err.message();
  }
  EXPECT_EQ(*Load(path), old);
  EXPECT_EQ(listDir(dir), std::vector<std::string>{"host.json"});

  // Protection fails before anything is written.
  struct Failing : Protector {
    base::Result<std::string> Seal(std::string_view) override { return base::Error(kErrProtectionFailed); }
    base::Result<std::string> Open(std::string_view) override { return base::Error(kErrProtectionFailed); }
  } failing;
  // The failing protector is passed to this one call. The Load below uses the default one, so it
  // can still open the earlier file.
  EXPECT_EQ(Save(path, next, failing).message(), "identity protection failed");
  EXPECT_EQ(*Load(path), old);
  EXPECT_EQ(listDir(dir), std::vector<std::string>{"host.json"});
}

TEST_F(IdentityTest, SeedMustBeStrictBase64URLOf32Bytes) {
  std::string seed(32, '\0');
  // The values run from 1 to 218 and are all different, so a shifted or reordered seed would not
  // compare equal.
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<char>(i * 7 + 1);
  std::string good = base::Base64RawURLEncode(seed);
  // The last character carries 2 unused bits; the next alphabet letter sets the lowest of them.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string trailing = good;
  // The last seed byte is 218, whose low four bits 1010 are followed by two zero bits: 101000 is
  // index 40, the letter "o". The changed text ends in "p", index 41. Since the two spare bits are
  // zero, the index is at most 60 and adding one stays inside the alphabet.
  trailing.back() = alphabet[alphabet.find(good.back()) + 1];

  struct Case {
    std::string seed;
    bool ok;
  } cases[] = {
      {good, true},
      {good + "=", false},                                    // fill character, 44 characters
      {good + "A", false},                                    // 44 characters
      {trailing, false},                                      // non-zero trailing bits
      {good.substr(0, 42) + "+", false},                      // standard alphabet
      {base::Base64RawURLEncode(seed.substr(0, 31)), false},  // 31 bytes
      {"", false},
  };
  for (const auto& c : cases) {
    Identity id{"https://a.test", c.seed, "", "", ""};
    auto key = identityKey(id);
    ASSERT_EQ(key.ok(), c.ok) << c.seed;
    if (!c.ok) {
      EXPECT_EQ(key.error().message(), "invalid private identity");
      continue;
    }
    // The key is the 32-byte seed followed by the 32-byte public key derived from it.
    ASSERT_EQ(key->size(), 64u);
    EXPECT_EQ(key->substr(0, 32), seed);
    EXPECT_EQ(key->substr(32), *base::ed25519::PublicKey(seed));
  }
}

// Protection: the content opens only with this user's key.

TEST_F(IdentityTest, ContentDoesNotOpenWithoutTheKeyOrWhenDamaged) {
  ASSERT_FALSE(Save(path, enrolled()));
  std::string raw = readFile(path);

  {  // Another configuration directory: a different (absent) key.
    ScopedEnv other("XDG_CONFIG_HOME", tmp / "elsewhere");
    EXPECT_EQ(Load(path).error().message(), "identity protection failed");
    EXPECT_FALSE(fs::exists(tmp / "elsewhere/tidewell-identity/identity.key"));  // opening creates no key
  }
  // One bit is flipped at the start, near the start, in the middle and in the last byte, each time
  // in a fresh copy. No part of the stored form may change unnoticed.
  for (size_t at : {size_t{0}, size_t{5}, raw.size() / 2, raw.size() - 1}) {
    std::string damaged = raw;
    damaged[at] ^= 0x01;
    writeFile(path, damaged);
    EXPECT_EQ(Load(path).error().message(), "identity protection failed") << at;
  }
  writeFile(path, raw.substr(0, 20));
  EXPECT_EQ(Load(path).error().message(), "identity protection failed");
  // Putting the original bytes back shows that the damage caused the failures, not a lost or
  // replaced key.
  writeFile(path, raw);
  EXPECT_TRUE(Load(path).ok());
}

TEST_F(IdentityTest, UnsafeKeyIsRefused) {
  ASSERT_FALSE(Save(path, enrolled()));
  std::string keyDir = tmp / "config/tidewell-identity";
  std::string key = keyDir + "/identity.key";
  struct stat st {};
  ASSERT_EQ(::stat(keyDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(fs::file_size(key), 32u);

  // Save must fail as well as Load, instead of replacing an unsuitable key with a new one. Because
  // it fails, the file from the first Save stays in place for the final Load.
  auto expectRefused = [&](const char* what) {
    EXPECT_EQ(Load(path).error().message(), "identity protection failed") << what;
    EXPECT_EQ(Save(path, enrolled()).message(), "identity protection failed") << what;
  };
  ::chmod(key.c_str(), 0640);
  expectRefused("key readable by the group");
  ::chmod(key.c_str(), 0600);
  ::chmod(keyDir.c_str(), 0711);
  expectRefused("key directory open to others");
  ::chmod(keyDir.c_str(), 0700);

  // The moved directory keeps its mode and its key, so the link is the one thing wrong. Each step
  // likewise undoes the previous fault before it introduces the next.
  fs::rename(keyDir, tmp / "moved");
  fs::create_directory_symlink(tmp / "moved", keyDir);
  expectRefused("key directory is a link");
  fs::remove(keyDir);
  fs::create_directory(keyDir);
  ::chmod(keyDir.c_str(), 0700);
  fs::create_symlink(tmp / "moved/identity.key", key);
  expectRefused("key is a link");
  fs::remove(key);
  // A plain copy of the same key bytes opens the old file again, so the key is not tied to one
  // particular file on disk.
  fs::copy_file(tmp / "moved/identity.key", key);
  ::chmod(key.c_str(), 0600);
  EXPECT_TRUE(Load(path).ok());

  // Giving a file to another user needs root. This step comes last because it leaves the key
  // unusable.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(key.c_str(), 4242, 4242), 0);
    expectRefused("key owned by another user");
  }
}

TEST_F(IdentityTest, AnotherUserCannotOpenEvenWithACopyOfTheKey) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
  ASSERT_FALSE(Save(path, enrolled()));
  // The other user gets its own copies of the file and of the key, owned by it.
  TempDir other;
  fs::copy(tmp / "config", other / "config", fs::copy_options::recursive);
  fs::copy_file(path, other / "host.json");
  // The temporary directory itself changes owner too, so the second user can reach the files below
  // it.
  for (const auto& p : {other.path(), other / "config", other / "config/tidewell-identity",
                        other / "config/tidewell-identity/identity.key", other / "host.json"}) {
    ASSERT_EQ(::chown(p.c_str(), 4242, 4242), 0);
  }
  // Dropping root cannot be undone, so it happens in a child process. The child leaves through
  // _exit, which skips the destructors and the test framework's exit work that belong to the
  // parent.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("XDG_CONFIG_HOME", (other / "config").c_str(), 1);
    // The group must change first, because after setuid the process no longer has the right to
    // change it. Exit status 3 marks a failed switch, 1 a wrong outcome and 0 the expected
    // refusal.
    if (::setgid(4242) != 0 || ::setuid(4242) != 0) ::_exit(3);
    auto loaded = Load(other / "host.json");
    ::_exit(!loaded.ok() && loaded.error().message() == "identity protection failed" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(IdentityTest, ConcurrentFirstUseAgreesOnOneKey) {
  constexpr int kThreads = 8;
  // The slots exist before the threads start and each thread writes just its own, so no lock is
  // needed. A failed seal leaves its slot empty, and the loop after the joins reports it.
  std::vector<std::string> sealed(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      auto s = protect("secret " + std::to_string(i));
      if (s.ok()) sealed[i] = *s;
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    // This reads with the key that ended up on disk. Had two threads sealed with different keys,
    // the content of one of them would not open here.
    auto plain = unprotect(sealed[i]);
    ASSERT_TRUE(plain.ok()) << i;
    EXPECT_EQ(*plain, "secret " + std::to_string(i));
  }
  EXPECT_EQ(listDir(tmp / "config/tidewell-identity"), std::vector<std::string>{"identity.key"});
}

TEST_F(IdentityTest, BlobRules) {
  EXPECT_EQ(protect("").error().message(), "empty private identity");
  EXPECT_EQ(unprotect("").error().message(), "empty private identity");

  // An opened content above 16384 bytes is refused whatever the protector produced.
  struct Passthrough : Protector {
    base::Result<std::string> Seal(std::string_view in) override { return std::string(in); }
    base::Result<std::string> Open(std::string_view in) override { return std::string(in); }
  } pass;
  // The passthrough protector keeps the length unchanged, so 16384 passing and 16385 failing shows
  // the limit itself. protect applies the same limit to its input.
  EXPECT_TRUE(unprotect(std::string(16384, 'x'), pass).ok());
  EXPECT_EQ(unprotect(std::string(16385, 'x'), pass).error().message(), "invalid protected identity");
  EXPECT_EQ(protect(std::string(16385, 'x'), pass).error().message(), "invalid protected identity");

  {  // Without a usable configuration directory there is no key.
    // A relative path is refused outright; there is no fallback to HOME, although the fixture has
    // set it.
    ScopedEnv noXdg("XDG_CONFIG_HOME", "relative/dir");
    EXPECT_EQ(protect("x").error().message(), "identity protection failed");
  }
  ScopedEnv noXdg("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv homeOnly("HOME", tmp / "home");
  ASSERT_TRUE(protect("x").ok());
  EXPECT_TRUE(fs::exists(tmp / "home/.config/tidewell-identity/identity.key"));
}

}  // namespace
}  // namespace tw::account
