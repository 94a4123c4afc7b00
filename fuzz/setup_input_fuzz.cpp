// The setup program's outside input over arbitrary bytes: a bundle's manifest.json, its manifest paths, and
// the Accept-Language header and lang parameter of the setup page. Besides crashes it checks that a decoded
// manifest reads back the same once written again, that accepted manifest paths stay inside the bundle,
// that path cleaning is idempotent and that every language choice is one of the eight locales.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/paths.h"
#include "base/utf8.h"
#include "setup/install.h"
#include "setup/languages.h"

namespace {

bool isLocale(const std::string& code) {
  for (const auto& l : tw::setup::kSetupLocales) {
    if (l.Code == code) return true;
  }
  return false;
}

// A manifest path that passes names a file strictly inside the bundle: relative, already clean, and free of
// the separators and components that could lead elsewhere on some platform.
void validNameHolds(std::string_view name) {
  if (!tw::setup::validName(name)) return;
  if (name.empty() || name.front() == '/' ||
      name.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) {
    std::abort();
  }
  if (tw::base::CleanPath(std::string(name)) != name) std::abort();
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view comp = name.substr(start, end - start);
    if (comp.empty() || comp == "." || comp == "..") std::abort();
    start = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto manifest = tw::setup::decodeManifest(text);
  if (manifest.ok()) {
    for (const auto& [path, hash] : manifest->files) validNameHolds(path);
    // Written again the way the package script writes it, the manifest reads back the same.
    bool utf8 = tw::base::ValidUTF8(manifest->target) && tw::base::ValidUTF8(manifest->platform);
    nlohmann::ordered_json files = nlohmann::ordered_json::object();
    for (const auto& [path, hash] : manifest->files) {
      utf8 = utf8 && tw::base::ValidUTF8(path) && tw::base::ValidUTF8(hash);
      files[path] = hash;
    }
    if (utf8) {
      nlohmann::ordered_json j;
      j["platform"] = manifest->platform;
      j["target"] = manifest->target;
      j["files"] = files;
      auto again = tw::setup::decodeManifest(tw::base::EncodeCompact(j));
      if (!again.ok() || again->target != manifest->target || again->platform != manifest->platform ||
          again->files != manifest->files) {
        std::abort();
      }
    }
  }
  validNameHolds(text);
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
