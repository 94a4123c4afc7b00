// TWC1 frames from a hostile peer: the header parser alone, then a sequence of datagrams through one engine
// that is also sending, so acknowledgements meet a real flight. The input is a list of records: one control
// byte (bit 0: call Outgoing first, bit 1: queue a message first) and a 2-byte big-endian length, then the
// datagram.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "control/reliable_control.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tw;
  std::string_view in(reinterpret_cast<const char*>(data), size);

  if (auto f = control::parseControlFrame(in); f.ok() && f->flags <= 1) {
    // What parses re-encodes to the same bytes.
    if (control::encodeControlFrame(f->kind, f->flags == 1, f->sequence, f->message, f->payload) != in) abort();
  }

  control::ReliableControl e;
  base::TimePoint now{};
  size_t delivered = 0;
  while (in.size() >= 3) {
    uint8_t op = static_cast<uint8_t>(in[0]);
    size_t n = (size_t{static_cast<uint8_t>(in[1])} << 8) | static_cast<uint8_t>(in[2]);
    in.remove_prefix(3);
    n = std::min(n, in.size());
    std::string_view d = in.substr(0, n);
    in.remove_prefix(n);
    if (op & 2) (void)e.Queue(std::string(1 + op % 3 * 700, 'q'));
    if (op & 1) {
      now += std::chrono::milliseconds(50 * (op >> 2));
      (void)e.Outgoing(now);
    }
    auto r = e.Receive(d);
    if (!r.ok()) {
      if (!e.Err() || e.buffered() != 0 || e.inFlight() != 0) abort();
      break;
    }
    for (const std::string& m : r->messages) {
      if (m.empty() || m.size() > control::kMaxControlMessage) abort();
      delivered++;
    }
    if (r->ack && !control::parseControlFrame(*r->ack).ok()) abort();
  }
  (void)delivered;
  return 0;
}
