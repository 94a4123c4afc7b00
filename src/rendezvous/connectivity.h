// How peers may reach each other: an explicit public IPv4 STUN server, the service's direct-only
// connectivity policy, and the HTTPS route description that pins a relay peer's certificate.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tw::rendezvous {

// The address of text when it is an IPv4 address in its one canonical dotted form (four decimal parts
// without leading zeros), in host byte order; no other spelling of an address passes.
std::optional<uint32_t> CanonicalIPv4(const std::string& text);
// Global unicast and not private: neither unspecified, broadcast, loopback, link-local, multicast nor in
// 10/8, 172.16/12 or 192.168/16. What a STUN server or an advertised address on the open internet must be.
bool PublicIPv4(uint32_t addr);
inline bool PublicIPv4(const std::string& text) {
  auto addr = CanonicalIPv4(text);
  return addr && PublicIPv4(*addr);
}

inline constexpr base::Kind kErrSTUNEndpoint{"explicit public IPv4 STUN endpoint required"};
inline constexpr base::Kind kErrConnectivityPolicy{"unsupported connectivity policy"};

// Largest certificate an HTTPS route description may carry, in DER bytes.
inline constexpr size_t kMaxRouteCertificate = 2048;

// A STUN server given by address, never by name, so that address discovery cannot be redirected through
// name resolution. JSON form {"host": "203.0.113.7", "port": 3478}.
struct STUNEndpoint {
  std::string host;
  int port = 0;

  // host must be an IPv4 address in canonical dotted-decimal form and port 1..65535. The address must be
  // public (global unicast, not 10/8, 172.16/12 or 192.168/16); with allowLoopback (development, or an
  // endpoint from the program's own configuration) 127/8 is accepted as well. Else kErrSTUNEndpoint.
  base::Error Validate(bool allowLoopback) const;
  // The STUN URI for the ICE agent: "stun:203.0.113.7:3478" (an IPv6 host in brackets).
  std::string URL() const;

  bool operator==(const STUNEndpoint&) const = default;
};

// The connectivity policy of the account service. Sessions are direct-only: relaying is never allowed.
struct Connectivity {
  int version = 0;
  std::optional<STUNEndpoint> stun;  // absent: no STUN
  bool relay = false;

  // version 1 and relay false, else kErrConnectivityPolicy; then the STUN endpoint's own check, with the
  // same development flag.
  base::Error Validate(bool development) const;

  bool operator==(const Connectivity&) const = default;
};

// Whether text is an HTTPS route description: exactly the three CR LF separated lines
//   a=tidewell-route:https-v1
//   a=fingerprint:sha-256 <SHA-256 of the certificate, lower-case hex pairs joined by ":">
//   a=tidewell-cert:<certificate DER, unpadded standard base64, 1..2048 bytes, a parsable X.509 certificate>
// optionally followed by one CR LF.
bool HTTPSDescription(std::string_view text);

// The fingerprint form of line 2 for DER bytes: 32 lower-case hex pairs joined by ":".
std::string CertificateFingerprint(std::string_view der);

}  // namespace tw::rendezvous
