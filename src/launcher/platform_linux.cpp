/*
 * Gives the launcher its Linux answers on program names, configuration directory, absolute paths
 * and directory privacy.
 */
#include <sys/stat.h>
#include <unistd.h>

#include "base/paths.h"
#include "launcher/platform.h"

namespace tw::launcher {

std::string programFileName(std::string_view program) { return std::string(program); }

base::Result<std::string> userConfigDir() { return base::UserConfigDir(); }

bool absolutePath(std::string_view path) { return !path.empty() && path.front() == '/'; }

// lstat examines a final link itself, so a link fails S_ISDIR; mode 0750 fails because 0750 & 077
// leaves 050.
bool privateDirectory(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 077) == 0 && st.st_uid == ::geteuid();
}

}  // namespace tw::launcher
