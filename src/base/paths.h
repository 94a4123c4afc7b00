// Path helpers shared by the programs.
#pragma once

#include <string>

#include "base/error.h"

namespace tw::base {

// The per-user configuration directory: $XDG_CONFIG_HOME when set (it must be absolute), else $HOME/.config.
// Trailing separators are removed.
Result<std::string> UserConfigDir();

// Lexical clean-up as Go's filepath.Clean: repeated separators, "." and ".." resolved by text alone, no
// trailing separator; "" becomes ".".
std::string CleanPath(const std::string& path);

// The directory part of path: "." when it has none, "/" for a file in the root; trailing separators of the
// directory are removed.
std::string DirName(const std::string& path);

// Creates dir and its missing parents. Directories created here get exactly 0700 whatever the umask;
// existing ones are left as they are.
Error MakePrivateDirs(const std::string& dir);

}  // namespace tw::base
