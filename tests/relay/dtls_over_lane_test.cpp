// OpenSSL's DTLS over two buffered packet connections on one relay lane, through a datagram BIO that does
// nothing but ReadFrom/WriteTo with a read deadline: the connection behaves like a UDP socket to DTLS,
// including busy answers of the relay during the handshake.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <future>
#include <thread>

#include "relay/packet_conn.h"
#include "support/account_fixture.h"
#include "support/relay_fixture.h"

namespace tw::relay {
namespace {

using namespace std::chrono_literals;
using accounttest::ScopedEnv;
using relaytest::RandomToken;
using relaytest::RelayService;

// A datagram BIO over a PacketConn. A read waits at most 50 ms, then asks DTLS to retry, so that the
// handshake loop below can run DTLS's retransmission timer.
BIO_METHOD* packetBioMethod() {
  // Built once on first use and shared by both ends; a function-local static is initialized under
  // a lock, and the method table has to outlive each BIO made from it.
  static BIO_METHOD* m = [] {
    BIO_METHOD* meth = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "relay packet conn");
    BIO_meth_set_write(meth, [](BIO* b, const char* data, int len) -> int {
      auto* c = static_cast<base::PacketConn*>(BIO_get_data(b));
      // A retry flag left by an earlier read would make a failed write look like a reason to try
      // again.
      BIO_clear_retry_flags(b);
      auto n = c->WriteTo(std::string_view(data, static_cast<size_t>(len)), PacketAddress());
      // Failing without a retry flag makes SSL_get_error report something other than WANT_READ,
      // which ends the loops below.
      return n.ok() ? static_cast<int>(*n) : -1;
    });
    BIO_meth_set_read(meth, [](BIO* b, char* data, int len) -> int {
      auto* c = static_cast<base::PacketConn*>(BIO_get_data(b));
      BIO_clear_retry_flags(b);
      (void)c->SetReadDeadline(base::Clock::now() + 50ms);
      size_t n = 0;
      base::NetAddr from;
      base::Error err = c->ReadFrom(data, static_cast<size_t>(len), &n, &from);
      if (base::Is(err, base::kErrTimeout)) {
        // This flag turns the -1 into SSL_ERROR_WANT_READ, the one error after which handshake()
        // and readRecord() go round again.
        BIO_set_retry_read(b);
        return -1;
      }
      // A datagram cut to the buffer's size still counts as read, as on a UDP socket; other errors
      // end the connection.
      if (err && !base::Is(err, base::kErrShortBuffer)) return -1;
      return static_cast<int>(n);
    });
    BIO_meth_set_ctrl(meth, [](BIO*, int cmd, long, void*) -> long {
      switch (cmd) {
        // OpenSSL flushes after each handshake flight and takes a result of 0 or less as a
        // failure. Nothing is held back here, so reporting success is enough.
        case BIO_CTRL_FLUSH:
        case BIO_CTRL_DGRAM_SET_CONNECTED:
        case BIO_CTRL_DGRAM_SET_PEER:
          return 1;
        case BIO_CTRL_DGRAM_QUERY_MTU:
        case BIO_CTRL_DGRAM_GET_FALLBACK_MTU:
          // The same figure as SSL_set_mtu below, and the largest packet a relay batch accepts.
          return 1200;
        default:
          return 0;
      }
    });
    BIO_meth_set_create(meth, [](BIO* b) -> int {
      // OpenSSL refuses to read or write a BIO that is not marked initialized. The connection
      // itself is attached later, in makeDtls.
      BIO_set_init(b, 1);
      return 1;
    });
    return meth;
  }();
  return m;
}

// Owns both handles. SSL_free also frees the BIO, but not the PacketConn behind it, which the test
// keeps and closes itself.
struct Dtls {
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  ~Dtls() {
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
  }
};

// On false, whatever was already created stays in d and is freed by its destructor. conn is only
// borrowed and has to outlive d's use.
bool makeDtls(Dtls& d, base::PacketConn& conn, bool server, const accounttest::TestPki& pki) {
  d.ctx = SSL_CTX_new(DTLS_method());
  if (!d.ctx) return false;
  if (server) {
    if (SSL_CTX_use_certificate_file(d.ctx, pki.cert_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(d.ctx, pki.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      return false;
    }
  } else {
    if (SSL_CTX_load_verify_locations(d.ctx, pki.ca_file.c_str(), nullptr) != 1) return false;
    // Without this the client would accept a certificate from any issuer; with it the handshake
    // succeeds only if the chain leads to the test CA.
    SSL_CTX_set_verify(d.ctx, SSL_VERIFY_PEER, nullptr);
  }
  d.ssl = SSL_new(d.ctx);
  BIO* bio = BIO_new(packetBioMethod());
  BIO_set_data(bio, &conn);
  // One BIO given for both directions costs a single reference, which the SSL takes over, so it is
  // not freed here.
  SSL_set_bio(d.ssl, bio, bio);
  // Otherwise OpenSSL may ask the BIO for an MTU and replace the one set on the next line.
  SSL_set_options(d.ssl, SSL_OP_NO_QUERY_MTU);
  SSL_set_mtu(d.ssl, 1200);
  if (server) {
    // DTLS_method fits either role, so SSL_do_handshake needs to be told which one to play.
    SSL_set_accept_state(d.ssl);
  } else {
    SSL_set_connect_state(d.ssl);
  }
  return true;
}

// Runs the handshake (or a read) with DTLS's timer, for at most `limit`.
bool handshake(SSL* ssl, base::Clock::duration limit = 15s) {
  auto end = base::Clock::now() + limit;
  while (base::Clock::now() < end) {
    int r = SSL_do_handshake(ssl);
    if (r == 1) return true;
    if (SSL_get_error(ssl, r) != SSL_ERROR_WANT_READ) return false;
    // Resends the last flight if its timer has run out and does nothing before that. The BIO's 50
    // ms read limit is what brings control back here often enough.
    DTLSv1_handle_timeout(ssl);
  }
  return false;
}

// Returns the payload of one record. The markers for failure are ordinary strings, so a failed
// comparison prints what went wrong. The buffer is larger than the records sent here, so none is
// split over two calls.
std::string readRecord(SSL* ssl, base::Clock::duration limit = 10s) {
  auto end = base::Clock::now() + limit;
  char buf[2048];
  while (base::Clock::now() < end) {
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n > 0) return std::string(buf, static_cast<size_t>(n));
    if (SSL_get_error(ssl, n) != SSL_ERROR_WANT_READ) return "<error>";
    // The peer may still be missing the last handshake flight, so the timer is served while
    // reading as well.
    DTLSv1_handle_timeout(ssl);
  }
  return "<timeout>";
}

TEST(DtlsOverLane, HandshakeAndRecordsThroughTheRelayDespiteBusyAnswers) {
  RelayService relay({.receive_wait = 300ms});
  // Set before the endpoints are made, for the HTTPS connection to the relay. The DTLS
  // certificates made below are a separate pair and CA.
  ScopedEnv trust("SSL_CERT_FILE", relay.CAFile());
  ScopedEnv noDir("SSL_CERT_DIR", std::nullopt);
  accounttest::TempDir dir;
  auto pki = accounttest::MakeTestPki(dir.path());
  std::string lane = RandomToken(), host = RandomToken(), viewer = RandomToken();
  relay.AddLane(lane, host, viewer);
  auto he = NewEndpoint(relay.Origin(), lane, host);
  auto ve = NewEndpoint(relay.Origin(), lane, viewer);
  ASSERT_TRUE(he.ok() && ve.ok());
  auto hc = NewBufferedPacketConn(*he);
  auto vc = NewBufferedPacketConn(*ve);
  ASSERT_TRUE(hc.ok() && vc.ok());
  // Queued before the handshake starts, so that the busy answers meet its early flights.
  relay.Inject("send", {503, 429, 503});

  Dtls server, client;
  ASSERT_TRUE(makeDtls(server, **hc, true, pki));
  ASSERT_TRUE(makeDtls(client, **vc, false, pki));
  // Each side blocks in its own loop, so the server needs a thread. If the client fails below, the
  // future's destructor still waits for that thread, before server and the connections it uses are
  // destroyed.
  auto serverDone = std::async(std::launch::async, [&] { return handshake(server.ssl); });
  ASSERT_TRUE(handshake(client.ssl)) << ERR_error_string(ERR_get_error(), nullptr);
  ASSERT_TRUE(serverDone.get());

  std::string hello = "control over the relay";
  ASSERT_EQ(SSL_write(client.ssl, hello.data(), static_cast<int>(hello.size())), static_cast<int>(hello.size()));
  EXPECT_EQ(readRecord(server.ssl), hello);
  // A burst of records the other way, each a full-sized datagram, all in order.
  for (int i = 0; i < 50; ++i) {
    // The number in front identifies the record. At 1001 or 1002 bytes plus DTLS overhead, each
    // still fits the 1200-byte MTU.
    std::string rec = std::to_string(i) + std::string(1000, 'r');
    ASSERT_GT(SSL_write(server.ssl, rec.data(), static_cast<int>(rec.size())), 0);
  }
  // DTLS neither resends nor reorders application data, so a loss or swap in the packet connection
  // would show here.
  for (int i = 0; i < 50; ++i) ASSERT_EQ(readRecord(client.ssl), std::to_string(i) + std::string(1000, 'r'));
  // Batching: far fewer requests than records.
  size_t sends = 0;
  // Adds 1 for each request with the host's token; the viewer's sends are left out.
  for (const auto& r : relay.Requests("send")) sends += r.authorization == "Bearer " + host;
  // The 50 records and the server's handshake flights together; one request per record would
  // already exceed this.
  EXPECT_LT(sends, 30u);

  EXPECT_FALSE((*hc)->Close());
  EXPECT_FALSE((*vc)->Close());
}

}  // namespace
}  // namespace tw::relay
