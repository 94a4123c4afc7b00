// The address literals read from flags, configuration and the service: the strict IPv4 and host:port
// parsers, the portal's listen address and the STUN endpoint check. Besides crashes it checks that a strict
// parse agrees with inet_pton and writes back to the same text, that a listen address read back from its
// own parts gives the same parts, and that an accepted STUN endpoint is a canonical IPv4 address.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/net.h"
#include "portal/server.h"
#include "rendezvous/connectivity.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 256) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const bool hasNul = text.find('\0') != std::string::npos;

  // ParseIPv4 takes exactly what inet_pton takes (four decimal parts, no leading zeros), to the same value.
  in_addr pton{};
  const bool ptonOk = !hasNul && inet_pton(AF_INET, text.c_str(), &pton) == 1;
  auto ip = tw::base::ParseIPv4(text);
  check(ip.ok() == ptonOk);
  if (ip.ok()) check(*ip == ntohl(pton.s_addr));

  auto addr = tw::base::UdpAddr::Parse(text);
  if (addr.ok()) {
    check(addr->ToString() == text);
    check(tw::base::UdpAddr::FromSockaddr(addr->ToSockaddr()) == *addr);
  }

  std::string host;
  int port = -1;
  if (tw::portal::ParseListen(text, &host, &port)) {
    check(port >= 0 && port <= 65535 && !host.empty());
    const bool v6 = host.find(':') != std::string::npos;
    std::string again = (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
    std::string host2;
    int port2 = -1;
    check(tw::portal::ParseListen(again, &host2, &port2) && host2 == host && port2 == port);
  }

  // host:port as a STUN endpoint, the port read strictly.
  size_t colon = text.rfind(':');
  if (colon != std::string::npos) {
    auto p = tw::base::UdpAddr::Parse("0.0.0.0" + text.substr(colon));
    tw::rendezvous::STUNEndpoint ep{text.substr(0, colon), p.ok() ? p->port : 0};
    const bool strict = !ep.Validate(false), loopback = !ep.Validate(true);
    if (strict || loopback) {
      auto literal = tw::base::ParseIPv4(ep.host);
      check(literal.ok() && tw::base::UdpAddr{*literal, 0}.ToString() == ep.host + ":0");
      check(ep.URL() == "stun:" + text);
    }
    check(!strict || loopback);
  }
  return 0;
}
