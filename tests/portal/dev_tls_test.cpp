// The development CA and server certificate: which names the certificate carries, that a start under a
// new name makes a new certificate from the same CA, and what a directory of an earlier version does.
#include "portal/dev_tls.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace tw::portal {
namespace {

namespace fs = std::filesystem;

// Reads raw bytes, so two calls can show whether a file was rewritten. A file that cannot be
// opened gives an empty string instead of an error.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Parses the first PEM certificate in the file, or returns null if there is none. The BIO reads
// pem's memory without copying it, so pem must live until the parse is done. The caller owns the
// result and frees it.
X509* load(const std::string& path) {
  std::string pem = slurp(path);
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* c = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return c;
}

// Whether the server certificate is signed by the CA and valid for the IP address or host name.
bool validFor(const DevTLS& t, const std::string& name, bool ip) {
  // X509_verify checks the signature against the CA's public key and nothing else: neither dates
  // nor a chain. The name is then matched as an IP address or as a DNS name, since the two are
  // separate kinds of entry in a certificate. X509_get0_pubkey lends its key, so there is nothing
  // to free for it.
  X509* ca = load(t.ca_file);
  X509* cert = load(t.cert_file);
  bool ok = ca && cert && X509_verify(cert, X509_get0_pubkey(ca)) == 1 &&
            (ip ? X509_check_ip_asc(cert, name.c_str(), 0) == 1
                : X509_check_host(cert, name.c_str(), name.size(), 0, nullptr) == 1);
  // X509_free accepts null, so a file that failed to parse needs no branch here.
  X509_free(ca);
  X509_free(cert);
  return ok;
}

class DevTLSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep tests that run at the same time apart; the removal clears what
    // an aborted run with the same id left behind. The tls directory itself is not created, so the
    // first EnsureDevTLS starts from a missing path.
    root = fs::temp_directory_path() / ("tw-dev-tls-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root);
    dir = (root / "tls").string();
  }
  void TearDown() override { fs::remove_all(root); }
  fs::path root;
  std::string dir;
};

TEST(DevTLSNames, ListenAddressAndOriginHost) {
  const struct {
    std::string listen, origin;
    std::vector<std::string> want;
  } cases[] = {
      {"127.0.0.1", "", {"IP:127.0.0.1", "DNS:localhost"}},
      {"0.0.0.0", "", {"IP:127.0.0.1", "DNS:localhost"}},
      {"::", "", {"IP:127.0.0.1", "DNS:localhost"}},
      {"10.231.0.1", "", {"IP:127.0.0.1", "DNS:localhost", "IP:10.231.0.1"}},
      {"0.0.0.0", "https://Portal.LAN:8443/", {"IP:127.0.0.1", "DNS:localhost", "DNS:portal.lan"}},
      {"10.0.0.5", "https://10.0.0.5:8443", {"IP:127.0.0.1", "DNS:localhost", "IP:10.0.0.5"}},
      {"::1", "https://[fd00::1]:8443", {"IP:127.0.0.1", "DNS:localhost", "IP:::1", "IP:fd00::1"}},
      {"127.0.0.1", "https://localhost", {"IP:127.0.0.1", "DNS:localhost"}},
  };
  for (const auto& c : cases) EXPECT_EQ(DevTLSNames(c.listen, c.origin), c.want) << c.listen << " " << c.origin;
}

TEST_F(DevTLSTest, NamesTheListenAddressAndOriginAndKeepsTheCA) {
  auto first = EnsureDevTLS(dir, DevTLSNames("10.231.0.1", "https://portal.lan:8443"));
  ASSERT_TRUE(first.ok()) << first.error().message();
  for (auto [name, ip] : {std::pair{"127.0.0.1", true}, {"localhost", false}, {"10.231.0.1", true}, {"portal.lan", false}}) {
    EXPECT_TRUE(validFor(*first, name, ip)) << name;
  }
  // The neighbouring address shows that validFor can fail and that the match is exact.
  EXPECT_FALSE(validFor(*first, "10.231.0.2", true));
  struct stat st;
  // The mask 0777 drops the file type bits from st_mode, leaving the permissions to compare.
  for (const std::string& key : {dir + "/ca.key", first->key_file}) {
    ASSERT_EQ(::stat(key.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << key;
  }
  // The contents are kept as strings because later calls may write to the same paths.
  const std::string ca = slurp(first->ca_file), cert = slurp(first->cert_file);

  auto same = EnsureDevTLS(dir, DevTLSNames("10.231.0.1", "https://portal.lan:8443"));
  ASSERT_TRUE(same.ok());
  EXPECT_FALSE(same->reissued);
  EXPECT_EQ(slurp(same->cert_file), cert) << "the same names reuse the certificate";

  auto moved = EnsureDevTLS(dir, DevTLSNames("10.231.0.2", ""));
  ASSERT_TRUE(moved.ok()) << moved.error().message();
  EXPECT_TRUE(moved->reissued);
  EXPECT_EQ(slurp(moved->ca_file), ca) << "the CA a person installed stays";
  EXPECT_NE(slurp(moved->cert_file), cert);
  EXPECT_TRUE(validFor(*moved, "10.231.0.2", true));
  EXPECT_TRUE(validFor(*moved, "127.0.0.1", true));
  ASSERT_EQ(::stat(moved->key_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(moved->key_file + ".new"));
}

TEST_F(DevTLSTest, DirectoriesThatCannotServe) {
  ASSERT_TRUE(EnsureDevTLS(dir, DevTLSNames("127.0.0.1", "")).ok());
  // A directory of an earlier version kept no CA key: its own names still work, a new one cannot be signed.
  fs::remove(dir + "/ca.key");
  // The names are unchanged, so nothing has to be signed and the missing key does not matter.
  EXPECT_TRUE(EnsureDevTLS(dir, DevTLSNames("127.0.0.1", "")).ok());
  auto moved = EnsureDevTLS(dir, DevTLSNames("10.231.0.1", ""));
  ASSERT_FALSE(moved.ok());
  EXPECT_NE(moved.error().message().find("does not name IP:10.231.0.1"), std::string::npos) << moved.error().message();
  EXPECT_NE(moved.error().message().find("remove it to make a new CA"), std::string::npos);

  std::string partial = (root / "partial").string();
  fs::create_directories(partial);
  ::chmod(partial.c_str(), 0700);
  // The temporary stream closes at the end of the statement, so the byte is on disk before the
  // next call looks.
  std::ofstream(partial + "/ca.key") << "x";
  EXPECT_FALSE(EnsureDevTLS(partial, DevTLSNames("127.0.0.1", "")).ok()) << "a lone CA key is not a CA";

  // Mode 0644 lets group and others read the key. The second call asks for a new address, which
  // needs a new certificate and so the CA key.
  std::string open = (root / "open").string();
  ASSERT_TRUE(EnsureDevTLS(open, DevTLSNames("127.0.0.1", "")).ok());
  ::chmod((open + "/ca.key").c_str(), 0644);
  EXPECT_FALSE(EnsureDevTLS(open, DevTLSNames("10.231.0.1", "")).ok()) << "a CA key others can read";
}

}  // namespace
}  // namespace tw::portal
