// The identity file and its protected form. Arbitrary file bytes go through Load; arbitrary identity JSON
// is protected first, so the decoding after the decryption is reached too. Whatever loads must save and load
// again to the same identity.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "account/identity.h"
#include "account/protect.h"
#include "account/user_key_protector.h"
#include "fuzz_support.h"

namespace {

tw::account::UserKeyProtector& protector() {
  static tw::account::UserKeyProtector p(tw::fuzz::scratchDir() + "/keys");
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string file;
  if (data[0] & 1) {
    auto sealed = tw::account::protect(rest, protector());
    if (!sealed.ok()) return 0;
    file = *sealed;
  } else {
    file = std::string(rest);
  }
  std::string path = tw::fuzz::writeScratch("host.json", file);
  auto id = tw::account::Load(path, protector());
  if (!id.ok()) return 0;
  std::string again = tw::fuzz::scratchDir() + "/again.json";
  if (tw::account::Save(again, *id, protector())) return 0;  // e.g. too large once re-encoded
  auto back = tw::account::Load(again, protector());
  if (!back.ok() || !(*back == *id)) std::abort();
  return 0;
}
