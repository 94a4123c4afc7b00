/*
 * Checks that WritePrivateFile either replaces or keeps an existing file, gives it owner-only
 * permissions and leaves no temporary file beside it. Each case works in a fresh TempDir, so
 * listing that directory shows whatever a write left behind. One test writes twice to the same
 * path; the other makes the open and then the rename fail and checks the error text.
 */
#include "base/private_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "support/account_fixture.h"

namespace tw::base {
namespace {

// The iterator skips "." and ".." and promises no order, so callers compare with a list of one
// entry.
std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
  return out;
}

std::string content(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(PrivateFile, ReplacesOrKeepsAndLeavesNoTemporary) {
  struct Case {
    const char* name;
    bool keep_existing;
    std::string want;  // the content after writing "first", then "second"
  } cases[] = {
      {"rename replaces", false, "second"},
      {"link keeps the first", true, "first"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    accounttest::TempDir dir;
    const std::string path = dir / "file";
    PrivateFileOptions o{.temp_prefix = ".t-", .keep_existing = c.keep_existing};
    ASSERT_FALSE(WritePrivateFile(path, "first", o));
    // With keep_existing this write also returns no error, although the file still holds "first".
    ASSERT_FALSE(WritePrivateFile(path, "second", o));
    EXPECT_EQ(content(path), c.want);
    EXPECT_EQ(names(dir.path()), std::vector<std::string>{"file"});
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

TEST(PrivateFile, AFailedStepIsNamedWithTheTemporaryFile) {
  accounttest::TempDir dir;
  // No such directory: the temporary file cannot be made.
  Error missing = WritePrivateFile(dir / "missing/file", "x", {.temp_prefix = "cfg-", .temp_suffix = ".tmp"});
  // rfind from position 0 can match only at the start, so this tests a prefix; the generated
  // middle of the name is left unchecked.
  EXPECT_EQ(missing.message().rfind("open " + dir.path() + "/missing/cfg-", 0), 0u) << missing.message();
  EXPECT_NE(missing.message().find(".tmp: No such file or directory"), std::string::npos) << missing.message();
  // A directory in the way of the rename: the temporary file is removed again.
  std::filesystem::create_directory(dir / "taken");
  std::filesystem::create_directory(dir / "taken/inside");
  // A regular file cannot be renamed over a directory, so the write fails only after its temporary
  // file exists.
  Error taken = WritePrivateFile(dir / "taken", "x", {.temp_prefix = ".t-"});
  EXPECT_EQ(taken.message().rfind("rename " + dir.path() + "/.t-", 0), 0u) << taken.message();
  std::vector<std::string> left = names(dir.path());
  EXPECT_EQ(left, std::vector<std::string>{"taken"});
}

}  // namespace
}  // namespace tw::base
