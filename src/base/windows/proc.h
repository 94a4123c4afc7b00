// Entry points looked up by name: each system function the backend uses is found in its DLL on first
// use, so the program starts on any Windows and a missing function is an error of that call only.
#pragma once

#include <windows.h>

namespace tw::base::win32 {

// The function `name` of `dll` as a pointer of type F, or nullptr. The DLL stays loaded for good.
template <typename F>
F Proc(const wchar_t* dll, const char* name) {
  HMODULE module = ::GetModuleHandleW(dll);
  if (!module) module = ::LoadLibraryW(dll);
  if (!module) return nullptr;
  // Through void*: FARPROC is a generic function type that every entry point is converted from.
  return reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
}

}  // namespace tw::base::win32
