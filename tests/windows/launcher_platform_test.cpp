// The launcher's Windows rules for its package and state directory, on the real system (Wine in CI).
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "launcher/platform.h"

namespace tw::launcher {
namespace {

// The suffix is added to a bare program name, with hyphens in the name left as they are.
TEST(LauncherWindows, ProgramsCarryTheExecutableSuffix) {
  EXPECT_EQ(programFileName("tidewell-stream-server"), "tidewell-stream-server.exe");
  EXPECT_EQ(programFileName("solvane-host"), "solvane-host.exe");
  EXPECT_EQ(programFileName("ffmpeg"), "ffmpeg.exe");
}

TEST(LauncherWindows, AbsolutePaths) {
  // Accepted are a drive letter with a colon and a separator, or a server with a share, with
  // either kind of slash and either letter case.
  for (const char* p : {"C:\\Users\\me\\State", "c:/state", "Z:\\", "\\\\server\\share\\dir", "//server/share"}) {
    EXPECT_TRUE(absolutePath(p)) << p;
  }
  // Relative to the current drive or directory, or no share named.
  for (const char* p :
       {"", "state", "\\state", "/state", "C:state", "C:", "\\\\server", "\\\\server\\", "\\\\\\x", "1:\\x"}) {
    EXPECT_FALSE(absolutePath(p)) << p;
  }
}

// Replaces APPDATA for one scope and restores it on destruction, so a case cannot leak its value
// into the next. A null value removes the variable.
class ScopedAppData {
 public:
  explicit ScopedAppData(const wchar_t* value) {
    DWORD n = ::GetEnvironmentVariableW(L"APPDATA", old_, MAX_PATH);
    // The call returns 0 for a missing variable and the needed size when the buffer is too small,
    // so only a length between them means old_ holds the whole value.
    had_ = n > 0 && n < MAX_PATH;
    ::SetEnvironmentVariableW(L"APPDATA", value);
  }
  ~ScopedAppData() { ::SetEnvironmentVariableW(L"APPDATA", had_ ? old_ : nullptr); }

 private:
  wchar_t old_[MAX_PATH];
  bool had_ = false;
};

TEST(LauncherWindows, ConfigDirIsAppData) {
  {
    ScopedAppData env(L"C:\\Users\\p\u00e9ter\\AppData\\Roaming");
    auto dir = userConfigDir();
    ASSERT_TRUE(dir.ok()) << dir.error().message();
    // The wide U+00E9 must come back as the two UTF-8 bytes C3 A9, not as a code page byte.
    EXPECT_EQ(*dir, "C:\\Users\\p\xC3\xA9ter\\AppData\\Roaming");
  }
  {
    ScopedAppData env(nullptr);
    auto dir = userConfigDir();
    ASSERT_FALSE(dir.ok());
    EXPECT_EQ(dir.error().message(), "%AppData% is not defined");
  }
  {
    // A relative value is refused even though the variable is set.
    ScopedAppData env(L"Roaming");
    EXPECT_FALSE(userConfigDir().ok());
  }
}

TEST(LauncherWindows, PrivateDirectoryIsARealDirectory) {
  wchar_t tmp[MAX_PATH];
  ASSERT_GT(::GetTempPathW(MAX_PATH, tmp), 0u);
  const auto root = std::filesystem::path(tmp) / L"tidewell-launcher-\u00e9";
  // Clears what an interrupted earlier run may have left.
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root / L"dir");
  { std::ofstream(root / L"file") << "x"; }
  // u8string gives UTF-8 whatever the code page, but in char8_t, hence the copy into a
  // std::string.
  auto utf8 = [](const std::filesystem::path& p) {
    const std::u8string s = p.u8string();
    return std::string(s.begin(), s.end());
  };
  EXPECT_TRUE(privateDirectory(utf8(root / L"dir")));
  EXPECT_FALSE(privateDirectory(utf8(root / L"file")));
  EXPECT_FALSE(privateDirectory(utf8(root / L"missing")));
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace tw::launcher
