#include "account/windows/dpapi_protector.h"

#include <windows.h>

#include <dpapi.h>

#include <cstdint>

#include "base/windows/proc.h"

namespace tw::account {
namespace {

using base::Error;
using base::Result;
using base::win32::Proc;

// Both entry points share CryptProtectData's shape: CryptUnprotectData's second argument is an output
// (LPWSTR*) where CryptProtectData's is an input (LPCWSTR); both get null here.
using CryptProtectDataFn = BOOL(WINAPI*)(DATA_BLOB*, LPCWSTR, DATA_BLOB*, PVOID, CRYPTPROTECT_PROMPTSTRUCT*, DWORD,
                                         DATA_BLOB*);
using CryptUnprotectDataFn = BOOL(WINAPI*)(DATA_BLOB*, LPWSTR*, DATA_BLOB*, PVOID, CRYPTPROTECT_PROMPTSTRUCT*, DWORD,
                                           DATA_BLOB*);
using LocalFreeFn = HLOCAL(WINAPI*)(HLOCAL);

constexpr DWORD kUIForbidden = 0x1;  // CRYPTPROTECT_UI_FORBIDDEN

Error failed() { return Error(kErrProtectionFailed, std::string(kDpapiFailedText)); }

Result<std::string> cryptBlob(std::string_view in, bool encrypt) {
  // Looked up when called, as the system may lack them (then the protection fails like a refusal).
  DATA_BLOB input{static_cast<DWORD>(in.size()), reinterpret_cast<BYTE*>(const_cast<char*>(in.data()))};
  DATA_BLOB output{0, nullptr};
  BOOL ok = FALSE;
  if (encrypt) {
    auto fn = Proc<CryptProtectDataFn>(L"crypt32.dll", "CryptProtectData");
    if (!fn) return failed();
    ok = fn(&input, nullptr, nullptr, nullptr, nullptr, kUIForbidden, &output);
  } else {
    auto fn = Proc<CryptUnprotectDataFn>(L"crypt32.dll", "CryptUnprotectData");
    if (!fn) return failed();
    ok = fn(&input, nullptr, nullptr, nullptr, nullptr, kUIForbidden, &output);
  }
  if (!ok) return failed();
  // The output belongs to the system allocator; it is copied out and released on every way out.
  std::string out(reinterpret_cast<const char*>(output.pbData), output.cbData);
  if (output.pbData) {
    if (auto local_free = Proc<LocalFreeFn>(L"kernel32.dll", "LocalFree")) local_free(output.pbData);
  }
  return out;
}

}  // namespace

base::Result<std::string> DpapiProtector::Seal(std::string_view plain) { return cryptBlob(plain, true); }
base::Result<std::string> DpapiProtector::Open(std::string_view sealed) { return cryptBlob(sealed, false); }

Protector& userProtector() {
  static DpapiProtector p;
  return p;
}

}  // namespace tw::account
