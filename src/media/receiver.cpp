/*
 * Opens the encrypted media datagrams of one session and refuses repeats. Receiver::New checks
 * sizes, sets up the ciphers and seals the HELLO once for reuse. OpenMedia rejects on the
 * unencrypted header first, then decrypts, and only then moves the replay window, so a datagram
 * that fails authentication leaves it unchanged.
 */
#include "media/receiver.h"

#include "base/crypto.h"
#include "base/sync.h"

namespace tw::media {

// Bit 0 stands for highest_. With highest_ at 10, accepting 13 shifts the map by 3 and sets bit 0;
// a late 11 then tests bit 2.
bool ReplayWindow::Accept(uint32_t seq) {
  if (seq > highest_) {
    uint32_t d = seq - highest_;
    // A jump of 64 or more forgets the old map, as shifting a 64-bit value by its full width is
    // undefined.
    replay_ = d < kWidth ? (replay_ << d) | 1 : 1;
    highest_ = seq;
    return true;
  }
  uint32_t d = highest_ - seq;
  if (d >= kWidth) return false;
  uint64_t bit = uint64_t{1} << d;
  if (replay_ & bit) return false;
  replay_ |= bit;
  return true;
}

Receiver::Receiver(std::string session, agent::Aead video, std::string hello)
    : session_(std::move(session)), video_(std::move(video)), hello_(std::move(hello)) {}

base::Result<std::unique_ptr<Receiver>> Receiver::New(std::string_view session, std::string_view videoKey,
                                                      std::string_view helloKey) {
  if (session.size() != agent::kSessionIdSize || videoKey.size() != base::AesGcm::kKeySize ||
      helloKey.size() != base::AesGcm::kKeySize) {
    return kErrDatagram;
  }
  auto video = agent::aead(videoKey);
  if (!video.ok()) return video.error();
  auto hello = agent::aead(helloKey);
  if (!hello.ok()) return hello.error();
  std::string helloWire = agent::helloDatagram(*hello, session);
  if (helloWire.empty()) return kErrDatagram;
  return std::unique_ptr<Receiver>(new Receiver(std::string(session), std::move(*video), std::move(helloWire)));
}

base::Result<std::string> Receiver::OpenVideo(std::string_view wire) {
  auto m = OpenMedia(wire, false);
  if (!m.ok()) return m.error();
  return std::move(m->rtp);
}

base::Result<Receiver::Media> Receiver::OpenMedia(std::string_view wire, bool audio) {
  if (wire.size() < agent::kMinDatagram || wire.size() > agent::kMaxDatagram ||
      wire.substr(0, 4) != agent::kDatagramMagic || wire.substr(4, agent::kSessionIdSize) != session_) {
    return kErrDatagram;
  }
  const auto kind = static_cast<uint8_t>(wire[16]);
  if (kind != agent::kKindVideo && !(audio && kind == agent::kKindAudio)) return kErrDatagram;
  const auto* p = reinterpret_cast<const uint8_t*>(wire.data());
  // Big-endian, after the magic and session identifier: 00 00 01 02 is 258.
  uint32_t seq = (uint32_t{p[12]} << 24) | (uint32_t{p[13]} << 16) | (uint32_t{p[14]} << 8) | p[15];
  if (seq == 0 || seq == 0xFFFFFFFFu) return kErrDatagram;

  // The lock is held through window_.Accept, so of two identical datagrams arriving together one
  // gets kErrReplay.
  base::MutexLock lk(mu_);
  auto opened = agent::openPacket(video_, session_, wire);
  if (!opened.ok()) {
    if (base::Is(opened.error(), base::kErrAuthFailed)) return kErrAuthentication;
    return opened.error();
  }
  if (!window_.Accept(seq)) return kErrReplay;
  return Media{kind, std::move(opened->payload)};
}

}  // namespace tw::media
