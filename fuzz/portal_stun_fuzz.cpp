// The portal's STUN responder reads any datagram: an answer, when there is one, is the 32-byte Binding
// success response for the request's own transaction id.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "portal/stun_server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string a = tw::portal::StunBindingAnswer(in, {0xc0000201, 32853});
  if (a.empty()) return 0;
  if (a.size() != 32 || in.size() < 20 || a.substr(8, 12) != in.substr(8, 12) || a[0] != 0x01 || a[1] != 0x01) {
    std::abort();
  }
  return 0;
}
