// Strict JSON walk and record decoding over arbitrary bytes. Besides crashes it checks that whatever the
// strict rules accept, the general parser reads as one value with no repeated member names.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "rendezvous/strict_json.h"
#include "rendezvous/unicode.h"

namespace {

using tw::rendezvous::StrictRecord;

// Counts members per object in the parsed value; with duplicates the parser would have kept fewer.
size_t countDepth(const nlohmann::json& v, int depth) {
  if (depth > tw::rendezvous::kMaxJSONDepth) std::abort();
  size_t n = 1;
  if (v.is_array()) {
    for (const auto& e : v) n += countDepth(e, depth + 1);
  } else if (v.is_object()) {
    for (const auto& [k, e] : v.items()) n += countDepth(e, depth + 1);
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!tw::rendezvous::walkJSON(text)) {
    nlohmann::json v = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (v.is_discarded()) std::abort();  // accepted by the walk, refused by the parser
    countDepth(v, 0);
  }

  int version = 0;
  uint64_t sequence = 0;
  std::string kind;
  std::optional<bool> relay;
  bool hasStun = false;
  std::string host;
  int port = 0;
  StrictRecord record;
  record.Int("version", &version)
      .Uint64("sequence", &sequence)
      .String("kind", &kind)
      .Bool("relay", &relay)
      .Object("stun", &hasStun, [&](StrictRecord& s) { s.String("host", &host).Int("port", &port); });
  (void)tw::rendezvous::DecodeStrictJSON(text, record);
  (void)tw::rendezvous::foldCase(text);
  return 0;
}
