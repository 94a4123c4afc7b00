#include "agent/send_loop.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace tw::agent {

using namespace std::chrono_literals;

TokenBucket::TokenBucket(int64_t bandwidthKiB, base::TimePoint start)
    : rate_(static_cast<double>(bandwidthKiB) * 1024),
      burst_(std::clamp<double>(static_cast<double>(bandwidthKiB) * 1024, 2400, 262144)),
      tokens_(burst_),
      at_(start) {}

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
  return std::max<base::Clock::duration>(std::chrono::ceil<base::Clock::duration>(wait), 1us);
}

bool acceptableRTP(std::string_view pkt, bool ice) {
  if (pkt.size() < 12 || pkt.size() > kMaxRTP) return false;
  if (ice && pkt.size() > kMaxRTPOnICE) return false;
  auto b0 = static_cast<unsigned char>(pkt[0]);
  auto b1 = static_cast<unsigned char>(pkt[1]);
  return (b0 >> 6) == 2 && (b1 & 0x7F) == 96;
}

base::Error SendLoop::run() {
  uint32_t seq = firstSeq;
  TokenBucket bucket(bandwidthKiB, base::Clock::now());
  std::vector<uint8_t> datagram;
  const bool waitingFirstFromStart = firstSeq == 1;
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
    if (activity.idle() > 60s) return kErrUnresponsive;

    auto n = readEncoderPacket(encoderSocket, buffer, bufferSize, encoder.firstVideoDeadline(),
                               waitingFirstFromStart && seq == firstSeq);
    if (!n.ok()) {
      if (base::Is(n.error(), errEncoderStartup)) return n.error();
      continue;
    }
    std::string_view pkt(buffer, *n);
    if (!acceptableRTP(pkt, ice)) continue;
    if (seq == 0xFFFFFFFFu) return kErrNonceExhausted;

    datagram.resize(pkt.size() + kDatagramOverhead);
    sealInto(video, sessionId, seq, kKindVideo, pkt, datagram.data());

    if (bucket.enabled()) {
      for (;;) {
        auto wait = bucket.take(datagram.size(), base::Clock::now());
        if (wait == base::Clock::duration::zero()) break;
        if (session->WaitUntil(base::Clock::now() + wait)) return base::Error();
      }
    }
    std::string_view out(reinterpret_cast<const char*>(datagram.data()), datagram.size());
    if (base::Error err = sendVideo(out)) {
      if (session->Cancelled()) return base::Error();
      return kErrSendFailed;
    }
    seq++;
  }
}

}  // namespace tw::agent
