// A local certificate authority and a server certificate for 127.0.0.1 and localhost, made once in a
// directory so that a person or a test can run the portal over real, verified TLS without a public
// certificate. The CA's private key is never written: it signs the server certificate and is dropped, so
// the trust anchor the person installs can vouch for nothing else.
#pragma once

#include <string>

#include "base/error.h"

namespace tw::portal {

struct DevTLS {
  std::string ca_file;    // DIR/ca.pem: the trust anchor (SSL_CERT_FILE)
  std::string cert_file;  // DIR/server.pem
  std::string key_file;   // DIR/server.key, mode 0600
};

// Creates DIR (0700) and the three files when DIR has none of them; reuses them when it has all three.
// A directory that is a symbolic link, or holds only some of the files, fails.
base::Result<DevTLS> EnsureDevTLS(const std::string& dir);

}  // namespace tw::portal
