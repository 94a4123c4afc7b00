/*
 * Makes one end's short-lived self-signed certificate, writes it into a session description, and
 * recovers and checks the other end's from the description received. On the sending side
 * NewTransportIdentity feeds bind; on the receiving side transportPeer yields a PeerCertificate,
 * which pinnedDTLSConfig combines with the local identity into the handshake settings.
 * Certificates travel as DER bytes and are parsed only through parseCertificate, so the bytes that
 * were hashed are the bytes that get used. OpenSSL's per-thread error queue is the one state
 * shared between calls, and the helpers empty it after a failure.
 */
#include "control/transport_identity.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>

#include "base/base64.h"
#include "base/crypto.h"
#include "rendezvous/connectivity.h"

namespace tw::control {

namespace {

constexpr std::string_view kFingerprintLine = "a=fingerprint:";
constexpr std::string_view kFingerprintSHA256 = "a=fingerprint:sha-256 ";
constexpr std::string_view kCertLine = "a=tidewell-cert:";

// Reports the oldest queued OpenSSL error and discards the rest, so a later failure cannot pick up
// a stale reason.
base::Error opensslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  char buf[256] = "unknown OpenSSL error";
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  return base::Error(std::string(what) + ": " + buf);
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct ExtFree {
  void operator()(X509_EXTENSION* e) const { X509_EXTENSION_free(e); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};

// The certificate is given as both issuer and subject because it signs itself. X509_add_ext stores
// a copy, so ext is freed here on success and on failure.
base::Error addExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, ExtFree> ext(X509V3_EXT_conf_nid(nullptr, &v3, nid, value));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) return opensslError("x509: extension");
  return {};
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string certificateDER(X509* cert) {
  int n = i2d_X509(cert, nullptr);
  if (n <= 0) return {};
  std::string der(static_cast<size_t>(n), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  // i2d_X509 advances the pointer it is given, hence the separate p. The first call, with no
  // buffer, only measured the length.
  i2d_X509(cert, &p);
  return der;
}

base::Result<Certificate> parseCertificate(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  // A failed parse leaves entries in the error queue, which later OpenSSL calls on this thread
  // could mistake for their own.
  ERR_clear_error();
  if (!cert) return kErrPeerCertificateParse;
  // Ownership is taken before the length check, so that the early return also frees the
  // certificate.
  Certificate out(cert, X509Free{});
  // Trailing bytes would let two descriptions with one fingerprint carry different texts.
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) return kErrPeerCertificateParse;
  return out;
}

std::string transportFingerprint(std::string_view der) { return rendezvous::CertificateFingerprint(der); }

base::Result<TransportIdentity> NewTransportIdentity() {
  EVP_PKEY* raw_key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (!raw_key) return opensslError("ecdsa: key generation");
  PrivateKey key(raw_key, EVP_PKEY_free);

  std::string serial_bytes(16, '\0');
  if (base::Error err = base::RandomBytes(serial_bytes.data(), serial_bytes.size())) return err;
  std::unique_ptr<BIGNUM, BnFree> serial(
      BN_bin2bn(reinterpret_cast<const unsigned char*>(serial_bytes.data()), 16, nullptr));

  std::unique_ptr<X509, X509Free> cert(X509_new());
  if (!cert || !serial) return opensslError("x509: new certificate");
  time_t now = time(nullptr);
  X509_NAME* name = X509_get_subject_name(cert.get());
  // The order matters: name points into the certificate, and its CN must be filled in before it is
  // copied as the issuer, or subject and issuer would differ. Both times are offsets in seconds
  // from the same now, -300 and +900, which gives a validity of 20 minutes and tolerates a peer
  // whose clock runs slightly behind.
  if (X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
      !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) ||
      !X509_time_adj_ex(X509_getm_notBefore(cert.get()), 0, -5 * 60, &now) ||
      !X509_time_adj_ex(X509_getm_notAfter(cert.get()), 0, 15 * 60, &now) ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(kTransportCommonName.data()),
                                 static_cast<int>(kTransportCommonName.size()), -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1 || X509_set_pubkey(cert.get(), key.get()) != 1) {
    return opensslError("x509: certificate fields");
  }
  // Kept in a named variable because the loop below holds only a pointer to its characters.
  const std::string san = "DNS:" + std::string(kTransportServerName);
  // The certificate has to be a CA because the peer uses it as its trust root; pathlen:0 allows no
  // intermediate CA below it.
  for (auto [nid, value] :
       {std::pair{NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
        std::pair{NID_key_usage, "critical,digitalSignature,keyCertSign"},
        std::pair{NID_ext_key_usage, "serverAuth,clientAuth"}, std::pair{NID_subject_alt_name, san.c_str()}}) {
    if (base::Error err = addExtension(cert.get(), nid, value)) return err;
  }
  // Signing comes last since the signature covers every field and extension set above. X509_sign
  // returns the signature's length, so zero or less means failure.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return opensslError("x509: signing");
  std::string der = certificateDER(cert.get());
  if (der.empty()) return opensslError("x509: encoding");
  return TransportIdentity{{std::move(der)}, std::move(key)};
}

base::Result<std::string> TransportIdentity::bind(std::string_view description) const {
  // Either prefix is refused anywhere in the text, even in mid-line. With a second binding line,
  // transportPeer at the other end would reject the whole description.
  if (chain.size() != 1 || !key || description.find(kFingerprintLine) != std::string_view::npos ||
      description.find(kCertLine) != std::string_view::npos) {
    return kErrLocalTransportIdentity;
  }
  // Trailing line ends are stripped so that exactly one CR LF separates the text from the binding
  // lines, however the description ended.
  while (!description.empty() && (description.back() == '\r' || description.back() == '\n')) {
    description.remove_suffix(1);
  }
  std::string out(description);
  out += "\r\n";
  out += kFingerprintSHA256;
  out += transportFingerprint(chain[0]);
  out += "\r\n";
  out += kCertLine;
  out += base::Base64RawStdEncode(chain[0]);
  out += "\r\n";
  return out;
}

base::Result<PeerCertificate> transportPeer(std::string_view description) {
  std::string text;
  text.reserve(description.size());
  for (size_t i = 0; i < description.size(); i++) {
    // Only a CR directly before an LF is dropped; a lone CR stays part of its line.
    if (description[i] == '\r' && i + 1 < description.size() && description[i + 1] == '\n') continue;
    text.push_back(description[i]);
  }
  // Optionals tell a line that was seen but empty from one not seen, so a repeat is caught in both
  // cases. The views point into text, which must stay unchanged while they are used.
  std::optional<std::string_view> fingerprint, certificate;
  std::string_view rest = text;
  while (true) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (line.starts_with(kFingerprintLine)) {
      if (fingerprint || !line.starts_with(kFingerprintSHA256)) return kErrPeerFingerprint;
      fingerprint = line.substr(kFingerprintSHA256.size());
    } else if (line.starts_with(kCertLine)) {
      if (certificate) return kErrDuplicatePeerCertificate;
      certificate = line.substr(kCertLine.size());
    }
    // The last line may lack a line end. Leaving here also matters because npos + 1 wraps to 0,
    // and the loop would read the same line forever.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }

  // An absent line takes the same error path as undecodable, empty or oversized data.
  auto der = base::Base64RawStdDecode(certificate.value_or(""));
  if (!der.ok() || der->empty() || der->size() > kMaxPeerCertificate) return kErrPeerCertificateMissing;

  std::string pinned;
  // Without its colons, a 95-character fingerprint (32 pairs, 31 separators) leaves 64 digits.
  for (char c : fingerprint.value_or("")) {
    if (c != ':') pinned.push_back(c);
  }
  if (pinned.size() != 64) return kErrPeerFingerprintMissing;
  std::string raw(32, '\0');
  for (size_t i = 0; i < 32; i++) {
    int hi = hexValue(pinned[2 * i]), lo = hexValue(pinned[2 * i + 1]);
    if (hi < 0 || lo < 0) return kErrPeerFingerprintMissing;
    // For example "ab" gives 10 << 4 | 11 = 171, the byte 0xab; hexValue takes either letter case.
    raw[i] = static_cast<char>(hi << 4 | lo);
  }
  // The hash is checked over the received DER before parsing, so a certificate that does not match
  // the fingerprint never reaches the parser.
  std::string digest = base::Sha256(*der);
  if (!base::ConstantTimeEqual(digest, raw)) return kErrPeerCertificateBinding;

  auto cert = parseCertificate(*der);
  if (!cert.ok()) return cert.error();
  return PeerCertificate{std::move(*cert), std::move(*der), std::move(digest)};
}

base::Result<DtlsConfig> pinnedDTLSConfig(const TransportIdentity& own, const PeerCertificate& peer) {
  if (own.chain.empty() || !own.key || !peer.certificate || peer.fingerprint.size() != 32) {
    return kErrLocalTransportIdentity;
  }
  DtlsConfig c;
  // The chain is kept as DER, so it is parsed back into certificate objects here; the key and the
  // pinned certificate are shared, not duplicated.
  for (const std::string& der : own.chain) {
    auto cert = parseCertificate(der);
    if (!cert.ok()) return kErrLocalTransportIdentity;
    c.chain.push_back(std::move(*cert));
  }
  c.key = own.key;
  c.pinned = peer.certificate;
  c.fingerprint = peer.fingerprint;
  return c;
}

}  // namespace tw::control
