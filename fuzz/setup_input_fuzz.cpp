// The setup program's outside input over arbitrary bytes: a bundle's manifest.json, its manifest paths, and
// the Accept-Language header and lang parameter of the setup page. Besides crashes it checks that path
// cleaning is idempotent and that every language choice is one of the eight locales.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/paths.h"
#include "setup/install.h"
#include "setup/languages.h"

namespace {

bool isLocale(const std::string& code) {
  for (const auto& l : tw::setup::kSetupLocales) {
    if (l.Code == code) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto manifest = tw::setup::decodeManifest(text);
  if (manifest.ok()) {
    for (const auto& [path, hash] : manifest->files) (void)tw::setup::validName(path);
  }
  (void)tw::setup::validName(text);
  std::string clean = tw::base::CleanPath(std::string(text));
  if (tw::base::CleanPath(clean) != clean) std::abort();

  size_t cut = size / 2;
  std::string chosen = tw::setup::setupLanguage(text.substr(0, cut), text.substr(cut));
  if (!isLocale(chosen)) std::abort();
  if (!isLocale(tw::setup::setupLanguage("", text))) std::abort();
  std::string one = tw::setup::supportedSetupLanguage(text);
  if (!one.empty() && !isLocale(one)) std::abort();
  return 0;
}
