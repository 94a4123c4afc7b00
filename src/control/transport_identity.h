// Transport identities: the one-session certificates that secure a native or HTTPS-relay control channel.
//
// Each end makes a fresh self-signed ECDSA P-256 certificate, publishes it inside its signed session
// description with two binding lines (bind), and in the DTLS handshake accepts exactly the one certificate
// its peer published (transportPeer, then pinnedDTLSConfig):
//
//   a=fingerprint:sha-256 <SHA-256 of the DER certificate, 32 lower-case hex pairs joined by ":">
//   a=tidewell-cert:<the DER certificate, standard base64 without padding>
//
// The signature over the description (the signalling layer's) is what makes the pin trustworthy; the
// fingerprint line exists for SDP-minded readers and is checked against the certificate line.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tw::control {

inline constexpr base::Kind kErrLocalTransportIdentity{"invalid local transport identity"};
inline constexpr base::Kind kErrPeerFingerprint{"invalid peer fingerprint"};
inline constexpr base::Kind kErrDuplicatePeerCertificate{"duplicate peer certificate"};
inline constexpr base::Kind kErrPeerCertificateMissing{"peer certificate missing"};
inline constexpr base::Kind kErrPeerFingerprintMissing{"peer fingerprint missing"};
inline constexpr base::Kind kErrPeerCertificateBinding{"peer certificate binding mismatch"};
inline constexpr base::Kind kErrPeerCertificateParse{"x509: malformed certificate"};
inline constexpr base::Kind kErrOnePinnedCertificate{"one pinned certificate required"};
inline constexpr base::Kind kErrPeerFingerprintRejected{"DTLS peer fingerprint rejected"};

inline constexpr std::string_view kTransportCommonName = "Tidewell ephemeral peer";
inline constexpr std::string_view kTransportServerName = "tidewell-peer";
inline constexpr size_t kMaxPeerCertificate = 2048;

// A parsed certificate (shared, immutable once made).
using Certificate = std::shared_ptr<X509>;
using PrivateKey = std::shared_ptr<EVP_PKEY>;

// This end's certificate for one session and its key. Made fresh per session, never stored.
struct TransportIdentity {
  std::vector<std::string> chain;  // DER certificates as presented in the handshake; exactly one
  PrivateKey key;

  // The description with the two binding lines appended, each ending in CR LF. kErrLocalTransportIdentity
  // when the chain is not exactly one certificate or the description already carries binding lines.
  base::Result<std::string> bind(std::string_view description) const;
};

// A new identity: P-256 key, random 128-bit serial, CN "Tidewell ephemeral peer", DNS "tidewell-peer",
// valid from 5 minutes before to 15 minutes after now, usable as client and server.
base::Result<TransportIdentity> NewTransportIdentity();

// "ab:01:..." for DER bytes.
std::string transportFingerprint(std::string_view der);

struct PeerCertificate {
  Certificate certificate;
  std::string der;
  std::string fingerprint;  // 32 bytes, the SHA-256 of der
};

// Reads and checks the peer's binding lines: one fingerprint line of SHA-256, one certificate line of
// strict base64 (1..2048 bytes), the two agreeing (compared in constant time), and a parsable certificate.
base::Result<PeerCertificate> transportPeer(std::string_view description);

// The DTLS settings for either role: DTLS 1.2, TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256 only, a client
// certificate required of the peer, extended master secret required, MTU 1,200, the peer's one certificate
// as the only trusted root (and "tidewell-peer" as the server's name), then exactly one presented
// certificate whose SHA-256 equals the pinned fingerprint.
struct DtlsConfig {
  static constexpr uint16_t kCipherSuite = 0xC02B;
  static constexpr size_t kMTU = 1200;
  static constexpr size_t kReplayWindow = 64;  // OpenSSL's fixed DTLS window

  std::vector<Certificate> chain;  // own chain, leaf first
  PrivateKey key;
  Certificate pinned;       // the peer's published certificate: the whole trust pool
  std::string fingerprint;  // its SHA-256, 32 bytes
  std::string server_name = std::string(kTransportServerName);
};

base::Result<DtlsConfig> pinnedDTLSConfig(const TransportIdentity& own, const PeerCertificate& peer);

// A certificate from DER (all bytes must be used), else kErrPeerCertificateParse.
base::Result<Certificate> parseCertificate(std::string_view der);
// The DER bytes of a certificate.
std::string certificateDER(X509* cert);

}  // namespace tw::control
