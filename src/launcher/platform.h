// What the launcher's package and state directory look like on this platform: one file per platform
// (platform_linux.cpp here, windows/platform_windows.cpp in the Windows build).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tw::launcher {

// The file name of one of the package's programs: the name itself on Linux, with ".exe" on Windows.
std::string programFileName(std::string_view program);

// The per-user configuration directory: $XDG_CONFIG_HOME, else ~/.config on Linux; %AppData% on Windows.
// It must be an absolute path.
base::Result<std::string> userConfigDir();

// Absolute on this platform: "/..." on Linux; a drive letter with a root ("C:\...") or a UNC share
// ("\\server\share\...") on Windows, where "\x" and "C:x" depend on the current drive or directory.
bool absolutePath(std::string_view path);

// The existing directory at path (not followed if it is a link) is private: on Linux a real directory
// owned by this user with mode 0700; on Windows a real directory, whose access the user's profile rules.
bool privateDirectory(const std::string& path);

}  // namespace tw::launcher
