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

}  // namespace tw::base
