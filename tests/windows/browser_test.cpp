// The setup program's Windows opener, through the real shell (under Wine in CI). A real browser is never
// started: the shell is asked to open a helper program that records that it ran, and a target that does
// not exist.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "setup/browser.h"

namespace tw::setup {
namespace {

std::filesystem::path selfDir() {
  wchar_t buf[MAX_PATH];
  DWORD n = ::GetModuleFileNameW(nullptr, buf, MAX_PATH);
  return std::filesystem::path(std::wstring(buf, n)).parent_path();
}

TEST(ShellBrowserOpener, AsksTheShellToOpenTheTarget) {
  // The helper writes a file beside itself when it runs; a non-ASCII name checks the UTF-16 conversion.
  const auto dir = selfDir();
  const auto marker = dir / L"browser_opened.txt";
  std::filesystem::remove(marker);
  const auto target = dir / L"opened_\u00e9.exe";
  std::filesystem::copy_file(dir / L"browser_helper.exe", target, std::filesystem::copy_options::overwrite_existing);

  const std::u8string utf8 = target.u8string();
  ASSERT_FALSE(DefaultBrowserOpener().Open(std::string(utf8.begin(), utf8.end())));
  bool ran = false;
  for (int i = 0; i < 200 && !ran; ++i) {
    ran = std::filesystem::exists(marker);
    if (!ran) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_TRUE(ran) << "the shell did not start the target";
  std::filesystem::remove(marker);
  std::error_code ec;
  for (int i = 0; i < 40 && !std::filesystem::remove(target, ec); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));  // the helper may still be ending
  }
}

TEST(ShellBrowserOpener, MissingTargetIsUnavailable) {
  const auto missing = selfDir() / L"no-such-page.tidewell-test";
  const std::u8string utf8 = missing.u8string();
  base::Error err = DefaultBrowserOpener().Open(std::string(utf8.begin(), utf8.end()));
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, kErrBrowserUnavailable));
  EXPECT_EQ(err.message(), "default browser unavailable");
  // Text that is not UTF-8 never reaches the shell.
  EXPECT_TRUE(base::Is(DefaultBrowserOpener().Open("\xff\xfe"), kErrBrowserUnavailable));
}

}  // namespace
}  // namespace tw::setup
