// The portal relay's reading of outside bytes: batch bodies, sequence headers and lane paths. Whatever a
// batch parse accepts must encode back to exactly the same bytes and respect the caps; whatever parses as a
// sequence number must print back to the same text; an accepted path names a lane of the identifier shape.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <string>
#include <string_view>

#include "portal/relay.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace wire = tw::portal::relaywire;
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  if (auto batch = wire::ParseBatch(raw)) {
    if (batch->empty() || batch->size() > wire::kMaxBatch) std::abort();
    std::deque<std::string> q(batch->begin(), batch->end());
    if (wire::EncodeBatch(q, q.size()) != raw) std::abort();
    for (const auto& d : *batch) {
      if (d.empty() || d.size() > wire::kMaxDatagram) std::abort();
    }
  }
  if (auto seq = wire::ParseSequence(raw)) {
    if (std::to_string(*seq) != raw || *seq > wire::kMaxSequence) std::abort();
  }
  std::string lane, op;
  if (wire::ParsePath(raw, &lane, &op)) {
    if (lane.size() < 16 || lane.size() > 128) std::abort();
    if (raw != "/v1/packet-relay/" + lane + "/" + op) std::abort();
  }
  return 0;
}
