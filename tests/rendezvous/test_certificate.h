// Self-signed ECDSA P-256 certificates for the route description tests.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <memory>
#include <string>

namespace tw::rendezvous::testing {

// DER of a fresh self-signed certificate; a non-empty comment (an extension) pads it to a wanted size.
// Empty on failure. The ECDSA signature varies in length, so equal arguments can give sizes a few bytes apart.
inline std::string MakeCertificateDER(const std::string& comment = "") {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  if (!key || !cert) return {};
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("route test"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  if (!comment.empty()) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_netscape_comment, comment.c_str());
    if (!ext) return {};
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return {};
  int n = i2d_X509(cert.get(), nullptr);
  if (n <= 0) return {};
  std::string der(static_cast<size_t>(n), '\0');
  unsigned char* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509(cert.get(), &p);
  return der;
}

// A certificate of exactly `size` DER bytes (empty if the search does not hit it), found by adjusting the
// comment length; retries absorb the varying signature length.
inline std::string MakeCertificateOfSize(size_t size) {
  long len = 1;
  for (int attempt = 0; attempt < 100; attempt++) {
    std::string der = MakeCertificateDER(std::string(static_cast<size_t>(len), 'x'));
    if (der.empty()) return {};
    if (der.size() == size) return der;
    len = std::max(1L, len + static_cast<long>(size) - static_cast<long>(der.size()));
  }
  return {};
}

}  // namespace tw::rendezvous::testing
