// The viewer-side receiver against arbitrary datagrams: nothing crashes, what opens is authentic (it seals
// back to the same bytes), and the replay window agrees with a plain model of it: an authentic sequence
// number passes exactly when it is new and fewer than 64 behind the highest so far. The receiver's HELLO is
// the one the agent accepts.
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
const std::string kHelloKey(32, '\x22');

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tw;
  auto rx = media::NewReceiver(kSession, kVideoKey, kHelloKey);
  if (!rx.ok()) std::abort();
  static agent::Aead video = agent::aead(kVideoKey).value();
  static agent::Aead hello = agent::aead(kHelloKey).value();
  if (!agent::acceptHello(hello, kSession, (*rx)->Hello())) std::abort();
  std::set<uint32_t> accepted;
  uint32_t highest = 0;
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
    uint32_t sealedSeq = 0;
    if (seal) {
      sealedSeq = bytes.empty() ? 1 : static_cast<uint8_t>(bytes[0]) % 80;
      if (bytes.size() > 1 && bytes[1] == 'F') sealedSeq = 0xFFFFFFFF;
      wire = agent::seal(video, kSession, sealedSeq, agent::kKindVideo, bytes);
    }
    auto rtp = (*rx)->OpenVideo(wire);
    if (seal) {
      // What the model says of an authentic datagram.
      bool fresh = sealedSeq != 0 && sealedSeq != 0xFFFFFFFF && !accepted.count(sealedSeq) &&
                   (sealedSeq > highest || highest - sealedSeq < media::ReplayWindow::kWidth);
      if (rtp.ok() != fresh) std::abort();
      if (!rtp.ok() && sealedSeq != 0 && sealedSeq != 0xFFFFFFFF && !base::Is(rtp.error(), media::kErrReplay)) {
        std::abort();
      }
    }
    if (!rtp.ok()) continue;
    uint32_t seq = (uint32_t{static_cast<uint8_t>(wire[12])} << 24) | (uint32_t{static_cast<uint8_t>(wire[13])} << 16) |
                   (uint32_t{static_cast<uint8_t>(wire[14])} << 8) | static_cast<uint8_t>(wire[15]);
    if (!accepted.insert(seq).second) std::abort();
    highest = std::max(highest, seq);
    if (agent::seal(video, kSession, seq, agent::kKindVideo, *rtp) != wire) std::abort();
  }
  return 0;
}
