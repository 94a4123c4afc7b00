// Started by the opener test through the shell: leaves browser_opened.txt beside the test programs.
#include <windows.h>

#include <filesystem>
#include <fstream>

int main() {
  wchar_t buf[MAX_PATH];
  DWORD n = ::GetModuleFileNameW(nullptr, buf, MAX_PATH);
  std::ofstream(std::filesystem::path(std::wstring(buf, n)).parent_path() / L"browser_opened.txt") << "opened\n";
  return 0;
}
