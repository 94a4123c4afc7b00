// The viewer side of a media session: opens the agent's video datagrams and produces the HELLO, shared by
// the host (browser sessions) and viewer programs.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agent/datagram.h"
#include "base/error.h"
#include "base/sync.h"

namespace tw::media {

// Fixed errors of OpenVideo, compared by identity.
inline constexpr base::Kind kErrDatagram{"invalid Stream datagram"};
inline constexpr base::Kind kErrAuthentication{"Stream datagram authentication failed"};
inline constexpr base::Kind kErrReplay{"repeated or stale Stream datagram"};

// Which video sequence numbers have been accepted: the highest so far and a 64-bit bitmap behind it (bit i:
// highest - i was accepted). Each number is accepted at most once; out-of-order numbers up to 63 behind the
// highest pass. A pure engine: callers move it only for authentic datagrams.
class ReplayWindow {
 public:
  static constexpr uint32_t kWidth = 64;
  // True (and recorded) when seq is new and not too old.
  bool Accept(uint32_t seq);
  uint32_t highest() const { return highest_; }
  uint64_t bits() const { return replay_; }

 private:
  uint32_t highest_ = 0;
  uint64_t replay_ = 0;
};

class Receiver {
 public:
  // session must be 8 bytes and both keys 32, else kErrDatagram; cipher errors come back unchanged.
  static base::Result<std::unique_ptr<Receiver>> New(std::string_view session, std::string_view videoKey,
                                                     std::string_view helloKey);

  // The 38-byte HELLO datagram (sequence 0, kind 1). Sealing is deterministic: every call, and every receiver
  // with the same session identifier and hello key, gives the same bytes.
  const std::string& Hello() const { return hello_; }

  // The RTP packet of one video datagram. kErrDatagram (size outside 33..1500, magic, other session, kind not
  // video, sequence 0 or 0xFFFFFFFF) is found before decryption; kErrAuthentication leaves the window as it
  // was; kErrReplay for a sequence seen before or 64 or more behind the highest. Safe for concurrent callers.
  base::Result<std::string> OpenVideo(std::string_view wire);

  // The same for every media kind this viewer takes: video, and audio (kind 3, one Opus RTP packet) when
  // `audio` says the viewer asked for sound and the agent said it sends it. Audio shares the sequence
  // numbers and the replay window with the video; any other kind is kErrDatagram.
  struct Media {
    uint8_t kind = 0;
    std::string rtp;
  };
  base::Result<Media> OpenMedia(std::string_view wire, bool audio);

 private:
  Receiver(std::string session, agent::Aead video, std::string hello);

  base::Mutex mu_;  // serialises OpenVideo: the cipher context and the window
  const std::string session_;
  agent::Aead video_ GUARDED_BY(mu_);
  const std::string hello_;
  ReplayWindow window_ GUARDED_BY(mu_);
};

// NewReceiver in the system's vocabulary.
inline base::Result<std::unique_ptr<Receiver>> NewReceiver(std::string_view session, std::string_view videoKey,
                                                           std::string_view helloKey) {
  return Receiver::New(session, videoKey, helloKey);
}

}  // namespace tw::media
