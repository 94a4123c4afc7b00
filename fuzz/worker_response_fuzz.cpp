// Agent lines on their way to a browser: whatever passes is one valid control message holding only the
// allowed keys (plus "transport" and "ready" with a media identity), and a media identity has exact sizes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "browser/peer.h"
#include "browser/worker_adapter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  auto clean = tw::browser::sanitizeWorkerResponse(raw);
  if (!clean.ok()) return 0;
  if (!tw::browser::validMessage(raw)) std::abort();
  auto v = nlohmann::json::parse(clean->line, nullptr, false);
  if (!v.is_object()) std::abort();
  std::set<std::string> allowed(std::begin(tw::browser::kAllowedWorkerKeys), std::end(tw::browser::kAllowedWorkerKeys));
  for (const auto& [key, value] : v.items()) {
    bool extra = clean->ready && ((key == "transport" && value == "webrtc") || (key == "ready" && value == true));
    if (!allowed.count(key) && !extra) std::abort();
  }
  if (clean->ready) {
    const auto& r = *clean->ready;
    if (r.Port < 1 || r.Port > 65535 || r.Session.size() != 8 || r.Video.size() != 32 || r.Hello.size() != 32) {
      std::abort();
    }
    if (!v.contains("transport") || !v.contains("ready")) std::abort();
  }
  return 0;
}
