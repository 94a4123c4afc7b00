#include "media/viewer_media.h"

#include "base/base64.h"

namespace tw::media {

using namespace std::chrono_literals;

base::Result<std::unique_ptr<ViewerMedia>> ViewerMedia::FromResponse(const nlohmann::json& resp) {
  auto v = std::make_unique<ViewerMedia>();
  if (!resp.contains("session") || !resp.contains("helloKey") || !resp.contains("videoKey") ||
      !resp.contains("udpPort")) {
    return base::Error("response lacks media keys: " + resp.dump());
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
  auto s = base::UdpSocket::Bind("127.0.0.1", 0);
  if (!s.ok()) return s.error();
  v->sock_ = std::move(*s);
  v->agent_ = base::UdpAddr{0x7F000001, static_cast<uint16_t>(resp["udpPort"].get<int>())};
  return v;
}

base::Error ViewerMedia::SendHello() { return sock_->SendTo(agent::helloDatagram(*hello_, sid_), agent_); }

base::Error ViewerMedia::SendRaw(const std::string& datagram) { return sock_->SendTo(datagram, agent_); }

size_t ViewerMedia::Receive(size_t datagrams, std::chrono::milliseconds limit) {
  const auto deadline = base::Clock::now() + limit;
  auto nextHello = base::Clock::now();
  char buf[2048];
  while (received_ < datagrams && base::Clock::now() < deadline) {
    if (received_ == 0 && base::Clock::now() >= nextHello) {
      (void)SendHello();
      nextHello = base::Clock::now() + 500ms;
    }
    sock_->SetReadDeadline(std::min(deadline, base::Clock::now() + 100ms));
    base::UdpAddr from;
    auto n = sock_->RecvFrom(buf, sizeof buf, &from);
    if (!n.ok()) continue;
    maxDatagram_ = std::max(maxDatagram_, *n);
    auto opened = agent::openPacket(*video_, sid_, std::string_view(buf, *n));
    if (!opened.ok() || opened->kind != agent::kKindVideo) {
      bad_++;
      continue;
    }
    if (opened->seq != lastSeq_ + 1) gapless_ = false;
    lastSeq_ = opened->seq;
    received_++;
    h264_.push(opened->payload);
  }
  return received_;
}

}  // namespace tw::media
