/*
 * Runs one end of a DTLS 1.2 connection whose peer must present one known certificate. New builds
 * the OpenSSL objects, Handshake must then succeed before Read or Write works, and Close ends it
 * all. Handshake and Read share one pattern: call OpenSSL, and when it wants input, drop the lock,
 * wait for a datagram, take the lock again, put the datagram in inbox_ and call once more, so that
 * the BIO can hand it over. The BIO and the verification callback can only return a failure code
 * to OpenSSL, so they leave the real error in write_error_ and pin_error_ for the method that made
 * the call.
 */
#include "control/dtls_conn.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <chrono>
#include <cstring>

#include "base/crypto.h"
#include "base/sync.h"

namespace tw::control {

namespace {

constexpr size_t kMaxRecord = 16384 + 2048;
// An upper bound on one wait in the handshake, so a timer OpenSSL did not report is still served.
constexpr auto kMaxHandshakeWait = std::chrono::seconds(1);

// Takes the oldest queued error and drops the rest, so they cannot colour a later call; a code
// without a text is given in numeric form.
std::string opensslReason() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  const char* reason = ERR_reason_error_string(code);
  if (reason) return reason;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// Handshake retransmission: OpenSSL starts at 1 s; a control channel is set up while the person waits, so
// start at 400 ms and double up to 10 s.
unsigned int handshakeTimer(SSL*, unsigned int previous_us) {
  // In microseconds: 0.4 s, 0.8, 1.6, 3.2, 6.4, then 10 s, since 12.8 is over the cap.
  if (previous_us == 0) return 400000;
  return std::min(previous_us * 2, 10000000u);
}

}  // namespace

// The BIO's three operations, reaching the connection through the BIO's data pointer.
struct DtlsConn::Bio {
  static int write(BIO* b, const char* data, int len) {
    auto* c = static_cast<DtlsConn*>(BIO_get_data(b));
    // With no retry flag set, a failed send reaches SSL_get_error as SSL_ERROR_SYSCALL, not as a
    // wish to retry. The callers hold mu_ here, which also serialises the transport's writes.
    BIO_clear_retry_flags(b);
    if (base::Error err = c->transport_->WriteDatagram(std::string_view(data, static_cast<size_t>(len)))) {
      c->write_error_ = std::move(err);
      return -1;
    }
    return len;
  }
  static int read(BIO* b, char* out, int len) {
    auto* c = static_cast<DtlsConn*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    if (!c->inbox_) {
      // The retry flag turns an empty inbox into SSL_ERROR_WANT_READ, the cue for Handshake and
      // Read to fetch a datagram.
      BIO_set_retry_read(b);
      return -1;
    }
    // A datagram larger than OpenSSL's buffer would be cut; it cannot be a valid record then anyway.
    size_t n = std::min(c->inbox_->size(), static_cast<size_t>(len));
    std::memcpy(out, c->inbox_->data(), n);
    c->inbox_.reset();
    return static_cast<int>(n);
  }
  static long ctrl(BIO*, int cmd, long, void*) {
    switch (cmd) {
      case BIO_CTRL_FLUSH:
        return 1;
      case BIO_CTRL_DGRAM_QUERY_MTU:
        return static_cast<long>(DtlsConfig::kMTU);
      default:
        // No pending bytes, no MTU overhead, no peer address to report, timers kept by us.
        return 0;
    }
  }
  static int create(BIO* b) {
    BIO_set_init(b, 1);
    return 1;
  }
  // The data pointer is borrowed from the connection, so there is nothing to free.
  static int destroy(BIO*) { return 1; }

  static const BIO_METHOD* method() {
    // Built on first use and then shared by all connections; it is never freed.
    static const BIO_METHOD* m = [] {
      BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tidewell datagram");
      BIO_meth_set_write(bm, write);
      BIO_meth_set_read(bm, read);
      BIO_meth_set_ctrl(bm, ctrl);
      BIO_meth_set_create(bm, create);
      BIO_meth_set_destroy(bm, destroy);
      return bm;
    }();
    return m;
  }
};

base::Result<std::unique_ptr<DtlsConn>> DtlsConn::New(DtlsRole role, const DtlsConfig& config,
                                                      std::unique_ptr<DatagramTransport> transport) {
  std::unique_ptr<DtlsConn> c(new DtlsConn(std::move(transport)));
  auto fail = [&](std::string_view what) -> base::Error {
    c->transport_->Close();
    return base::Error(kErrDtlsHandshake,
                       std::string(kErrDtlsHandshake.text) + ": " + std::string(what) + ": " + opensslReason());
  };
  // The fingerprint is compared with a raw SHA-256 digest, hence 32 bytes.
  if (config.chain.empty() || !config.key || !config.pinned || config.fingerprint.size() != 32) {
    c->transport_->Close();
    return kErrLocalTransportIdentity;
  }
  c->fingerprint_ = config.fingerprint;

  c->ctx_ = SSL_CTX_new(DTLS_method());
  if (!c->ctx_) return fail("context");
  SSL_CTX* ctx = c->ctx_;
  X509_STORE* pool = X509_STORE_new();
  if (!pool || X509_STORE_add_cert(pool, config.pinned.get()) != 1) {
    X509_STORE_free(pool);
    return fail("trust pool");
  }
  // The context owns the pool from here on; until this call an error path has to free it.
  SSL_CTX_set_cert_store(ctx, pool);
  if (SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION) != 1 ||
      SSL_CTX_set_cipher_list(ctx, "ECDHE-ECDSA-AES128-GCM-SHA256") != 1 ||
      SSL_CTX_use_certificate(ctx, config.chain[0].get()) != 1 || SSL_CTX_use_PrivateKey(ctx, config.key.get()) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1) {
    return fail("settings");
  }
  for (size_t i = 1; i < config.chain.size(); i++) {
    if (SSL_CTX_add1_chain_cert(ctx, config.chain[i].get()) != 1) return fail("chain");
  }
  // Present exactly the configured chain: never complete it from the trust pool (which is the peer's).
  SSL_CTX_set_mode(ctx, SSL_MODE_NO_AUTO_CHAIN);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_QUERY_MTU);
  // Without the extra server flag, a client that sends no certificate would pass, as the verify
  // callback would not run.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | (role == DtlsRole::kServer ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0), nullptr);
  // The raw pointer, like the one given to the BIO below, stays good when the unique_ptr is moved,
  // because the object itself does not move.
  SSL_CTX_set_cert_verify_callback(ctx, &DtlsConn::verify, c.get());
  if (role == DtlsRole::kServer && SSL_CTX_add_client_CA(ctx, config.pinned.get()) != 1) return fail("client CA");

  // Declared after c, so an early return releases the lock before c's destructor runs Close, which
  // locks it again.
  base::MutexLock setup(c->mu_);  // not shared yet; taken so that ssl_ is only ever touched under it
  c->ssl_ = SSL_new(ctx);
  if (!c->ssl_) return fail("connection");
  BIO* bio = BIO_new(Bio::method());
  if (!bio) return fail("BIO");
  BIO_set_data(bio, c.get());
  // Passing one BIO for both directions hands over its single reference; SSL_free releases it.
  SSL_set_bio(c->ssl_, bio, bio);
  DTLS_set_timer_cb(c->ssl_, handshakeTimer);
  if (SSL_set_mtu(c->ssl_, static_cast<long>(DtlsConfig::kMTU)) <= 0) return fail("MTU");
  if (role == DtlsRole::kClient) {
    if (SSL_set_tlsext_host_name(c->ssl_, config.server_name.c_str()) != 1 ||
        X509_VERIFY_PARAM_set1_host(SSL_get0_param(c->ssl_), config.server_name.c_str(), 0) != 1) {
      return fail("server name");
    }
    SSL_set_connect_state(c->ssl_);
  } else {
    SSL_set_accept_state(c->ssl_);
  }
  return c;
}

// Close comes first because its notice still needs ssl_. It wakes a blocked reader but does not
// wait for it, so no other thread may still be inside a method.
DtlsConn::~DtlsConn() {
  Close();
  if (ssl_) SSL_free(ssl_);
  if (ctx_) SSL_CTX_free(ctx_);
}

// Replaces OpenSSL's chain verification: the usual check against the one-certificate pool (validity window,
// server name), then the pin on the raw presented certificates.
int DtlsConn::verify(X509_STORE_CTX* store, void* arg) {
  auto* c = static_cast<DtlsConn*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  // Worked out before the chain check so that a failure can be told apart: the expected
  // certificate gone out of date gives kErrDtlsCertificate, a different one gives
  // kErrPeerFingerprintRejected.
  bool pinned = leaf && base::ConstantTimeEqual(base::Sha256(certificateDER(leaf)), c->fingerprint_);
  if (X509_verify_cert(store) != 1) {
    if (pinned) {
      c->pin_error_ =
          base::Error(kErrDtlsCertificate, std::string(kErrDtlsCertificate.text) + ": " +
                                               X509_verify_cert_error_string(X509_STORE_CTX_get_error(store)));
    } else {
      c->pin_error_ = kErrPeerFingerprintRejected;
    }
    return 0;
  }
  // The list includes the leaf, so anything sent along with it is refused even if the chain
  // verified.
  STACK_OF(X509)* presented = X509_STORE_CTX_get0_untrusted(store);
  if (!presented || sk_X509_num(presented) != 1) {
    c->pin_error_ = kErrOnePinnedCertificate;
    // The chain check succeeded and left no error, so one is set for OpenSSL to report.
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  if (!pinned) {
    c->pin_error_ = kErrPeerFingerprintRejected;
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  return 1;
}

base::Error DtlsConn::Handshake(const base::Context& ctx) {
  base::MutexLock lk(mu_);
  if (established_) return {};
  for (;;) {
    if (closed_) return base::kErrClosed;
    // SSL_get_error looks at the thread's error queue; a stale entry would make a plain want-read
    // look fatal.
    ERR_clear_error();
    int r = SSL_do_handshake(ssl_);
    if (r == 1) break;
    int code = SSL_get_error(ssl_, r);
    if (code != SSL_ERROR_WANT_READ && code != SSL_ERROR_WANT_WRITE) {
      if (pin_error_) return pin_error_;
      if (code == SSL_ERROR_SYSCALL && write_error_) return write_error_;
      return base::Error(kErrDtlsHandshake, std::string(kErrDtlsHandshake.text) + ": " + opensslReason());
    }
    timeval tv{};
    auto deadline = base::Clock::now() + kMaxHandshakeWait;
    // Waits for the nearer of the two: 0.4 s left on the timer waits 0.4 s, 6.4 s left waits 1 s.
    if (DTLSv1_get_timeout(ssl_, &tv) == 1) {
      deadline = std::min(deadline,
                          base::Clock::now() + std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec));
    }
    // Released for the wait so that Close can get the lock; inbox_ is filled only after it is
    // taken again.
    lk.Unlock();
    auto d = transport_->ReadDatagram(&ctx, deadline);
    lk.Lock();
    if (d.ok()) {
      inbox_ = std::move(*d);
      continue;
    }
    if (!base::Is(d.error(), base::kErrTimeout)) return d.error();
    // Resends the last flight if its timer has run out and does nothing if it has not, so waking
    // early is harmless.
    if (DTLSv1_handle_timeout(ssl_) < 0) {
      return base::Error(kErrDtlsHandshake, std::string(kErrDtlsHandshake.text) + ": retransmissions exhausted");
    }
  }
  // The handshake agreed on one; refuse a session key that is not bound to the whole handshake.
  if (SSL_get_extms_support(ssl_) != 1) return kErrDtlsExtendedMasterSecret;
  established_ = true;
  return {};
}

base::Error DtlsConn::Write(std::string_view data) {
  base::MutexLock lk(mu_);
  if (closed_) return base::kErrClosed;
  if (!established_) return base::Error("DTLS connection not established");
  // Cleared so that a failure left by an earlier call is not reported for this one.
  write_error_ = {};
  ERR_clear_error();
  int r = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
  if (r > 0) return {};
  if (write_error_) return write_error_;
  return base::Error("DTLS write: " + opensslReason());
}

base::Result<std::string> DtlsConn::Read() {
  std::string buf(kMaxRecord, '\0');
  base::MutexLock lk(mu_);
  for (;;) {
    if (closed_) return base::kErrClosed;
    if (!established_) return base::Error("DTLS connection not established");
    ERR_clear_error();
    // First whatever OpenSSL holds already (several records may share one datagram), then the next datagram.
    int r = SSL_read(ssl_, buf.data(), static_cast<int>(buf.size()));
    // One call yields one record. If a datagram held two, the next Read gets the second without
    // waiting on the transport.
    if (r > 0) {
      buf.resize(static_cast<size_t>(r));
      return buf;
    }
    int code = SSL_get_error(ssl_, r);
    if (code == SSL_ERROR_ZERO_RETURN) return base::kErrEOF;
    if (code != SSL_ERROR_WANT_READ && code != SSL_ERROR_WANT_WRITE) {
      if (code == SSL_ERROR_SYSCALL && write_error_) return write_error_;
      return base::Error("DTLS read: " + opensslReason());
    }
    lk.Unlock();
    // There is no deadline or context, so only a datagram, Close or a transport error ends this
    // wait.
    auto d = transport_->ReadDatagram(nullptr, std::nullopt);
    lk.Lock();
    if (!d.ok()) return d.error();
    inbox_ = std::move(*d);
  }
}

void DtlsConn::Close() {
  // The first caller alone goes on. The flag is set before the lock is taken, so loops in
  // Handshake and Read see it on their next pass.
  if (closed_.exchange(true)) return;
  {
    base::MutexLock lk(mu_);
    if (ssl_ && established_) {
      ERR_clear_error();
      SSL_shutdown(ssl_);  // the close notice; its delivery is not awaited
    }
  }
  // Follows the notice, which travels over this transport, and wakes a reader blocked in
  // ReadDatagram.
  transport_->Close();
}

uint16_t DtlsConn::CipherSuite() const {
  base::MutexLock lk(mu_);
  if (!ssl_ || !established_) return 0;
  const SSL_CIPHER* c = SSL_get_current_cipher(ssl_);
  return c ? SSL_CIPHER_get_protocol_id(c) : 0;
}

}  // namespace tw::control
