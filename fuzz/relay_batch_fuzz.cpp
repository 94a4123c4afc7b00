// The relay's batch framing and sequence headers over arbitrary bytes: whatever decodes must encode back
// to exactly the same bytes, and whatever parses as a sequence number must format back to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "relay/framing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  auto packets = tw::relay::DecodeBatch(raw);
  if (packets.ok()) {
    auto again = tw::relay::EncodeBatch(*packets);
    if (!again.ok() || *again != raw) std::abort();
  }
  auto seq = tw::relay::ParseSequence(raw);
  if (seq.ok() && (std::to_string(*seq) != raw || *seq > tw::relay::kMaxSequence)) std::abort();
  return 0;
}
