#include "control/transport_identity.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <string>
#include <thread>

#include "base/base64.h"
#include "base/crypto.h"
#include "control/datagram_pair.h"
#include "control/dtls_conn.h"

namespace tw::control {
namespace {

TransportIdentity MakeIdentity() {
  auto id = NewTransportIdentity();
  EXPECT_TRUE(id.ok()) << id.error().message();
  return id.ok() ? *id : TransportIdentity{};
}

PeerCertificate PeerOf(const TransportIdentity& id) {
  auto bound = id.bind("a=ice-ufrag:abcd\r\n");
  EXPECT_TRUE(bound.ok());
  auto peer = transportPeer(*bound);
  EXPECT_TRUE(peer.ok()) << peer.error().message();
  return peer.ok() ? *peer : PeerCertificate{};
}

std::string ExtensionText(X509* cert, int nid) {
  int at = X509_get_ext_by_NID(cert, nid, -1);
  if (at < 0) return "";
  BIO* b = BIO_new(BIO_s_mem());
  X509V3_EXT_print(b, X509_get_ext(cert, at), 0, 0);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string s(p, static_cast<size_t>(n));
  BIO_free(b);
  return (X509_EXTENSION_get_critical(X509_get_ext(cert, at)) ? "critical " : "") + s;
}

TEST(TransportIdentity, CertificateProperties) {
  time_t before = time(nullptr);
  TransportIdentity id = MakeIdentity();
  ASSERT_EQ(id.chain.size(), 1u);
  auto cert = parseCertificate(id.chain[0]);
  ASSERT_TRUE(cert.ok());
  X509* x = cert->get();

  char cn[64] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "Tidewell ephemeral peer");
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(x), X509_get_issuer_name(x)), 0);
  EXPECT_EQ(X509_verify(x, X509_get0_pubkey(x)), 1) << "self-signed";
  EXPECT_EQ(X509_get_signature_nid(x), NID_ecdsa_with_SHA256);

  EVP_PKEY* pub = X509_get0_pubkey(x);
  char group[32] = {};
  size_t glen = 0;
  ASSERT_EQ(EVP_PKEY_get_group_name(pub, group, sizeof group, &glen), 1);
  EXPECT_STREQ(group, "prime256v1");
  EXPECT_EQ(EVP_PKEY_eq(pub, id.key.get()), 1) << "the key is the certificate's";

  // Valid from 5 minutes before to 15 minutes after creation.
  int days = 0, secs = 0;
  time_t t = before;
  ASN1_TIME* ref = ASN1_TIME_set(nullptr, t);
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, ref, X509_get0_notBefore(x)), 1);
  EXPECT_NEAR(days * 86400 + secs, -300, 2);
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, ref, X509_get0_notAfter(x)), 1);
  EXPECT_NEAR(days * 86400 + secs, 900, 2);
  ASN1_TIME_free(ref);

  EXPECT_EQ(ExtensionText(x, NID_subject_alt_name), "DNS:tidewell-peer");
  EXPECT_EQ(ExtensionText(x, NID_basic_constraints), "critical CA:TRUE, pathlen:0");
  EXPECT_EQ(ExtensionText(x, NID_key_usage), "critical Digital Signature, Certificate Sign");
  EXPECT_EQ(ExtensionText(x, NID_ext_key_usage), "TLS Web Server Authentication, TLS Web Client Authentication");

  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr);
  EXPECT_LE(BN_num_bits(serial), 128);
  EXPECT_FALSE(BN_is_negative(serial));
  BN_free(serial);

  // Every identity is new: another key, another serial.
  TransportIdentity other = MakeIdentity();
  EXPECT_NE(other.chain[0], id.chain[0]);
  EXPECT_NE(EVP_PKEY_eq(other.key.get(), id.key.get()), 1);
}

TEST(TransportIdentity, BindAndReadBack) {
  TransportIdentity id = MakeIdentity();
  const std::string fp = transportFingerprint(id.chain[0]);
  ASSERT_EQ(fp.size(), 95u);
  for (size_t i = 2; i < fp.size(); i += 3) EXPECT_EQ(fp[i], ':');

  struct Case {
    const char* description;
    const char* kept;
  };
  const Case cases[] = {
      {"a=ice-ufrag:u\r\na=ice-pwd:p\r\n", "a=ice-ufrag:u\r\na=ice-pwd:p\r\n"},
      {"a=ice-ufrag:u\r\n\r\n\r\n", "a=ice-ufrag:u\r\n"},
      {"a=ice-ufrag:u\n\r\r", "a=ice-ufrag:u\r\n"},
      {"a=ice-ufrag:u", "a=ice-ufrag:u\r\n"},
      {"", "\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    auto bound = id.bind(c.description);
    ASSERT_TRUE(bound.ok()) << bound.error().message();
    EXPECT_EQ(*bound, std::string(c.kept) + "a=fingerprint:sha-256 " + fp +
                          "\r\na=tidewell-cert:" + base::Base64RawStdEncode(id.chain[0]) + "\r\n");
    auto peer = transportPeer(*bound);
    ASSERT_TRUE(peer.ok()) << peer.error().message();
    EXPECT_EQ(peer->der, id.chain[0]);
    EXPECT_EQ(peer->fingerprint, base::Sha256(id.chain[0]));
    EXPECT_EQ(certificateDER(peer->certificate.get()), id.chain[0]);
  }

  // The description must not carry binding lines already; the identity must hold one certificate.
  for (const char* d : {"a=fingerprint:sha-256 00\r\n", "x\r\na=tidewell-cert:AAAA\r\n", "a=fingerprint:"}) {
    EXPECT_TRUE(base::Is(id.bind(d).error(), kErrLocalTransportIdentity)) << d;
  }
  TransportIdentity two = id;
  two.chain.push_back(id.chain[0]);
  EXPECT_TRUE(base::Is(two.bind("x").error(), kErrLocalTransportIdentity));
  TransportIdentity none;
  EXPECT_TRUE(base::Is(none.bind("x").error(), kErrLocalTransportIdentity));
}

TEST(TransportIdentity, PeerLineChecks) {
  TransportIdentity id = MakeIdentity();
  const std::string der = id.chain[0];
  const std::string fp = transportFingerprint(der);
  const std::string cert = "a=tidewell-cert:" + base::Base64RawStdEncode(der);
  const std::string fpl = "a=fingerprint:sha-256 " + fp;
  std::string upper = fp;
  for (char& c : upper) c = static_cast<char>(toupper(c));
  std::string bare = fp;
  std::erase(bare, ':');
  // A DER blob that is no certificate, bound correctly.
  const std::string junk(300, '\x30');
  const std::string big(2049, 'b');
  // Standard base64 of a length that needs padding.
  std::string padded = der;
  if (padded.size() % 3 == 0) padded += 'x';
  padded = base::Base64StdEncode(padded);
  // Base64 of a length that leaves 4 spare bits in the last character, which then has them set.
  std::string spare_bits = der;
  while (spare_bits.size() % 3 != 1) spare_bits += 'x';
  spare_bits = base::Base64RawStdEncode(spare_bits);
  spare_bits.back() = 'B';

  struct Case {
    const char* name;
    std::string description;
    const base::Kind* want;  // null: accepted
  };
  const Case cases[] = {
      {"usual", "a=ice-ufrag:u\r\n" + fpl + "\r\n" + cert + "\r\n", nullptr},
      {"LF only, certificate first", cert + "\n" + fpl + "\n", nullptr},
      {"upper-case fingerprint", "a=fingerprint:sha-256 " + upper + "\r\n" + cert, nullptr},
      {"fingerprint without colons", "a=fingerprint:sha-256 " + bare + "\r\n" + cert, nullptr},
      {"other hash", "a=fingerprint:sha-1 " + fp + "\r\n" + cert, &kErrPeerFingerprint},
      {"second fingerprint line", fpl + "\r\n" + fpl + "\r\n" + cert, &kErrPeerFingerprint},
      {"second certificate line", fpl + "\r\n" + cert + "\r\n" + cert, &kErrDuplicatePeerCertificate},
      {"no certificate line", fpl + "\r\n", &kErrPeerCertificateMissing},
      {"empty certificate", fpl + "\r\na=tidewell-cert:\r\n", &kErrPeerCertificateMissing},
      {"padded base64", fpl + "\r\na=tidewell-cert:" + padded, &kErrPeerCertificateMissing},
      {"spare trailing bits", fpl + "\r\na=tidewell-cert:" + spare_bits, &kErrPeerCertificateMissing},
      {"certificate over 2,048 bytes",
       "a=fingerprint:sha-256 " + transportFingerprint(big) + "\r\na=tidewell-cert:" + base::Base64RawStdEncode(big),
       &kErrPeerCertificateMissing},
      {"no fingerprint line", cert + "\r\n", &kErrPeerFingerprintMissing},
      {"short fingerprint", "a=fingerprint:sha-256 " + fp.substr(3) + "\r\n" + cert, &kErrPeerFingerprintMissing},
      {"fingerprint not hex", "a=fingerprint:sha-256 " + std::string(64, 'g') + "\r\n" + cert,
       &kErrPeerFingerprintMissing},
      {"another certificate's fingerprint",
       "a=fingerprint:sha-256 " + transportFingerprint(MakeIdentity().chain[0]) + "\r\n" + cert,
       &kErrPeerCertificateBinding},
      {"bound bytes that are no certificate",
       "a=fingerprint:sha-256 " + transportFingerprint(junk) + "\r\na=tidewell-cert:" + base::Base64RawStdEncode(junk),
       &kErrPeerCertificateParse},
      {"certificate with a byte appended",
       "a=fingerprint:sha-256 " + transportFingerprint(der + "x") +
           "\r\na=tidewell-cert:" + base::Base64RawStdEncode(der + "x"),
       &kErrPeerCertificateParse},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = transportPeer(c.description);
    if (!c.want) {
      ASSERT_TRUE(peer.ok()) << peer.error().message();
      EXPECT_EQ(peer->der, der);
    } else {
      EXPECT_TRUE(base::Is(peer.error(), *c.want)) << peer.error().message();
    }
  }
}

// A certificate made here with chosen fields, for peers that break the rules.
struct CustomCert {
  std::string der;
  PrivateKey key;
};

CustomCert MakeCert(EVP_PKEY* signer, X509* issuer, long not_before, long not_after, const char* cn) {
  PrivateKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free);
  X509* x = X509_new();
  X509_set_version(x, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
  X509_gmtime_adj(X509_getm_notBefore(x), not_before);
  X509_gmtime_adj(X509_getm_notAfter(x), not_after);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : X509_get_subject_name(x));
  X509_set_pubkey(x, key.get());
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer ? issuer : x, x, nullptr, nullptr, 0);
  for (auto [nid, value] :
       {std::pair{NID_subject_alt_name, "DNS:tidewell-peer"}, std::pair{NID_ext_key_usage, "serverAuth,clientAuth"},
        std::pair{NID_key_usage, "critical,digitalSignature"}}) {
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    X509_add_ext(x, e, -1);
    X509_EXTENSION_free(e);
  }
  X509_sign(x, signer ? signer : key.get(), EVP_sha256());
  CustomCert out{certificateDER(x), key};
  X509_free(x);
  return out;
}

// One handshake between a client and a server over loopback UDP. Each side pins what it is given.
struct HandshakeResult {
  base::Error client, server;
  std::unique_ptr<DtlsConn> client_conn, server_conn;
};

HandshakeResult Handshake(const TransportIdentity& client_id, const PeerCertificate& client_pins,
                          const TransportIdentity& server_id, const PeerCertificate& server_pins,
                          testing::Fate loss_client = nullptr, testing::Fate loss_server = nullptr,
                          base::Clock::duration limit = std::chrono::seconds(20)) {
  auto pair = testing::LoopbackPair(std::move(loss_client), std::move(loss_server));
  auto ccfg = pinnedDTLSConfig(client_id, client_pins);
  auto scfg = pinnedDTLSConfig(server_id, server_pins);
  EXPECT_TRUE(ccfg.ok() && scfg.ok());
  auto c = DtlsConn::New(DtlsRole::kClient, *ccfg, std::move(pair.a));
  auto s = DtlsConn::New(DtlsRole::kServer, *scfg, std::move(pair.b));
  EXPECT_TRUE(c.ok()) << c.error().message();
  EXPECT_TRUE(s.ok()) << s.error().message();
  HandshakeResult r;
  r.client_conn = std::move(*c);
  r.server_conn = std::move(*s);
  auto ctx = base::WithTimeout(base::Context::Background(), limit);
  std::thread server([&] {
    r.server = r.server_conn->Handshake(*ctx);
    // A failed side stops its carrier, so the other side is not left waiting for the whole limit.
    if (r.server) r.server_conn->Close();
  });
  r.client = r.client_conn->Handshake(*ctx);
  if (r.client) r.client_conn->Close();
  server.join();
  return r;
}

TEST(PinnedDTLS, HandshakeAndRecordsBothWays) {
  TransportIdentity a = MakeIdentity(), b = MakeIdentity();
  auto r = Handshake(a, PeerOf(b), b, PeerOf(a));
  ASSERT_FALSE(r.client) << r.client.message();
  ASSERT_FALSE(r.server) << r.server.message();
  EXPECT_EQ(r.client_conn->CipherSuite(), 0xC02B);
  EXPECT_EQ(r.server_conn->CipherSuite(), 0xC02B);

  std::string big(1024, 'z');
  ASSERT_FALSE(r.client_conn->Write("hello"));
  ASSERT_FALSE(r.client_conn->Write(big));
  ASSERT_FALSE(r.server_conn->Write("back"));
  auto m1 = r.server_conn->Read();
  ASSERT_TRUE(m1.ok()) << m1.error().message();
  EXPECT_EQ(*m1, "hello");
  auto m2 = r.server_conn->Read();
  ASSERT_TRUE(m2.ok());
  EXPECT_EQ(*m2, big);
  auto m3 = r.client_conn->Read();
  ASSERT_TRUE(m3.ok());
  EXPECT_EQ(*m3, "back");

  // Closing sends the close notice: the peer's read ends with EOF; the closed side's with kErrClosed.
  r.client_conn->Close();
  auto end = r.server_conn->Read();
  EXPECT_TRUE(base::Is(end.error(), base::kErrEOF)) << end.error().message();
  EXPECT_TRUE(base::Is(r.client_conn->Read().error(), base::kErrClosed));
  EXPECT_TRUE(base::Is(r.client_conn->Write("x"), base::kErrClosed));
}

TEST(PinnedDTLS, HandshakeSurvivesLoss) {
  TransportIdentity a = MakeIdentity(), b = MakeIdentity();
  // Lose every side's first flight and every third datagram after it, duplicate a few.
  auto fate = [](uint64_t n, std::string_view) { return n == 0 || n % 3 == 1 ? 0 : (n % 5 == 0 ? 2 : 1); };
  auto r = Handshake(a, PeerOf(b), b, PeerOf(a), fate, fate);
  ASSERT_FALSE(r.client) << r.client.message();
  ASSERT_FALSE(r.server) << r.server.message();
  // The server finished first and may have to repeat its last flight: reading serves that.
  std::thread reader([&] {
    auto m = r.server_conn->Read();
    EXPECT_TRUE(m.ok()) << m.error().message();
    if (m.ok()) {
      EXPECT_EQ(*m, "after loss");
    }
  });
  // The client's write may be lost too (every third): write a few times, the first arrival counts.
  for (int i = 0; i < 3; i++) ASSERT_FALSE(r.client_conn->Write("after loss"));
  reader.join();
}

TEST(PinnedDTLS, PinsRefuseOtherCertificates) {
  TransportIdentity a = MakeIdentity(), b = MakeIdentity(), mallory = MakeIdentity();

  // The server pinned a, but mallory connects: the server refuses with the pin's text.
  auto r1 = Handshake(mallory, PeerOf(b), b, PeerOf(a));
  EXPECT_TRUE(base::Is(r1.server, kErrPeerFingerprintRejected)) << r1.server.message();
  EXPECT_TRUE(base::Is(r1.client, kErrDtlsHandshake)) << r1.client.message();

  // The client pinned b, but mallory answers.
  auto r2 = Handshake(a, PeerOf(b), mallory, PeerOf(a));
  EXPECT_TRUE(base::Is(r2.client, kErrPeerFingerprintRejected)) << r2.client.message();

  // A peer presenting its pinned certificate and one more.
  TransportIdentity chained = b;
  chained.chain.push_back(mallory.chain[0]);
  auto r3 = Handshake(a, PeerOf(b), chained, PeerOf(a));
  EXPECT_TRUE(base::Is(r3.client, kErrOnePinnedCertificate)) << r3.client.message();
  TransportIdentity chained_client = a;
  chained_client.chain.push_back(mallory.chain[0]);
  auto r4 = Handshake(chained_client, PeerOf(b), b, PeerOf(a));
  EXPECT_TRUE(base::Is(r4.server, kErrOnePinnedCertificate)) << r4.server.message();

  // A certificate issued by the pinned one's key verifies as a chain, but it is not the pinned certificate.
  auto pinned = parseCertificate(b.chain[0]);
  ASSERT_TRUE(pinned.ok());
  CustomCert child = MakeCert(b.key.get(), pinned->get(), -60, 600, "child");
  TransportIdentity issued{{child.der}, child.key};
  auto r5 = Handshake(a, PeerOf(b), issued, PeerOf(a));
  EXPECT_TRUE(base::Is(r5.client, kErrPeerFingerprintRejected)) << r5.client.message();

  // The pinned certificate itself, but outside its validity window.
  CustomCert expired = MakeCert(nullptr, nullptr, -3600, -60, "Tidewell ephemeral peer");
  TransportIdentity old{{expired.der}, expired.key};
  auto r6 = Handshake(a, PeerOf(old), old, PeerOf(a));
  EXPECT_TRUE(base::Is(r6.client, kErrDtlsCertificate)) << r6.client.message();
  EXPECT_NE(r6.client.message().find("expired"), std::string::npos) << r6.client.message();
}

TEST(PinnedDTLS, HandshakeEndsWithItsContext) {
  TransportIdentity a = MakeIdentity(), b = MakeIdentity();
  // Nothing ever reaches the server: the client keeps retransmitting until its context ends.
  auto r = Handshake(
      a, PeerOf(b), b, PeerOf(a), [](uint64_t, std::string_view) { return 0; }, nullptr,
      std::chrono::milliseconds(700));
  EXPECT_TRUE(base::Is(r.client, base::kErrDeadlineExceeded)) << r.client.message();
  EXPECT_TRUE(base::Is(r.server, base::kErrDeadlineExceeded)) << r.server.message();
}

}  // namespace
}  // namespace tw::control
