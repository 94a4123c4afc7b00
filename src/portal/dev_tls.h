// A local certificate authority and a server certificate, made in a directory so that a person or a test
// can run the portal over real, verified TLS without a public certificate. The server certificate names
// 127.0.0.1, localhost, the listen address and the host of --origin; when the portal is started under a
// name the certificate lacks, a new server certificate is made by the same CA, so a CA installed once
// stays trusted. The CA's key is kept for that beside it (ca.key, 0600, in the 0700 directory).
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace tw::portal {

struct DevTLS {
  std::string ca_file;    // DIR/ca.pem: the trust anchor (SSL_CERT_FILE)
  std::string cert_file;  // DIR/server.pem
  std::string key_file;   // DIR/server.key, mode 0600
  bool reissued = false;  // the server certificate was made again for names it lacked
};

// The names the server certificate must carry ("IP:..." or "DNS:..."): 127.0.0.1 and localhost, the listen
// address unless it is a wildcard, and the host of `origin` (scheme://host[:port]) when given.
std::vector<std::string> DevTLSNames(const std::string& listenHost, const std::string& origin);

// Creates DIR (0700), the CA and a server certificate for `names` when DIR has none of the files; reuses
// them when the certificate carries every name, else makes a new server certificate with the same CA.
// A directory that is a symbolic link, or holds only some of the files, fails; so does a name missing
// from a directory made before the CA's key was kept (it cannot sign a new one).
base::Result<DevTLS> EnsureDevTLS(const std::string& dir, const std::vector<std::string>& names);

}  // namespace tw::portal
