#include "portal/stun_server.h"

#include <ostream>

#include "portal/server.h"

namespace tw::portal {

namespace {

constexpr uint16_t kBindingRequest = 0x0001;
constexpr uint16_t kBindingSuccess = 0x0101;
constexpr uint16_t kXorMappedAddress = 0x0020;
constexpr uint32_t kMagicCookie = 0x2112A442;
constexpr size_t kHeader = 20;
// Larger than any request worth answering; a longer datagram arrives cut and is ignored.
constexpr size_t kMaxDatagram = 1500;
constexpr uint16_t kDefaultPort = 3478;

uint16_t be16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) << 8 | static_cast<uint8_t>(b[at + 1]));
}
uint32_t be32(std::string_view b, size_t at) { return static_cast<uint32_t>(be16(b, at)) << 16 | be16(b, at + 2); }
void put16(std::string& out, uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xff);
}
void put32(std::string& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v >> 16));
  put16(out, static_cast<uint16_t>(v & 0xffff));
}

}  // namespace

using base::Error;

std::string StunBindingAnswer(std::string_view d, const base::UdpAddr& from) {
  if (d.size() < kHeader || d.size() > kMaxDatagram) return {};
  // The two top bits are zero in every STUN message; the class and method must be a Binding request.
  if (be16(d, 0) != kBindingRequest || be32(d, 4) != kMagicCookie) return {};
  size_t length = be16(d, 2);
  if (length % 4 != 0 || kHeader + length != d.size()) return {};
  // The attributes must tile the body exactly (each padded to 4 bytes); their contents are not needed.
  size_t at = kHeader;
  while (at < d.size()) {
    if (d.size() - at < 4) return {};
    size_t padded = (static_cast<size_t>(be16(d, at + 2)) + 3) / 4 * 4;
    if (padded > d.size() - at - 4) return {};
    at += 4 + padded;
  }
  std::string out;
  out.reserve(kHeader + 12);
  put16(out, kBindingSuccess);
  put16(out, 12);
  put32(out, kMagicCookie);
  out.append(d.substr(8, 12));  // the transaction id
  put16(out, kXorMappedAddress);
  put16(out, 8);
  put16(out, 0x0001);  // IPv4
  put16(out, static_cast<uint16_t>(from.port ^ (kMagicCookie >> 16)));
  put32(out, from.ip ^ kMagicCookie);
  return out;
}

base::Result<std::unique_ptr<StunServer>> StunServer::Start(const std::string& ip, uint16_t port) {
  auto socket = base::UdpSocket::Bind(ip, port);
  if (!socket.ok()) return socket.error();
  std::unique_ptr<StunServer> s(new StunServer(std::move(*socket)));
  s->thread_ = std::thread([raw = s.get()] { raw->serve(); });
  return s;
}

StunServer::StunServer(std::unique_ptr<base::UdpSocket> socket) : socket_(std::move(socket)) {}

StunServer::~StunServer() { Stop(); }

void StunServer::Stop() {
  socket_->Close();
  if (thread_.joinable()) thread_.join();
}

void StunServer::serve() {
  char buf[kMaxDatagram + 1];
  for (;;) {
    base::UdpAddr from;
    bool truncated = false;
    auto n = socket_->RecvFrom(buf, sizeof buf, &from, nullptr, &truncated);
    if (!n.ok()) {
      if (socket_->Closed()) return;
      continue;  // an ICMP error of an earlier answer's destination, reported on this socket
    }
    if (truncated) continue;
    std::string answer = StunBindingAnswer(std::string_view(buf, *n), from);
    if (!answer.empty()) (void)socket_->SendTo(answer, from);
  }
}

}  // namespace tw::portal

namespace tw::portal {

base::Result<StunPlan> PlanStun(const std::string& listenHost, int listenPort, const std::string& stunListen,
                                const std::string& stun, bool development) {
  StunPlan p;
  if (stun == "none") {
    p.none = true;
    return p;
  }
  if (!stun.empty()) {
    std::string h;
    int port = 0;
    if (!ParseListen(stun, &h, &port)) return base::Error("--stun needs IP:PORT or none");
    rendezvous::STUNEndpoint e{h, port};
    if (Error err = e.Validate(development)) return err;
    p.named = e;
  }
  if (stunListen == "none") return p;
  if (stunListen.empty()) {
    // The responder answers on IPv4 only; an IPv6 listen address has no default for it.
    if (!base::ParseIPv4(listenHost).ok()) return p;
    p.ip = listenHost;
    p.port = listenPort == 0 ? 0 : kDefaultPort;
  } else {
    std::string h;
    int port = 0;
    if (!ParseListen(stunListen, &h, &port) || !base::ParseIPv4(h).ok()) {
      return base::Error("--stun-listen needs an IPv4 address and port, or none");
    }
    p.ip = h;
    p.port = static_cast<uint16_t>(port);
    p.required = true;
  }
  p.serve = true;
  return p;
}

base::Result<std::unique_ptr<StunServer>> StartStun(const StunPlan& plan, bool development,
                                                    std::optional<rendezvous::STUNEndpoint>* policy,
                                                    std::ostream& out) {
  *policy = plan.named;
  if (!plan.serve) return std::unique_ptr<StunServer>();
  auto server = StunServer::Start(plan.ip, plan.port);
  std::string where = plan.ip + ":";
  if (!server.ok()) {
    where += std::to_string(plan.port);
    if (plan.required) return base::Error("cannot listen for STUN on " + where + ": " + server.error().message());
    out << "No STUN responder: cannot listen on " << where << " (" << server.error().message()
        << "); choose another with --stun-listen" << std::endl;
    return std::unique_ptr<StunServer>();
  }
  where += std::to_string((*server)->Port());
  rendezvous::STUNEndpoint own{plan.ip, (*server)->Port()};
  if (plan.named) {
    out << "STUN responder on " << where << " (the connectivity policy names " << plan.named->host << ":"
        << plan.named->port << ")" << std::endl;
  } else if (!own.Validate(development)) {
    *policy = own;
    out << "STUN responder on " << where << " (in the connectivity policy)" << std::endl;
  } else {
    // Hosts refuse a policy whose STUN server is not a public address (loopback only in development):
    // advertising it would stop them at start.
    out << "STUN responder on " << where
        << " (not in the connectivity policy: hosts accept only a public address there; name it with --stun "
           "IP:PORT)"
        << std::endl;
  }
  return std::move(*server);
}

}  // namespace tw::portal
