/*
 * Turns a session response into a media receiver: keys and the session id come out of the JSON,
 * datagrams arrive over a loopback UDP socket or a caller's path, and opened video payloads flow
 * into the H.264 depacketizer. Both factories share the key parsing, and path_ being set decides
 * which transport is used afterwards. Receive drives the rest, one datagram at a time. Counters
 * and stream state live in the object, so a later call continues where the earlier one stopped.
 */
#include "media/viewer_media.h"

#include <cstring>

#include "base/base64.h"

namespace tw::media {

using namespace std::chrono_literals;

// Both AEADs are filled only after both keys were accepted; SendHello and Receive dereference them
// without a check, so a factory must not return a viewer when this fails.
base::Error ViewerMedia::keys(const nlohmann::json& resp, ViewerMedia* v) {
  if (!resp.contains("session") || !resp.contains("helloKey") || !resp.contains("videoKey") ||
      !resp["session"].is_string() || !resp["helloKey"].is_string() || !resp["videoKey"].is_string()) {
    return base::Error("response lacks media keys");
  }
  auto sid = base::Base64StdDecode(resp["session"].get<std::string>());
  auto hk = base::Base64StdDecode(resp["helloKey"].get<std::string>());
  auto vk = base::Base64StdDecode(resp["videoKey"].get<std::string>());
  if (!sid.ok() || !hk.ok() || !vk.ok()) return base::Error("bad base64 in response");
  v->sid_ = *sid;
  auto ha = agent::aead(*hk);
  auto va = agent::aead(*vk);
  if (!ha.ok() || !va.ok()) return base::Error("bad keys");
  v->hello_.emplace(std::move(*ha));
  v->video_.emplace(std::move(*va));
  v->audio_ = resp.contains("audio") && resp["audio"] == true;
  return {};
}

base::Result<std::unique_ptr<ViewerMedia>> ViewerMedia::Over(const nlohmann::json& resp, Path path) {
  auto v = std::make_unique<ViewerMedia>();
  if (base::Error err = keys(resp, v.get())) return err;
  v->path_ = std::move(path);
  return v;
}

base::Result<std::unique_ptr<ViewerMedia>> ViewerMedia::FromResponse(const nlohmann::json& resp) {
  auto v = std::make_unique<ViewerMedia>();
  if (!resp.contains("udpPort")) return base::Error("response lacks media keys: " + resp.dump());
  if (base::Error err = keys(resp, v.get())) return base::Error(err.message() + ": " + resp.dump());
  auto s = base::UdpSocket::Bind("127.0.0.1", 0);
  if (!s.ok()) return s.error();
  v->sock_ = std::move(*s);
  v->agent_ = base::UdpAddr{0x7F000001, static_cast<uint16_t>(resp["udpPort"].get<int>())};
  return v;
}

base::Error ViewerMedia::SendHello() { return SendRaw(agent::helloDatagram(*hello_, sid_)); }

base::Error ViewerMedia::SendRaw(const std::string& datagram) {
  if (path_) return path_->send(datagram);
  return sock_->SendTo(datagram, agent_);
}

base::Result<size_t> ViewerMedia::next(char* buf, size_t cap, base::TimePoint deadline, bool* fromAgent) {
  *fromAgent = true;
  // A path has a single peer, so fromAgent stays true here and a datagram that fails to open
  // counts in bad_, not strays_.
  if (path_) {
    auto d = path_->receive(deadline);
    if (!d.ok()) return d.error();
    size_t n = std::min(cap, d->size());
    std::memcpy(buf, d->data(), n);
    return n;
  }
  sock_->SetReadDeadline(deadline);
  base::UdpAddr from;
  auto n = sock_->RecvFrom(buf, cap, &from);
  *fromAgent = from == agent_;
  return n;
}

// Must run after the packet was pushed, because it compares the depacketizer's counters with those
// saved at the previous marker. If keyFrames went from 0 to 1 and lostFragments did not move, this
// marker ends the first whole key picture.
void ViewerMedia::noteUnit(std::string_view rtp) {
  RtpHeader h;
  if (firstKey_ || !parseRtp(rtp, &h) || !h.marker) return;
  if (unitWhole_ && h264_.keyFrames() > unitKeys_ && h264_.lostFragments() == unitLost_) {
    firstKey_ = base::Clock::now();
    return;
  }
  unitKeys_ = h264_.keyFrames();
  unitLost_ = h264_.lostFragments();
  unitWhole_ = true;
}

// The target is a total over the viewer's life: after 10 video datagrams, Receive(10) returns at
// once and Receive(15) waits for 5 more.
size_t ViewerMedia::Receive(size_t datagrams, std::chrono::milliseconds limit) {
  const auto deadline = base::Clock::now() + limit;
  auto nextHello = base::Clock::now();
  char buf[2048];
  while (received_ < datagrams && base::Clock::now() < deadline) {
    if (received_ == 0 && base::Clock::now() >= nextHello) {
      (void)SendHello();
      nextHello = base::Clock::now() + 500ms;
    }
    bool fromAgent = true;
    // Short waits bring the loop back to the HELLO timer even when nothing arrives.
    auto n = next(buf, sizeof buf, std::min(deadline, base::Clock::now() + 100ms), &fromAgent);
    if (!n.ok()) continue;
    if (fromAgent) maxDatagram_ = std::max(maxDatagram_, *n);
    auto opened = agent::openPacket(*video_, sid_, std::string_view(buf, *n));
    const bool audio = opened.ok() && audio_ && opened->kind == agent::kKindAudio;
    if (!opened.ok() || (opened->kind != agent::kKindVideo && !audio)) {
      (fromAgent ? bad_ : strays_)++;
      continue;
    }
    // Audio and video share one numbering that starts at 1. After 1, 2, 4 gapless_ stays false for
    // good, while unitWhole_ recovers at the next video marker.
    if (opened->seq != lastSeq_ + 1) {
      gapless_ = false;
      unitWhole_ = false;
    }
    lastSeq_ = opened->seq;
    if (audio) {
      audioReceived_++;
      if (onAudio_) onAudio_(opened->payload);
      continue;
    }
    received_++;
    h264_.push(opened->payload);
    noteUnit(opened->payload);
    if (onPacket_) onPacket_(opened->payload);
  }
  return received_;
}

}  // namespace tw::media
