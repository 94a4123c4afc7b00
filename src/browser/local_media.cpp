#include "browser/local_media.h"

#include <arpa/inet.h>

#include <cstring>
#include <optional>
#include <vector>

#include "base/io.h"
#include "base/net.h"
#include "browser/peer.h"
#include "media/receiver.h"

namespace tw::browser {

namespace {

// The IPv4 address of ip when it is one (4 bytes, or the IPv4-in-IPv6 form), host byte order.
std::optional<uint32_t> ipv4Of(const std::string& ip) {
  const auto* b = reinterpret_cast<const uint8_t*>(ip.data());
  if (ip.size() == 4) return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (ip.size() == 16 && std::memcmp(b, kMapped, sizeof kMapped) == 0) {
    return (uint32_t{b[12]} << 24) | (uint32_t{b[13]} << 16) | (uint32_t{b[14]} << 8) | b[15];
  }
  return std::nullopt;
}

}  // namespace

IPEndpoint IPEndpoint::FromLiteral(std::string_view literal, int port) {
  std::string text(literal);
  IPEndpoint e;
  e.port = port;
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    e.ip.assign(reinterpret_cast<const char*>(&v4), 4);
  } else if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    e.ip.assign(reinterpret_cast<const char*>(&v6), 16);
  }
  return e;
}

base::Error PumpLocalMedia(const base::Ctx& ctx, Peer& peer, const IPEndpoint* addr, std::string_view session,
                           std::string_view videoKey, std::string_view helloKey, bool audio) {
  MediaPeerOf<Peer> media(peer);
  return PumpLocalMedia(ctx, media, addr, session, videoKey, helloKey, audio);
}

base::Error PumpLocalMedia(const base::Ctx& ctx, MediaPeer& peer, const IPEndpoint* addr, std::string_view session,
                           std::string_view videoKey, std::string_view helloKey, bool audio) {
  std::optional<uint32_t> ip = addr ? ipv4Of(addr->ip) : std::nullopt;
  if (!ip || (*ip >> 24) != 127 || addr->port < 1 || addr->port > 65535) return kErrLoopbackWorker;

  auto rx = media::NewReceiver(session, videoKey, helloKey);
  if (!rx.ok()) return rx.error();

  auto sock = base::UdpSocket::Bind("127.0.0.1", 0);
  if (!sock.ok()) return sock.error();
  // Connected: only the agent's address gets through.
  if (base::Error err = (*sock)->Connect(base::UdpAddr{*ip, static_cast<uint16_t>(addr->port)})) return err;

  // One wake-up per burst of the agent (a picture, or a part of a key picture) and one write into the
  // track for all of it.
  std::vector<char> ring(kPumpBurst * kPumpBuffer);
  std::vector<base::DatagramSlot> slots(kPumpBurst);
  std::vector<std::string> packets;
  packets.reserve(kPumpBurst);
  base::TimePoint helloDue = base::Clock::now();
  for (;;) {
    if (ctx->Cancelled()) return ctx->Err();
    if (peer.Done().Fired()) return peer.Err();
    base::TimePoint now = base::Clock::now();
    if (now >= helloDue) {
      if (base::Error err = (*sock)->Send((*rx)->Hello())) return err;
      helloDue = now + kHelloInterval;
    }
    (*sock)->SetReadDeadline(base::Clock::now() + kPumpReadDeadline);
    for (size_t i = 0; i < kPumpBurst; ++i) slots[i] = {ring.data() + i * kPumpBuffer, kPumpBuffer};
    auto n = (*sock)->RecvBatch(slots, ctx.get());
    if (!n.ok()) {
      if (base::Is(n.error(), base::kErrTimeout)) continue;
      return n.error();
    }
    packets.clear();
    for (size_t i = 0; i < *n; ++i) {
      auto m = (*rx)->OpenMedia(std::string_view(slots[i].data, slots[i].size), audio);
      if (!m.ok()) continue;
      if (m->kind == agent::kKindAudio) {
        // Sound goes on its own track as it comes; the pictures of the burst go together below.
        if (base::Error err = peer.WriteAudioRTP(m->rtp)) return err;
      } else {
        packets.push_back(std::move(m->rtp));
      }
    }
    if (packets.empty()) continue;
    if (base::Error err = peer.WriteRTPBurst(packets)) return err;
  }
}

}  // namespace tw::browser
