/*
 * Rebuilds H.264 NAL units from RTP packets as an Annex B stream. push parses the header, watches
 * for sequence gaps and unpacks single units, STAP-A aggregates and FU-A fragments; emit appends
 * each finished unit to out_ behind a start code. A fragmented unit gathers in fu_ while inFu_ is
 * set, so its packets must come in sequence order.
 */
#include "media/rtp_h264.h"

namespace tw::media {

namespace {

uint16_t be16(const unsigned char* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t be32(const unsigned char* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

}  // namespace

// Fills *out only after every check has passed; payload is a view into pkt's bytes.
bool parseRtp(std::string_view pkt, RtpHeader* out) {
  if (pkt.size() < 12) return false;
  auto* p = reinterpret_cast<const unsigned char*>(pkt.data());
  if ((p[0] >> 6) != 2) return false;
  // The low four bits count 4-byte CSRC entries: two of them put the payload at 12 + 8 = 20.
  size_t off = 12 + 4u * (p[0] & 0x0F);
  if (off > pkt.size()) return false;
  if (p[0] & 0x10) {
    if (off + 4 > pkt.size()) return false;
    // The extension length counts 32-bit words after its own 4-byte header, so 2 skips 12 bytes.
    off += 4 + 4u * be16(p + off + 2);
    if (off > pkt.size()) return false;
  }
  size_t end = pkt.size();
  if (p[0] & 0x20) {
    uint8_t pad = p[end - 1];
    // The last byte counts the padding including itself, so 0 is invalid.
    if (pad == 0 || pad > end - off) return false;
    end -= pad;
  }
  out->payloadType = p[1] & 0x7F;
  out->marker = (p[1] & 0x80) != 0;
  out->seq = be16(p + 2);
  out->timestamp = be32(p + 4);
  out->ssrc = be32(p + 8);
  out->payload = pkt.substr(off, end - off);
  return true;
}

void H264Depacketizer::emit(std::string_view nal) {
  if (nal.empty()) return;
  out_.append("\x00\x00\x00\x01", 4);
  out_.append(nal);
  nals_++;
  if ((static_cast<unsigned char>(nal[0]) & 0x1F) == 5) idr_++;
}

bool H264Depacketizer::push(std::string_view rtp) {
  RtpHeader h;
  if (!parseRtp(rtp, &h) || h.payload.empty()) return false;
  // The cast wraps at 16 bits, so 0 after 65535 is no gap.
  bool gap = haveSeq_ && static_cast<uint16_t>(lastSeq_ + 1) != h.seq;
  haveSeq_ = true;
  lastSeq_ = h.seq;
  if (gap && inFu_) {
    inFu_ = false;
    fu_.clear();
    lost_++;
  }
  auto* p = reinterpret_cast<const unsigned char*>(h.payload.data());
  uint8_t type = p[0] & 0x1F;
  if (type >= 1 && type <= 23) {
    emit(h.payload);
    return true;
  }
  if (type == 24) {  // STAP-A
    // Checked whole before any unit is emitted: a malformed aggregate is dropped, not half delivered.
    for (size_t off = 1; off + 2 <= h.payload.size();) {
      off += 2 + be16(p + off);
      if (off > h.payload.size()) return false;
    }
    for (size_t off = 1; off + 2 <= h.payload.size();) {
      size_t n = be16(p + off);
      emit(h.payload.substr(off + 2, n));
      off += 2 + n;
    }
    return true;
  }
  if (type == 28) {  // FU-A
    if (h.payload.size() < 2) return false;
    bool start = p[1] & 0x80, end = p[1] & 0x40;
    if (start) {
      // Fragments omit the NAL header, so it is rebuilt from the indicator's top three bits and
      // the FU header's type: 0x7C and 0x85 give 0x65.
      fu_.assign(1, static_cast<char>((p[0] & 0xE0) | (p[1] & 0x1F)));
      inFu_ = true;
    } else if (!inFu_) {
      return true;  // the start was lost; wait for the next unit
    }
    fu_.append(h.payload.substr(2));
    if (end) {
      emit(fu_);
      fu_.clear();
      inFu_ = false;
    }
    return true;
  }
  return false;
}

}  // namespace tw::media
