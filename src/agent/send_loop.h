// The media send loop: encoder RTP in, sealed video datagrams out, paced to the session's traffic limit.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "agent/control.h"
#include "agent/datagram.h"
#include "agent/encoder.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/net.h"

namespace tw::agent {

inline constexpr base::Kind kErrEncoderStopped{
    "H.264 encoder stopped: the selected window may have closed, minimized or changed size; reconnect to select it "
    "again, and check capture permissions/FFmpeg"};
inline constexpr base::Kind kErrUnresponsive{"SSH control is unresponsive"};
inline constexpr base::Kind kErrNonceExhausted{"video nonce space exhausted; reconnect"};
inline constexpr base::Kind kErrSendFailed{"UDP send failed"};
inline constexpr size_t kMaxRTP = 1467;
inline constexpr size_t kMaxRTPOnICE = 1167;
// Encoder packets read per wake-up and datagrams sent per burst: a delta picture fits whole, a key picture
// (about a hundred packets) goes in a few bursts, and the first packet of a burst never waits behind the
// sealing of more than this many others.
inline constexpr size_t kBurstSlots = 32;
// One slot of the intake ring: larger than any acceptable packet, so an over-long one is seen as such.
inline constexpr size_t kPacketSlot = 1600;

// Floating-point token bucket in bytes; time is an argument so the maths is testable without sleeping.
class TokenBucket {
 public:
  // bandwidthKiB 0 disables pacing.
  TokenBucket(int64_t bandwidthKiB, base::TimePoint start);
  bool enabled() const { return rate_ > 0; }
  double burst() const { return burst_; }
  double tokens() const { return tokens_; }
  // Refills for the time since the last call; takes n bytes and returns 0 when they are there, otherwise
  // takes nothing and returns how long to wait before asking again.
  base::Clock::duration take(size_t n, base::TimePoint now);

 private:
  double rate_;  // bytes per second
  double burst_;
  double tokens_;
  base::TimePoint at_;
};

// Whether an encoder packet is sent: RTP version 2, payload type 96, 12..1467 bytes (1167 on ICE).
bool acceptableRTP(std::string_view pkt, bool ice);
// The datagram kind an encoder packet goes out as: video for an acceptable packet of payload type 96, audio
// for one of payload type 111 when the session carries sound, 0 (not sent) otherwise.
uint8_t packetKind(std::string_view pkt, bool ice, bool audio);
inline constexpr uint8_t kAudioPayloadType = 111;

// Sends a burst of sealed datagrams in order, stopping at the first failure: how many went, and why not the
// next one.
using SendBurst = std::function<base::BatchSent(std::span<const std::string_view>)>;

// A SendBurst over a connected UDP socket's batch send. A datagram refused because the viewer's port was
// briefly unreachable is lost, as plain UDP would lose it, and the rest of the burst still goes; any other
// failure ends the burst.
base::BatchSent sendSkippingRefused(std::span<const std::string_view> burst, const SendBurst& batch);

// Sound and video share the encoder socket, the counter, the pacing and the route: both FFmpeg processes
// send their RTP to the same port, and the payload type tells them apart.
struct SendLoop {
  const base::Ctx& session;
  base::UdpSocket& encoderSocket;
  Encoder& encoder;
  base::Chan<base::Error>& readerErr;
  base::Chan<base::Error>& controlErr;
  const Activity& activity;
  Aead& video;
  std::string_view sessionId;
  int64_t bandwidthKiB;
  bool ice;
  SendBurst sendVideo;
  uint32_t firstSeq = 1;     // tests start near the end of the sequence space
  Encoder* audio = nullptr;  // the sound's FFmpeg, or null: packets of payload type 111 are then not sent

  base::Error run();
};

}  // namespace tw::agent
