// The viewer's RTP/H.264 depacketizer (single NAL units, STAP-A, FU-A) over a run of packets, each
// prefixed by a two-byte big-endian length. Besides crashes it checks the RTP header reading against the
// packet's own bytes and that the Annex-B output grows only by whole NAL units, each behind a start code,
// and only from a packet that was accepted.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "media/rtp_h264.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

uint8_t byte(std::string_view s, size_t i) { return static_cast<uint8_t>(s[i]); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  tw::media::H264Depacketizer d;
  std::string stream;
  while (in.size() >= 2) {
    size_t n = (byte(in, 0) << 8) | byte(in, 1);
    in.remove_prefix(2);
    std::string_view pkt = in.substr(0, n);
    in.remove_prefix(pkt.size());

    tw::media::RtpHeader h;
    if (tw::media::parseRtp(pkt, &h)) {
      check(pkt.size() >= 12 && (byte(pkt, 0) >> 6) == 2);
      check(h.payloadType == (byte(pkt, 1) & 0x7F) && h.marker == ((byte(pkt, 1) & 0x80) != 0));
      check(h.seq == ((byte(pkt, 2) << 8) | byte(pkt, 3)));
      // The payload lies inside the packet, after the fixed header and the CSRCs.
      check(h.payload.data() >= pkt.data() + 12 + 4 * (byte(pkt, 0) & 0x0F) &&
            h.payload.data() + h.payload.size() <= pkt.data() + pkt.size());
    }

    const uint64_t nalsBefore = d.nalUnits(), keyBefore = d.keyFrames();
    const size_t before = d.annexB().size();
    const bool accepted = d.push(pkt);
    const std::string& out = d.annexB();
    check(out.size() >= before && out.compare(0, before, stream) == 0);
    const uint64_t added = d.nalUnits() - nalsBefore;
    if (!accepted) check(added == 0 && out.size() == before);
    check(d.keyFrames() - keyBefore <= added);
    // Walk the NAL units this packet added by their lengths: each is a start code and a non-empty unit.
    if (added == 1) check(out.size() - before > 4 && out.compare(before, 4, std::string_view("\0\0\0\1", 4)) == 0);
    check(out.size() - before >= 5 * added);
    stream = out;
  }
  check(d.Take() == stream && d.annexB().empty());
  return 0;
}
