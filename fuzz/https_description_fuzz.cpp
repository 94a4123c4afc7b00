// The HTTPS route description check (line splitting, base64, certificate parsing, fingerprint) over
// arbitrary texts, alone and as the description of an offer.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "rendezvous/connectivity.h"
#include "rendezvous/signal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  (void)tw::rendezvous::HTTPSDescription(text);
  tw::rendezvous::Signal s{1, "session-0123456789abcdef", std::string(64, 'a'), std::string(64, 'b'), 1, "offer", text};
  (void)tw::rendezvous::validateSignal(s);
  s.kind = "candidate";
  (void)tw::rendezvous::validateSignal(s);
  return 0;
}
