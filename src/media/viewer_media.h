// The media half of a viewer: seals the HELLO from a session response, sends it to the agent, then
// receives and opens video datagrams (and audio ones when the response says the session carries sound),
// checking that sequence numbers run 1, 2, 3... without gaps over both, and reassembles the H.264 stream.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/datagram.h"
#include "base/error.h"
#include "base/net.h"
#include "media/rtp_h264.h"

namespace tw::media {

class ViewerMedia {
 public:
  // Takes session, helloKey, videoKey and udpPort from the response; binds its own loopback socket.
  static base::Result<std::unique_ptr<ViewerMedia>> FromResponse(const nlohmann::json& resp);

  // Another way to the agent than loopback UDP (the agent's ICE route): send one datagram; receive the next
  // one until the deadline (base::kErrTimeout then).
  struct Path {
    std::function<base::Error(std::string_view)> send;
    std::function<base::Result<std::string>(base::TimePoint)> receive;
  };
  // Takes session, helloKey and videoKey from the response; datagrams go over path.
  static base::Result<std::unique_ptr<ViewerMedia>> Over(const nlohmann::json& resp, Path path);

  base::Error SendHello();
  // Sends an arbitrary datagram to the agent's port (for tests of bad HELLOs).
  base::Error SendRaw(const std::string& datagram);
  // Receives until `datagrams` video datagrams have arrived or the limit passes; re-sends the HELLO every
  // 500 ms until the first video arrives (UDP may drop it). Returns how many arrived.
  size_t Receive(size_t datagrams, std::chrono::milliseconds limit);
  // Called with the RTP packet of every video datagram once it is in h264() (for viewers that decode live).
  void OnPacket(std::function<void(std::string_view rtp)> f) { onPacket_ = std::move(f); }
  // Called with the Opus RTP packet of every audio datagram (only when the response has "audio": true;
  // otherwise an audio datagram counts as undecryptable, as any kind this viewer did not ask for).
  void OnAudio(std::function<void(std::string_view rtp)> f) { onAudio_ = std::move(f); }
  bool audio() const { return audio_; }
  size_t audioReceived() const { return audioReceived_; }
  // The agent's address (loopback and the response's udpPort unless changed).
  void SetAgent(const base::UdpAddr& a) { agent_ = a; }

  size_t received() const { return received_; }
  uint32_t lastSeq() const { return lastSeq_; }
  bool sequenceGapless() const { return gapless_; }
  size_t maxDatagram() const { return maxDatagram_; }
  // Datagrams from the agent's address (or over the path) that did not open as this session's video.
  size_t undecryptable() const { return bad_; }
  // Datagrams from anywhere else that did not open either: a sender that still has this socket's port as
  // the address of an earlier, gone owner. Not the agent's doing.
  size_t strays() const { return strays_; }
  const H264Depacketizer& h264() const { return h264_; }
  // The stream reassembled since the last call; h264() then holds only what comes after.
  std::string TakeAnnexB() { return h264_.Take(); }
  // When the first whole key picture was in h264(): the RTP marker closed an access unit that held an IDR
  // slice and lost nothing since the previous marker. Empty until then.
  std::optional<base::TimePoint> firstKeyFrameAt() const { return firstKey_; }
  const std::string& sessionId() const { return sid_; }
  agent::Aead& helloAead() { return *hello_; }
  agent::Aead& videoAead() { return *video_; }
  base::UdpSocket& socket() { return *sock_; }

 private:
  static base::Error keys(const nlohmann::json& resp, ViewerMedia* v);
  // The next datagram into buf (at most cap bytes); its size.
  base::Result<size_t> next(char* buf, size_t cap, base::TimePoint deadline, bool* fromAgent);
  void noteUnit(std::string_view rtp);

  std::optional<Path> path_;
  std::unique_ptr<base::UdpSocket> sock_;
  base::UdpAddr agent_;
  std::string sid_;
  std::optional<agent::Aead> hello_;
  std::optional<agent::Aead> video_;
  bool audio_ = false;
  size_t received_ = 0;
  size_t audioReceived_ = 0;
  size_t strays_ = 0;
  uint32_t lastSeq_ = 0;
  bool gapless_ = true;
  size_t maxDatagram_ = 0;
  size_t bad_ = 0;
  H264Depacketizer h264_;
  std::optional<base::TimePoint> firstKey_;
  // State of the access unit being received, for firstKey_.
  uint64_t unitKeys_ = 0, unitLost_ = 0;
  bool unitWhole_ = true;
  std::function<void(std::string_view)> onPacket_;
  std::function<void(std::string_view)> onAudio_;
};

}  // namespace tw::media
