/*
 * Reads encoder RTP in bursts, drops unacceptable packets, seals the rest and sends them within a
 * byte budget. Each pass checks for cancellation, reported errors, stopped encoders and silent
 * control before it reads. Sealed packets collect in a list that is flushed when the burst ends,
 * when the bucket demands a wait or when the sequence numbers run out. Video and sound draw on one
 * counter, which is never allowed to wrap.
 */
#include "agent/send_loop.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <optional>
#include <vector>

namespace tw::agent {

using namespace std::chrono_literals;

// The bucket starts full and holds one second of traffic, clamped to 2400..262144 bytes: 10 KiB/s
// gives 10240, and 1 KiB/s gives 2400. The burst must stay at least as large as a sealed datagram,
// or take could never succeed for it.
TokenBucket::TokenBucket(int64_t bandwidthKiB, base::TimePoint start)
    : rate_(static_cast<double>(bandwidthKiB) * 1024),
      burst_(std::clamp<double>(static_cast<double>(bandwidthKiB) * 1024, 2400, 262144)),
      tokens_(burst_),
      at_(start) {}

// Call only while enabled() is true, since a shortfall is divided by the rate. At 10240 bytes per
// second, missing 1024 bytes means a wait of 0.1 s.
base::Clock::duration TokenBucket::take(size_t n, base::TimePoint now) {
  tokens_ += std::chrono::duration<double>(now - at_).count() * rate_;
  at_ = now;
  tokens_ = std::min(tokens_, burst_);
  const auto need = static_cast<double>(n);
  if (tokens_ >= need) {
    tokens_ -= need;
    return base::Clock::duration::zero();
  }
  auto wait = std::chrono::duration<double>((need - tokens_) / rate_);
  // Zero means the bytes were taken, so a shortfall must return something above it.
  return std::max<base::Clock::duration>(std::chrono::ceil<base::Clock::duration>(wait), 1us);
}

uint8_t packetKind(std::string_view pkt, bool ice, bool audio) {
  if (pkt.size() < 12 || pkt.size() > kMaxRTP) return 0;
  if (ice && pkt.size() > kMaxRTPOnICE) return 0;
  auto b0 = static_cast<unsigned char>(pkt[0]);
  auto b1 = static_cast<unsigned char>(pkt[1]);
  if ((b0 >> 6) != 2) return 0;
  // The mask strips the RTP marker bit, so 0x60 and 0xE0 both count as payload type 96.
  if ((b1 & 0x7F) == 96) return kKindVideo;
  if (audio && (b1 & 0x7F) == kAudioPayloadType) return kKindAudio;
  return 0;
}

bool acceptableRTP(std::string_view pkt, bool ice) { return packetKind(pkt, ice, false) == kKindVideo; }

base::BatchSent sendSkippingRefused(std::span<const std::string_view> burst, const SendBurst& batch) {
  size_t done = 0;
  for (;;) {
    auto r = batch(burst.subspan(done));
    if (!r.err) return {done + r.sent, {}};
    if (!base::Is(r.err, base::kErrConnRefused)) return {done + r.sent, r.err};
    // If 3 of 10 went and the fourth was refused, done becomes 4 and sending resumes at the fifth.
    // Refused datagrams therefore count as sent in the result.
    done += r.sent + 1;  // the refused one is lost
    if (done >= burst.size()) return {burst.size(), {}};
  }
}

base::Error SendLoop::run() {
  uint32_t seq = firstSeq;
  TokenBucket bucket(bandwidthKiB, base::Clock::now());
  constexpr size_t kSealedSlot = kPacketSlot + kDatagramOverhead;
  std::vector<char> packets(kBurstSlots * kPacketSlot);
  std::vector<uint8_t> sealed(kBurstSlots * kSealedSlot);
  std::array<base::DatagramSlot, kBurstSlots> slots;
  std::array<std::string_view, kBurstSlots> ready;
  size_t pending = 0;
  // Sound flows before the first picture, so the counter does not tell whether video has started.
  bool waitingForFirstVideo = firstSeq == 1;

  // Sends what is sealed and not sent yet; a value ends the loop with it (an empty error included).
  auto flush = [&]() -> std::optional<base::Error> {
    if (pending == 0) return std::nullopt;
    auto r = sendVideo(std::span<const std::string_view>(ready.data(), pending));
    pending = 0;
    if (!r.err) return std::nullopt;
    // A send that fails once the session has ended is a consequence of the ending, so it is not
    // reported as an error.
    if (session->Cancelled()) return base::Error();
    return base::Error(kErrSendFailed);
  };

  for (;;) {
    // Cancellation comes first: ending the session kills the encoder, and that exit is not the cause.
    if (session->Cancelled()) {
      if (auto e = controlErr.TryRecv()) return *e;
      if (auto e = readerErr.TryRecv()) return *e;
      return base::Error();
    }
    if (auto e = readerErr.TryRecv()) return *e;
    if (auto e = controlErr.TryRecv()) return *e;
    if (encoder.done().TryRecv()) {
      encoder.markTaken();
      return kErrEncoderStopped;
    }
    if (audio && audio->done().TryRecv()) {
      // The sound server went away or FFmpeg's capture failed: the picture goes on without sound.
      audio->markTaken();
      // With audio null, packetKind also drops sound packets still waiting in the socket.
      audio = nullptr;
      std::fprintf(stderr, "tidewell-stream-server: sound capture stopped; the session goes on without sound\n");
    }
    if (activity.idle() > 60s) return kErrUnresponsive;

    // After a read, a slot's size is the packet's length, so the full capacity is restored on each
    // pass.
    for (size_t i = 0; i < kBurstSlots; ++i) slots[i] = {packets.data() + i * kPacketSlot, kPacketSlot};
    auto n = readEncoderBurst(encoderSocket, slots, encoder.firstVideoDeadline(), waitingForFirstVideo);
    if (!n.ok()) {
      if (base::Is(n.error(), errEncoderStartup)) return n.error();
      continue;
    }
    for (size_t i = 0; i < *n; ++i) {
      std::string_view pkt(slots[i].data, slots[i].size);
      const uint8_t kind = packetKind(pkt, ice, audio != nullptr);
      if (kind == 0) continue;
      if (kind == kKindVideo) waitingForFirstVideo = false;
      // The number goes into the seal and must not repeat, so the loop ends before using the last
      // one. Packets already sealed still go out.
      if (seq == 0xFFFFFFFFu) {
        if (auto end = flush()) return *end;
        return kErrNonceExhausted;
      }
      // The slot follows the packet's index, so dropped packets leave gaps. The ready list holds
      // views into this buffer, which must stay untouched until the flush.
      uint8_t* out = sealed.data() + i * kSealedSlot;
      const size_t len = sealInto(video, sessionId, seq, kind, pkt, out);
      if (bucket.enabled()) {
        // A refused take removes nothing, so the same length is asked for again after the wait.
        for (;;) {
          auto wait = bucket.take(len, base::Clock::now());
          if (wait == base::Clock::duration::zero()) break;
          // What the bucket has already let through leaves before the wait.
          if (auto end = flush()) return *end;
          if (session->WaitUntil(base::Clock::now() + wait)) return base::Error();
        }
      }
      ready[pending++] = std::string_view(reinterpret_cast<const char*>(out), len);
      seq++;
    }
    if (auto end = flush()) return *end;
  }
}

}  // namespace tw::agent
