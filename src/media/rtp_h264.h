// Viewer side: RTP (payload type 96, H.264 packetization mode 1) back to an Annex-B byte stream.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace tw::media {

struct RtpHeader {
  uint8_t payloadType = 0;
  bool marker = false;
  uint16_t seq = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  std::string_view payload;
};

// Parses an RTP packet (version 2, CSRCs, extension and padding honoured); false when malformed.
bool parseRtp(std::string_view pkt, RtpHeader* out);

// Reassembles single NAL units, STAP-A aggregates and FU-A fragments into Annex-B (start code + NAL).
// A fragment run broken by a lost packet is dropped whole.
class H264Depacketizer {
 public:
  // Returns false when the packet was not usable RTP/H.264.
  bool push(std::string_view rtp);
  const std::string& annexB() const { return out_; }
  // Hands out the stream reassembled so far and forgets it (for viewers that consume it as it comes).
  std::string Take() { return std::exchange(out_, {}); }
  uint64_t nalUnits() const { return nals_; }
  uint64_t keyFrames() const { return idr_; }
  uint64_t lostFragments() const { return lost_; }

 private:
  void emit(std::string_view nal);

  std::string out_;
  std::string fu_;
  bool inFu_ = false;
  uint16_t lastSeq_ = 0;
  bool haveSeq_ = false;
  uint64_t nals_ = 0;
  uint64_t idr_ = 0;
  uint64_t lost_ = 0;
};

}  // namespace tw::media
