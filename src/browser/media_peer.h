// The viewer side of a browser session as the worker adapter and the local media pump see it: the control
// messages of a StreamWorkerPeer plus a video track fed with the agent's RTP packets, and a sound track fed
// with its Opus packets. Implemented by the
// WebRTC peer; Err() reports the peer's closed error once it has closed.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "control/stream_worker_peer.h"

namespace tw::browser {

class MediaPeer : public control::StreamWorkerPeer {
 public:
  // Sends one RTP packet on the video track. Called only by the media pump, concurrently with Send and
  // Receive.
  virtual base::Error WriteRTP(std::string_view raw) = 0;
  // Sends a burst of RTP packets in order, as WriteRTP would one by one: the packets before the first
  // refused one go out, and its error is returned. A peer may hand the whole burst on in one step.
  virtual base::Error WriteRTPBurst(std::span<const std::string> packets) {
    for (const std::string& p : packets) {
      if (base::Error err = WriteRTP(p)) return err;
    }
    return {};
  }
  // Sends one Opus RTP packet of the agent on the sound track. Called only by the media pump. A viewer side
  // without a sound track drops the packet.
  virtual base::Error WriteAudioRTP(std::string_view) { return {}; }
};

// A MediaPeer over any object with the same operations (the WebRTC peer), which it does not own.
template <typename P>
class MediaPeerOf final : public MediaPeer {
 public:
  explicit MediaPeerOf(P& peer) : p_(peer) {}
  void Close() override { p_.Close(); }
  const base::Signal& Done() const override { return p_.Done(); }
  base::Error Drain(const base::Ctx& ctx) override { return p_.Drain(ctx); }
  base::Error Err() const override { return p_.Err(); }
  base::Result<std::string> Receive(const base::Ctx& ctx) override { return p_.Receive(ctx); }
  base::Error Send(std::string message) override { return p_.Send(std::move(message)); }
  base::Error WriteRTP(std::string_view raw) override { return p_.WriteRTP(raw); }
  base::Error WriteRTPBurst(std::span<const std::string> packets) override { return p_.WriteRTPBurst(packets); }
  base::Error WriteAudioRTP(std::string_view raw) override {
    if constexpr (requires { p_.WriteAudioRTP(raw); }) {
      return p_.WriteAudioRTP(raw);
    } else {
      return MediaPeer::WriteAudioRTP(raw);
    }
  }

 private:
  P& p_;
};

}  // namespace tw::browser
