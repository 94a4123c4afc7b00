// The viewer-side receiver against arbitrary datagrams: nothing crashes, what opens is authentic (it seals
// back to the same bytes), and a sequence number is never accepted twice.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "agent/datagram.h"
#include "media/receiver.h"

namespace {

const std::string kSession = "\x01\x02\x03\x04\x05\x06\x07\x08";
const std::string kVideoKey(32, '\x11');

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto rx = tw::media::NewReceiver(kSession, kVideoKey, std::string(32, '\x22'));
  if (!rx.ok()) std::abort();
  static tw::agent::Aead video = tw::agent::aead(kVideoKey).value();
  std::set<uint32_t> accepted;
  // The input is a list of datagrams, each led by one length byte; a length with the top bit set seals the
  // following bytes as a video payload first, so that authentic datagrams are explored too.
  size_t i = 0;
  while (i < size) {
    size_t n = data[i] & 0x7f;
    bool seal = data[i] & 0x80;
    ++i;
    if (n > size - i) n = size - i;
    std::string bytes(reinterpret_cast<const char*>(data) + i, n);
    i += n;
    std::string wire = bytes;
    if (seal) {
      uint32_t seq = bytes.empty() ? 1 : static_cast<uint8_t>(bytes[0]) % 80;
      wire = tw::agent::seal(video, kSession, seq, tw::agent::kKindVideo, bytes);
    }
    auto rtp = (*rx)->OpenVideo(wire);
    if (!rtp.ok()) continue;
    uint32_t seq = (uint32_t{static_cast<uint8_t>(wire[12])} << 24) | (uint32_t{static_cast<uint8_t>(wire[13])} << 16) |
                   (uint32_t{static_cast<uint8_t>(wire[14])} << 8) | static_cast<uint8_t>(wire[15]);
    if (!accepted.insert(seq).second) std::abort();
    if (tw::agent::seal(video, kSession, seq, tw::agent::kKindVideo, *rtp) != wire) std::abort();
  }
  return 0;
}
