// A DTLS 1.2 connection (OpenSSL) over a DatagramTransport, with the peer's published certificate pinned.
//
// OpenSSL reads and writes through a BIO of our own: a write hands one record datagram to the transport,
// a read takes the datagram the connection has just received. So the handshake timers, the blocking and the
// cancellation stay here, and any carrier of datagrams (UDP, an ICE component, a relay lane) can be under it.
//
// Threads: after the handshake one reader (Read) and one writer (Write) may work at once; Close may come from
// any thread. The OpenSSL object is touched only under the connection's lock, which is never held while
// waiting for a datagram.
#pragma once

#include <openssl/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "control/datagram_transport.h"
#include "control/transport_identity.h"

namespace tw::control {

inline constexpr base::Kind kErrDtlsHandshake{"DTLS handshake failed"};
inline constexpr base::Kind kErrDtlsExtendedMasterSecret{"DTLS extended master secret required"};
inline constexpr base::Kind kErrDtlsCertificate{"DTLS peer certificate rejected"};

enum class DtlsRole { kClient, kServer };

class DtlsConn {
 public:
  // A connection in the given role over transport (owned from now on). Fails when OpenSSL refuses the
  // settings; the transport is closed then.
  static base::Result<std::unique_ptr<DtlsConn>> New(DtlsRole role, const DtlsConfig& config,
                                                     std::unique_ptr<DatagramTransport> transport);
  ~DtlsConn();
  DtlsConn(const DtlsConn&) = delete;
  DtlsConn& operator=(const DtlsConn&) = delete;

  // Runs the handshake until done, ctx ends (its error), or it fails: a pinning error
  // (kErrOnePinnedCertificate, kErrPeerFingerprintRejected), kErrDtlsCertificate with OpenSSL's reason for
  // a certificate that fails verification, or kErrDtlsHandshake with the alert or reason. Once only.
  base::Error Handshake(const base::Context& ctx);

  // Sends data as one record.
  base::Error Write(std::string_view data);
  // The next record from the peer, whole. base::kErrEOF when the peer closed the connection, base::kErrClosed
  // after Close, the transport's error otherwise.
  base::Result<std::string> Read();
  // Sends a close notice (best effort) and closes the transport. Idempotent.
  void Close();

  // The IANA identifier of the negotiated cipher suite (0xC02B), 0 before the handshake.
  uint16_t CipherSuite() const;

 private:
  struct Bio;
  DtlsConn(std::unique_ptr<DatagramTransport> t) : transport_(std::move(t)) {}
  // Hands one received datagram to OpenSSL; the records it yields are appended to out.
  base::Error feed(std::string datagram, std::string* out, bool* got) REQUIRES(mu_);
  static int verify(X509_STORE_CTX* store, void* arg);

  std::unique_ptr<DatagramTransport> transport_;
  mutable base::Mutex mu_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ GUARDED_BY(mu_) = nullptr;
  std::optional<std::string> inbox_;  // the datagram the BIO gives OpenSSL next
  base::Error write_error_;           // the transport's error from inside OpenSSL's write
  base::Error pin_error_;             // set by the verification callback
  std::string fingerprint_;
  bool established_ GUARDED_BY(mu_) = false;
  std::atomic<bool> closed_{false};
};

}  // namespace tw::control
