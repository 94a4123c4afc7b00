/*
 * Keeps a development CA and a server certificate signed by it in one directory. DevTLSNames works
 * out which names the certificate must carry; EnsureDevTLS then accepts the files it finds,
 * reissues the server pair when a name is missing, or creates everything in an empty directory.
 * Names are compared as plain text, so the wanted list and the names read back from a certificate
 * must both use the same canonical "IP:" and "DNS:" forms. New files are created exclusively, and
 * existing ones change only through a rename.
 */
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

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>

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

// The context carries both certificates because some values are computed from them: "hash" from
// the subject's public key, "keyid" from the issuer's key identifier. The public key must
// therefore be set before this is called. A self-signed certificate passes itself as issuer.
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

// Returns an unsigned certificate, since the signature has to cover the extensions that callers
// add afterwards. A null issuer makes it self-issued.
Cert makeCert(EVP_PKEY* key, const char* cn, X509* issuer, long days) {
  Cert cert(X509_new());
  if (!cert) return nullptr;
  // The version field counts from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return nullptr;
  // With the top bit clear the serial fits in 16 DER bytes; a first byte of 0x9c becomes 0x1c
  // instead of needing a zero byte in front.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Starting an hour back lets a client whose clock runs slightly behind accept a certificate made
  // just now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), days * 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Tidewell portal"), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // Copies the subject name, so for a self-issued certificate both entries must have been added by
  // now.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  return cert;
}

// Writes PEM text to a new file (never replacing one) with the given mode.
Error writeNew(const std::string& path, const std::string& pem, mode_t mode) {
  // The mode applies from creation, so a key is never on disk with wider permissions, not even
  // briefly. O_EXCL makes an existing path an error.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return Error("development TLS: cannot create " + path + ": " + std::strerror(errno));
  size_t off = 0;
  while (off < pem.size()) {
    // A write may take only part of the text; off tracks what is done and the loop sends the rest.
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

// Encodes the certificate when one is given, otherwise the private key, which is written without
// encryption. Returns an empty string on failure.
std::string pemOf(X509* cert, EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio) return {};
  bool ok = cert ? PEM_write_bio_X509(bio, cert) == 1
                 : PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::string out;
  if (ok) {
    char* data = nullptr;
    // The data still belongs to the BIO, so it is copied out before the BIO is freed.
    long n = BIO_get_mem_data(bio, &data);
    out.assign(data, static_cast<size_t>(n));
  }
  BIO_free(bio);
  return out;
}

// Uses lstat, so a symbolic link counts as existing even when its target is gone.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// A key file only this user can read.
bool privateFile(const std::string& path) {
  struct stat st;
  // Modes 0600 and 0400 pass, while 0640 fails because 0640 & 077 leaves 040. A symbolic link
  // fails too, since lstat reports the link itself and not a regular file.
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) == 0 && st.st_uid == ::getuid();
}

// A file that cannot be opened gives an empty string, which the PEM readers then turn into null.
std::string readFile(const std::string& path) {
  std::string out;
  FILE* f = std::fopen(path.c_str(), "rbe");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && out.size() < (1 << 20)) out.append(buf, n);
  std::fclose(f);
  return out;
}

// The first PEM object of a file, read by one of OpenSSL's PEM_read_bio_* functions.
template <typename Owner, typename Read>
Owner readPEM(const std::string& path, Read read) {
  // The BIO reads straight from this string without copying it, so the string has to outlive the
  // BIO.
  std::string pem = readFile(path);
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return nullptr;
  Owner out(read(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return out;
}
Cert readCert(const std::string& path) { return readPEM<Cert>(path, PEM_read_bio_X509); }
Key readKey(const std::string& path) { return readPEM<Key>(path, PEM_read_bio_PrivateKey); }

// The subject alternative names of a certificate, written as the names of DevTLSNames.
std::set<std::string> namesOf(X509* cert) {
  std::set<std::string> out;
  auto* sans = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  // Without the extension the set is empty, and EnsureDevTLS then treats each wanted name as
  // missing.
  if (!sans) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(sans); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(sans, i);
    if (n->type == GEN_DNS) {
      const ASN1_IA5STRING* d = n->d.dNSName;
      out.insert("DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(d)), ASN1_STRING_length(d)));
    } else if (n->type == GEN_IPADD) {
      const ASN1_OCTET_STRING* ip = n->d.iPAddress;
      char text[INET6_ADDRSTRLEN] = {};
      int len = ASN1_STRING_length(ip);
      // The address family follows from the length alone: 4 bytes is IPv4, 16 is IPv6, and another
      // length is skipped. inet_ntop gives the same text as in nameFor, which the comparison
      // depends on.
      int family = len == 4 ? AF_INET : len == 16 ? AF_INET6 : 0;
      if (family && inet_ntop(family, ASN1_STRING_get0_data(ip), text, sizeof text)) out.insert("IP:" + std::string(text));
    }
  }
  GENERAL_NAMES_free(sans);
  return out;
}

// The server certificate for `names`, signed by the CA.
Cert serverCert(EVP_PKEY* key, X509* ca, EVP_PKEY* caKey, const std::vector<std::string>& names) {
  std::string san;
  for (const std::string& n : names) san += (san.empty() ? "" : ",") + n;
  Cert cert = makeCert(key, "127.0.0.1", ca, 365);
  // Signing comes last because it covers the extensions. The "keyid" value needs a CA that already
  // carries its subject key identifier.
  if (!cert || !addExt(cert.get(), ca, NID_basic_constraints, "critical,CA:FALSE") ||
      !addExt(cert.get(), ca, NID_key_usage, "critical,digitalSignature") ||
      !addExt(cert.get(), ca, NID_ext_key_usage, "serverAuth") ||
      !addExt(cert.get(), ca, NID_subject_alt_name, san.c_str()) ||
      !addExt(cert.get(), ca, NID_authority_key_identifier, "keyid") ||
      X509_sign(cert.get(), caKey, EVP_sha256()) <= 0) {
    return nullptr;
  }
  return cert;
}

// Replaces path with new content through a private temporary file and a rename.
Error replace(const std::string& path, const std::string& pem, mode_t mode) {
  // The temporary file sits in the same directory so the rename stays on one file system and swaps
  // the content in one step. A leftover from an interrupted run is removed first, since writeNew
  // refuses an existing file.
  std::string tmp = path + ".new";
  ::unlink(tmp.c_str());
  if (Error e = writeNew(tmp, pem, mode)) return e;
  if (::rename(tmp.c_str(), path.c_str()) != 0) return Error("development TLS: cannot replace " + path);
  return Error();
}

// An IP literal in its canonical text ("IP:..."), else a host name in lower case ("DNS:..."); "" for none.
std::string nameFor(std::string host) {
  // Brackets around an IPv6 literal are dropped, so "[::1]" is parsed as "::1".
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return "";
  unsigned char a[16];
  char text[INET6_ADDRSTRLEN];
  for (int family : {AF_INET, AF_INET6}) {
    // Parsing and printing again settles on one spelling: "0:0:0:0:0:0:0:1" becomes "IP:::1".
    if (inet_pton(family, host.c_str(), a) == 1 && inet_ntop(family, a, text, sizeof text)) {
      return "IP:" + std::string(text);
    }
  }
  // Refusing other characters also keeps commas out, which would start a new entry in the list
  // serverCert builds.
  for (char& c : host) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') return "";
  }
  return "DNS:" + host;
}

}  // namespace

std::vector<std::string> DevTLSNames(const std::string& listenHost, const std::string& origin) {
  std::vector<std::string> out = {"IP:127.0.0.1", "DNS:localhost"};
  auto add = [&](const std::string& n) {
    if (!n.empty() && std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
  };
  std::string listen = nameFor(listenHost);
  // The wildcard addresses mean "listen everywhere" and are not an address a client connects to,
  // so they are left out.
  if (listen != "IP:0.0.0.0" && listen != "IP:::") add(listen);
  if (!origin.empty()) {
    size_t p = origin.find("://");
    std::string host = p == std::string::npos ? origin : origin.substr(p + 3);
    host = host.substr(0, host.find('/'));
    size_t close = host.rfind(']');
    size_t colon = host.rfind(':');
    if (colon != std::string::npos && (close == std::string::npos || colon > close)) host = host.substr(0, colon);
    add(nameFor(host));
  }
  return out;
}

Result<DevTLS> EnsureDevTLS(const std::string& dir, const std::vector<std::string>& names) {
  if (dir.empty()) return tlsError("directory required");
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) {
    // Creates one level only; the parent directory must already exist.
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
  const std::string caKeyFile = dir + "/ca.key";
  // The CA key is counted apart from the other three because a directory without it still works,
  // as long as the certificate covers the wanted names.
  int have = exists(t.ca_file) + exists(t.cert_file) + exists(t.key_file);
  bool haveCAKey = exists(caKeyFile);
  if (have == 3) {
    if (!privateFile(t.key_file)) return tlsError("server.key must be a private regular file");
    if (haveCAKey && !privateFile(caKeyFile)) return tlsError("ca.key must be a private regular file");
    Cert current = readCert(t.cert_file);
    if (!current) return tlsError("server.pem is not a certificate");
    std::set<std::string> carried = namesOf(current.get());
    std::string missing;
    for (const std::string& n : names) {
      if (!carried.count(n)) missing += (missing.empty() ? "" : ", ") + n;
    }
    // Extra names in the certificate do no harm; only a wanted name that it lacks leads to a
    // reissue.
    if (missing.empty()) return t;
    if (!haveCAKey) {
      return tlsError(("the certificate does not name " + missing +
                       " and this directory keeps no CA key to make one; remove it to make a new CA")
                          .c_str());
    }
    Cert ca = readCert(t.ca_file);
    Key caKey = readKey(caKeyFile);
    // A certificate signed with a key that does not match ca.pem would fail verification in
    // clients that trust that CA.
    if (!ca || !caKey || X509_check_private_key(ca.get(), caKey.get()) != 1) return tlsError("ca.key does not fit ca.pem");
    Key key(EVP_EC_gen("P-256"));
    if (!key) return tlsError("key generation failed");
    // Only the names asked for now go in, so a name that just the old certificate carried is
    // dropped. The CA stays the same, and clients that already trust it need no change.
    Cert cert = serverCert(key.get(), ca.get(), caKey.get(), names);
    if (!cert) return tlsError("server certificate failed");
    // The key first: a stop between the two leaves the old certificate, which lacks the names, so the next
    // start makes both again.
    if (Error e = replace(t.key_file, pemOf(nullptr, key.get()), 0600)) return e;
    if (Error e = replace(t.cert_file, pemOf(cert.get(), nullptr), 0644)) return e;
    t.reissued = true;
    return t;
  }
  // Between one and three of the four files are present here. Making just the absent ones could
  // pair keys and certificates that do not belong together.
  if (have != 0 || haveCAKey) return tlsError("directory holds only part of a CA and certificate");

  Key caKey(EVP_EC_gen("P-256"));
  Key key(EVP_EC_gen("P-256"));
  if (!caKey || !key) return tlsError("key generation failed");
  Cert ca = makeCert(caKey.get(), "Tidewell portal development CA", nullptr, 3650);
  // pathlen:0 lets this CA sign server certificates but no further CA. Its key identifier has to
  // be in place before serverCert refers to it.
  if (!ca || !addExt(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0") ||
      !addExt(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !addExt(ca.get(), ca.get(), NID_subject_key_identifier, "hash") ||
      X509_sign(ca.get(), caKey.get(), EVP_sha256()) <= 0) {
    return tlsError("CA certificate failed");
  }
  Cert cert = serverCert(key.get(), ca.get(), caKey.get(), names);
  if (!cert) return tlsError("server certificate failed");
  // The keys first: a run that stops half-way leaves a partial directory, which is refused, not trusted.
  if (Error e = writeNew(caKeyFile, pemOf(nullptr, caKey.get()), 0600)) return e;
  if (Error e = writeNew(t.key_file, pemOf(nullptr, key.get()), 0600)) return e;
  if (Error e = writeNew(t.cert_file, pemOf(cert.get(), nullptr), 0644)) return e;
  // ca.pem goes last, so finding all three counted files means the earlier writes had finished.
  if (Error e = writeNew(t.ca_file, pemOf(ca.get(), nullptr), 0644)) return e;
  return t;
}

}  // namespace tw::portal
