/*
 * Pins down which STUN endpoints, connectivity policies and HTTPS route descriptions are accepted,
 * and which error a refused endpoint or policy carries. The endpoint and policy tests send tables
 * of inputs through Validate, whose flag admits loopback addresses for development. The route
 * tests start from a certificate created in the fixture's SetUp, build a three-line text around it
 * and break one property at a time, so a wrong verdict points at one rule.
 */
#include "rendezvous/connectivity.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/crypto.h"
#include "rendezvous/test_certificate.h"

namespace tw::rendezvous {
namespace {

struct STUNCase {
  std::string host;
  int port;
  bool ok;          // without the development flag
  bool okLoopback;  // with it
};

TEST(STUNEndpointTest, AcceptsOnlyCanonicalPublicIPv4) {
  const STUNCase cases[] = {
      {"203.0.113.7", 3478, true, true},
      {"8.8.8.8", 1, true, true},
      {"8.8.8.8", 65535, true, true},
      {"203.0.113.7", 0, false, false},
      {"203.0.113.7", 65536, false, false},
      {"203.0.113.7", -1, false, false},
      {"010.1.2.3", 3478, false, false},
      {"10.1.2.3", 3478, false, false},
      {" 203.0.113.7", 3478, false, false},
      {"203.0.113.7 ", 3478, false, false},
      {"::ffff:1.2.3.4", 3478, false, false},
      {"::ffff:203.0.113.7", 3478, false, false},
      {"2001:db8::1", 3478, false, false},
      {"::1", 3478, false, false},
      {"stun.example.com", 3478, false, false},
      {"localhost", 3478, false, false},
      {"203.0.113", 3478, false, false},
      {"203.0.113.7.1", 3478, false, false},
      {"0x7f.0.0.1", 3478, false, false},
      {"", 3478, false, false},
      {std::string("203.0.113.7\0", 12), 3478, false, false},
      {"192.168.1.10", 3478, false, false},
      {"172.16.0.1", 3478, false, false},
      {"172.31.255.255", 3478, false, false},
      {"172.15.255.255", 3478, true, true},
      {"172.32.0.1", 3478, true, true},
      {"127.0.0.1", 3478, false, true},
      {"127.1.2.3", 3478, false, true},
      {"127.0.0.1", 0, false, false},
      {"169.254.1.1", 3478, false, false},
      {"0.0.0.0", 3478, false, false},
      {"255.255.255.255", 3478, false, false},
      {"224.0.0.1", 3478, false, false},
      {"239.255.255.250", 3478, false, false},
  };
  for (const auto& c : cases) {
    STUNEndpoint ep{c.host, c.port};
    // Both flag values are tried on every row, which shows that the flag opens up loopback without
    // loosening the other rules.
    for (bool loopback : {false, true}) {
      base::Error err = ep.Validate(loopback);
      bool want = loopback ? c.okLoopback : c.ok;
      EXPECT_EQ(!err, want) << "host '" << c.host << "' port " << c.port << " loopback " << loopback;
      if (err) {
        EXPECT_TRUE(base::Is(err, kErrSTUNEndpoint));
        // Bad ports, names and private addresses share one message, so the text does not tell the
        // caller which rule failed.
        EXPECT_EQ(err.message(), "explicit public IPv4 STUN endpoint required");
      }
    }
  }
}

// URL formats without validating: the IPv6 host gets its brackets here although Validate refuses
// IPv6. A caller must therefore run Validate separately.
TEST(STUNEndpointTest, URL) {
  EXPECT_EQ((STUNEndpoint{"203.0.113.7", 3478}.URL()), "stun:203.0.113.7:3478");
  EXPECT_EQ((STUNEndpoint{"2001:db8::1", 19302}.URL()), "stun:[2001:db8::1]:19302");
}

TEST(ConnectivityTest, DirectOnlyPolicy) {
  // A null want means the policy must pass; otherwise it points to the error kind expected.
  struct Case {
    Connectivity policy;
    bool development;
    const base::Kind* want;
  };
  const STUNEndpoint pub{"203.0.113.7", 3478}, loop{"127.0.0.1", 3478};
  // To pass, the first member must be 1 and the last false, while the endpoint may be absent. The
  // development flag reaches the endpoint check, so loop passes with it and fails without it, but
  // it does not excuse a private address or a true last member.
  const Case cases[] = {
      {{1, std::nullopt, false}, false, nullptr},
      {{1, pub, false}, false, nullptr},
      {{1, loop, false}, true, nullptr},
      {{1, loop, false}, false, &kErrSTUNEndpoint},
      {{1, STUNEndpoint{"192.168.1.10", 3478}, false}, true, &kErrSTUNEndpoint},
      {{1, pub, true}, false, &kErrConnectivityPolicy},
      {{1, std::nullopt, true}, true, &kErrConnectivityPolicy},
      {{0, pub, false}, false, &kErrConnectivityPolicy},
      {{2, std::nullopt, false}, false, &kErrConnectivityPolicy},
      // The policy's own rule comes first, even when the endpoint is bad too.
      {{2, STUNEndpoint{"10.0.0.1", 1}, false}, false, &kErrConnectivityPolicy},
  };
  // The rows have no names, so the index identifies a failing one.
  for (size_t i = 0; i < std::size(cases); i++) {
    base::Error err = cases[i].policy.Validate(cases[i].development);
    if (!cases[i].want) {
      EXPECT_FALSE(err) << i << ": " << err.message();
    } else {
      EXPECT_TRUE(base::Is(err, *cases[i].want)) << i << ": " << err.message();
    }
  }
  EXPECT_EQ(base::Error(kErrConnectivityPolicy).message(), "unsupported connectivity policy");
}

// Joins the lines with CRLF and adds none at the end. The fingerprint is computed from whatever
// bytes are passed in, so it matches even for junk or oversized input, and a refusal must then
// come from the certificate checks.
std::string routeDescription(const std::string& der) {
  return "a=tidewell-route:https-v1\r\na=fingerprint:sha-256 " + CertificateFingerprint(der) +
         "\r\na=tidewell-cert:" + base::Base64RawStdEncode(der);
}

class HTTPSDescriptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    der_ = testing::MakeCertificateDER();
    // A fatal failure in SetUp keeps the test body from running, so the tests may rely on a
    // non-empty der_.
    ASSERT_FALSE(der_.empty());
  }
  std::string der_;
};

TEST_F(HTTPSDescriptionTest, FingerprintForm) {
  std::string fp = CertificateFingerprint(der_);
  // 32 bytes give 64 hex digits plus 31 colons, 95 in all. This is asserted first because the loop
  // indexes up to that length.
  ASSERT_EQ(fp.size(), 95u);
  std::string hex = base::Sha256Hex(der_);
  for (size_t i = 0; i < 32; i++) {
    // Each byte takes three characters here and two in the plain hex: byte 31 is at offset 93 in
    // fp and 62 in hex.
    EXPECT_EQ(fp.substr(i * 3, 2), hex.substr(i * 2, 2));
    if (i < 31) {
      EXPECT_EQ(fp[i * 3 + 2], ':');
    }
  }
}

TEST_F(HTTPSDescriptionTest, Shapes) {
  const std::string line1 = "a=tidewell-route:https-v1";
  const std::string line2 = "a=fingerprint:sha-256 " + CertificateFingerprint(der_);
  const std::string line3 = "a=tidewell-cert:" + base::Base64RawStdEncode(der_);
  std::string upper = line2;
  // The prefix "a=fingerprint:sha-256 " is 22 characters long, so only the digits change case and
  // the prefix stays valid.
  for (size_t i = 22; i < upper.size(); i++) upper[i] = static_cast<char>(toupper(upper[i]));
  // This must differ from der_, or the mismatched fingerprint case would turn into the valid one.
  std::string other = testing::MakeCertificateDER();
  std::string trailing = der_ + "x";
  std::string notCert = base::RandomString(300).value();
  struct Case {
    std::string name;
    std::string text;
    bool ok;
  };
  // One final CRLF is tolerated, but a second one, a fourth line or another line order is not. The
  // last rows built with routeDescription have matching fingerprints, which leaves the certificate
  // bytes themselves as the reason for refusal.
  const Case cases[] = {
      {"valid", line1 + "\r\n" + line2 + "\r\n" + line3, true},
      {"one final CRLF", line1 + "\r\n" + line2 + "\r\n" + line3 + "\r\n", true},
      {"two final CRLF", line1 + "\r\n" + line2 + "\r\n" + line3 + "\r\n\r\n", false},
      {"fourth line", line1 + "\r\n" + line2 + "\r\n" + line3 + "\r\na=extra", false},
      {"two lines", line1 + "\r\n" + line2, false},
      {"lines swapped", line1 + "\r\n" + line3 + "\r\n" + line2, false},
      {"route line last", line2 + "\r\n" + line3 + "\r\n" + line1, false},
      {"LF only", line1 + "\n" + line2 + "\n" + line3, false},
      {"leading CRLF", "\r\n" + line1 + "\r\n" + line2 + "\r\n" + line3, false},
      {"upper-case fingerprint", line1 + "\r\n" + upper + "\r\n" + line3, false},
      {"other certificate's fingerprint",
       line1 + "\r\na=fingerprint:sha-256 " + CertificateFingerprint(other) + "\r\n" + line3, false},
      {"fingerprint without colons", line1 + "\r\na=fingerprint:sha-256 " + base::Sha256Hex(der_) + "\r\n" + line3,
       false},
      {"route version 2", "a=tidewell-route:https-v2\r\n" + line2 + "\r\n" + line3, false},
      {"padding appended", line1 + "\r\n" + line2 + "\r\n" + line3 + "=", false},
      {"white space in base64", line1 + "\r\n" + line2 + "\r\n" + line3.substr(0, 40) + " " + line3.substr(40), false},
      {"empty certificate",
       line1 + "\r\na=fingerprint:sha-256 " + CertificateFingerprint("") + "\r\na=tidewell-cert:", false},
      {"not a certificate", routeDescription(notCert), false},
      {"bytes after the certificate", routeDescription(trailing), false},
      {"empty", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(HTTPSDescription(c.text), c.ok) << c.name;
}

TEST_F(HTTPSDescriptionTest, CertificateSizeLimit) {
  std::string at = testing::MakeCertificateOfSize(kMaxRouteCertificate);
  std::string over = testing::MakeCertificateOfSize(kMaxRouteCertificate + 1);
  // The literals pin the limit itself as well as the helper's exact sizes; changing
  // kMaxRouteCertificate makes this fail.
  ASSERT_EQ(at.size(), 2048u);
  ASSERT_EQ(over.size(), 2049u);
  EXPECT_TRUE(HTTPSDescription(routeDescription(at)));
  EXPECT_FALSE(HTTPSDescription(routeDescription(over)));
}

}  // namespace
}  // namespace tw::rendezvous
