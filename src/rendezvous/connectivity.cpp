/*
 * Decides which addresses and route descriptions are acceptable, by exact comparison with one
 * permitted spelling. Address text is turned into a host-order number and tested against bit
 * prefixes, which the STUN and policy checks build on. A route description is split into lines,
 * its certificate decoded, and the fingerprint recomputed from those bytes and compared with the
 * stated one. The functions keep no state.
 */
#include "rendezvous/connectivity.h"

#include <arpa/inet.h>
#include <openssl/x509.h>

#include <cstdint>

#include "base/base64.h"
#include "base/crypto.h"

namespace tw::rendezvous {

using base::Error;

namespace {

constexpr std::string_view kCRLF = "\r\n";
constexpr std::string_view kRouteLine = "a=tidewell-route:https-v1";
constexpr std::string_view kFingerprintPrefix = "a=fingerprint:sha-256 ";
constexpr std::string_view kCertPrefix = "a=tidewell-cert:";

bool inPrefix(uint32_t addr, uint32_t net, int bits) {
  // Zero bits is handled apart because shifting a 32-bit value by 32 is undefined. For 12 bits the
  // mask is 0xFFF00000.
  uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  return (addr & mask) == (net & mask);
}

bool isLoopback(uint32_t a) { return inPrefix(a, 0x7F000000, 8); }

// d2i_X509 moves p past what it parsed, so p short of the end means extra bytes. This is a parse
// only: dates and signatures are not examined.
bool isCertificate(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!cert) return false;
  X509_free(cert);
  // The line must carry one certificate and nothing else: the fingerprint covers every byte of it.
  return p == reinterpret_cast<const unsigned char*>(der.data()) + der.size();
}

}  // namespace

std::optional<uint32_t> CanonicalIPv4(const std::string& text) {
  in_addr parsed{};
  // inet_pton accepts only four decimal parts without leading zeros; writing the address back must still
  // give the same text, so no other spelling of the address can pass.
  if (text.find('\0') != std::string::npos || inet_pton(AF_INET, text.c_str(), &parsed) != 1) return std::nullopt;
  char canonical[INET_ADDRSTRLEN];
  if (!inet_ntop(AF_INET, &parsed, canonical, sizeof canonical) || text != canonical) return std::nullopt;
  return ntohl(parsed.s_addr);
}

bool PublicIPv4(uint32_t a) {
  if (a == 0 || a == 0xFFFFFFFF) return false;    // unspecified, limited broadcast
  if (isLoopback(a)) return false;                // 127/8
  if (inPrefix(a, 0xA9FE0000, 16)) return false;  // link-local 169.254/16
  if (inPrefix(a, 0xE0000000, 4)) return false;   // multicast 224/4
  if (inPrefix(a, 0x0A000000, 8)) return false;   // 10/8
  if (inPrefix(a, 0xAC100000, 12)) return false;  // 172.16/12
  if (inPrefix(a, 0xC0A80000, 16)) return false;  // 192.168/16
  return true;
}

Error STUNEndpoint::Validate(bool allowLoopback) const {
  auto addr = CanonicalIPv4(host);
  if (!addr || port < 1 || port > 65535) return kErrSTUNEndpoint;
  if (PublicIPv4(*addr)) return {};
  if (allowLoopback && isLoopback(*addr)) return {};
  return kErrSTUNEndpoint;
}

std::string STUNEndpoint::URL() const {
  // Brackets keep the colons of an IPv6 host apart from the one before the port. Validate refuses
  // such a host, and this method does not call it.
  if (host.find(':') != std::string::npos) return "stun:[" + host + "]:" + std::to_string(port);
  return "stun:" + host + ":" + std::to_string(port);
}

Error Connectivity::Validate(bool development) const {
  // The policy is checked before the server, and the development flag does not loosen it. A
  // default-constructed value fails, its version being 0.
  if (version != 1 || relay) return kErrConnectivityPolicy;
  if (stun) return stun->Validate(development);
  return {};
}

std::string CertificateFingerprint(std::string_view der) {
  std::string hex = base::Sha256Hex(der);
  std::string out;
  // 64 hex digits give 32 pairs and 31 colons, 95 characters, so 96 reserved is enough.
  out.reserve(hex.size() / 2 * 3);
  for (size_t i = 0; i < hex.size(); i += 2) {
    if (i > 0) out.push_back(':');
    out.append(hex, i, 2);
  }
  return out;
}

bool HTTPSDescription(std::string_view text) {
  if (text.ends_with(kCRLF)) text.remove_suffix(kCRLF.size());
  std::string_view lines[3];
  size_t count = 0;
  for (;;) {
    size_t end = text.find(kCRLF);
    // Tested before storing, so a fourth piece cannot overrun the array. Text ending in two CR LF
    // fails here, as only one was removed above and the other leaves an empty fourth line.
    if (count == 3) return false;
    lines[count++] = text.substr(0, end);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + kCRLF.size());
  }
  if (count != 3) return false;
  if (lines[0] != kRouteLine) return false;
  if (!lines[1].starts_with(kFingerprintPrefix) || !lines[2].starts_with(kCertPrefix)) return false;
  auto der = base::Base64RawStdDecode(lines[2].substr(kCertPrefix.size()));
  if (!der.ok() || der->empty() || der->size() > kMaxRouteCertificate || !isCertificate(*der)) return false;
  // An exact match, so upper-case digits or a trailing space are refused.
  return lines[1].substr(kFingerprintPrefix.size()) == CertificateFingerprint(*der);
}

}  // namespace tw::rendezvous
