#include "portal/dev_tls.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace tw::portal {

using base::Error;
using base::Result;

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

Error tlsError(const char* what) { return Error(std::string("development TLS: ") + what); }

bool addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

Cert makeCert(EVP_PKEY* key, const char* cn, X509* issuer, long days) {
  Cert cert(X509_new());
  if (!cert) return nullptr;
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return nullptr;
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), days * 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Tidewell portal"), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  return cert;
}

// Writes PEM text to a new file (never replacing one) with the given mode.
Error writeNew(const std::string& path, const std::string& pem, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return Error("development TLS: cannot create " + path + ": " + std::strerror(errno));
  size_t off = 0;
  while (off < pem.size()) {
    ssize_t n = ::write(fd, pem.data() + off, pem.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return Error("development TLS: cannot write " + path);
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) return Error("development TLS: cannot write " + path);
  return Error();
}

std::string pemOf(X509* cert, EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio) return {};
  bool ok = cert ? PEM_write_bio_X509(bio, cert) == 1
                 : PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::string out;
  if (ok) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    out.assign(data, static_cast<size_t>(n));
  }
  BIO_free(bio);
  return out;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

Result<DevTLS> EnsureDevTLS(const std::string& dir) {
  if (dir.empty()) return tlsError("directory required");
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT || ::mkdir(dir.c_str(), 0700) != 0) {
      return Error("development TLS: cannot create " + dir + ": " + std::strerror(errno));
    }
  } else if (!S_ISDIR(st.st_mode)) {
    return tlsError("not a directory (symbolic links are refused)");
  } else if (st.st_uid != ::getuid() || (st.st_mode & 022) != 0) {
    // Anyone who may write here could swap in a certificate of their own.
    return tlsError("the directory must be owned by this user and writable by nobody else");
  }
  DevTLS t{dir + "/ca.pem", dir + "/server.pem", dir + "/server.key"};
  int have = exists(t.ca_file) + exists(t.cert_file) + exists(t.key_file);
  if (have == 3) {
    if (::lstat(t.key_file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) != 0 ||
        st.st_uid != ::getuid()) {
      return tlsError("server.key must be a private regular file");
    }
    return t;
  }
  if (have != 0) return tlsError("directory holds only part of a CA and certificate");

  Key caKey(EVP_EC_gen("P-256"));
  Key key(EVP_EC_gen("P-256"));
  if (!caKey || !key) return tlsError("key generation failed");
  Cert ca = makeCert(caKey.get(), "Tidewell portal development CA", nullptr, 3650);
  if (!ca || !addExt(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0") ||
      !addExt(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !addExt(ca.get(), ca.get(), NID_subject_key_identifier, "hash") ||
      X509_sign(ca.get(), caKey.get(), EVP_sha256()) <= 0) {
    return tlsError("CA certificate failed");
  }
  Cert cert = makeCert(key.get(), "127.0.0.1", ca.get(), 365);
  if (!cert || !addExt(cert.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !addExt(cert.get(), ca.get(), NID_key_usage, "critical,digitalSignature") ||
      !addExt(cert.get(), ca.get(), NID_ext_key_usage, "serverAuth") ||
      !addExt(cert.get(), ca.get(), NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost") ||
      !addExt(cert.get(), ca.get(), NID_authority_key_identifier, "keyid") ||
      X509_sign(cert.get(), caKey.get(), EVP_sha256()) <= 0) {
    return tlsError("server certificate failed");
  }
  // The key first: a run that stops half-way leaves a partial directory, which is refused, not trusted.
  if (Error e = writeNew(t.key_file, pemOf(nullptr, key.get()), 0600)) return e;
  if (Error e = writeNew(t.cert_file, pemOf(cert.get(), nullptr), 0644)) return e;
  if (Error e = writeNew(t.ca_file, pemOf(ca.get(), nullptr), 0644)) return e;
  return t;
}

}  // namespace tw::portal
