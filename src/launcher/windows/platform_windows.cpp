#include <windows.h>

#include <string>

#include "base/utf8.h"
#include "launcher/platform.h"

namespace tw::launcher {

std::string programFileName(std::string_view program) { return std::string(program) + ".exe"; }

base::Result<std::string> userConfigDir() {
  std::u16string value(32768, u'\0');  // the largest environment value
  DWORD n =
      ::GetEnvironmentVariableW(L"APPDATA", reinterpret_cast<LPWSTR>(value.data()), static_cast<DWORD>(value.size()));
  if (n == 0 || n >= value.size()) return base::Error("%AppData% is not defined");
  value.resize(n);
  auto dir = base::FromUTF16(value);
  if (!dir || !absolutePath(*dir)) return base::Error("path in %AppData% is relative");
  return *dir;
}

bool absolutePath(std::string_view path) {
  auto sep = [](char c) { return c == '\\' || c == '/'; };
  if (path.size() >= 3 && ((path[0] | 0x20) >= 'a' && (path[0] | 0x20) <= 'z') && path[1] == ':' && sep(path[2])) {
    return true;
  }
  // \\server\share\...: both the server and the share must be named.
  if (path.size() < 5 || !sep(path[0]) || !sep(path[1]) || sep(path[2])) return false;
  size_t share = path.find_first_of("\\/", 2);
  return share != std::string_view::npos && share + 1 < path.size() && !sep(path[share + 1]);
}

bool privateDirectory(const std::string& path) {
  auto wide = base::ToUTF16(path);
  if (!wide) return false;
  DWORD attrs = ::GetFileAttributesW(reinterpret_cast<LPCWSTR>(wide->c_str()));
  // A junction or a symbolic link to a directory carries the reparse-point attribute: not a real directory.
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) &&
         !(attrs & FILE_ATTRIBUTE_REPARSE_POINT);
}

}  // namespace tw::launcher
