// The one way a private file (identity, key, configuration) is put in place.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tw::base {

struct PrivateFileOptions {
  // The temporary file is dir/<temp_prefix><16 hex digits><temp_suffix>, dir being path's directory.
  std::string temp_prefix = ".tmp-";
  std::string temp_suffix;
  // Link instead of rename: a file already at path is kept (and that is no failure), so that of two
  // processes creating the same file at once the first one wins.
  bool keep_existing = false;
};

// Writes data to a fresh temporary file of mode 0600 next to path, syncs it, moves it to path and syncs the
// directory, so that a reader (or a crash) sees the old file or the complete new one. The temporary name
// is gone on every way out. Errors name the step and the temporary file ("sync <tmp>: ...").
Error WritePrivateFile(const std::string& path, std::string_view data, const PrivateFileOptions& options = {});

}  // namespace tw::base
