// The real tidewell-portal binary on loopback for end-to-end tests, and the HTTPS requests a browser or a
// device would make to it: raw requests (for pages and for bodies no client would send), enrollment of a
// device through the real account client, and JSON calls with a bearer credential.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/identity.h"
#include "support/agent_process.h"

namespace tw::test {

class PortalProcess {
 public:
  // Starts the portal with args (add "--listen 127.0.0.1:0" yourself or rely on this default: when args
  // name no --listen, it is added) and waits for its "listening" line.
  static std::unique_ptr<PortalProcess> Start(std::vector<std::string> args);
  // The same, with the portal started through launcher (a program and its arguments, to which the portal's
  // path and args are appended), for example a shell that mounts its database directory first.
  static std::unique_ptr<PortalProcess> Start(std::vector<std::string> args, std::vector<std::string> launcher,
                                              std::vector<std::string> env = {});
  ~PortalProcess();  // SIGTERM, then kill if it lingers

  const std::string& Origin() const { return origin_; }
  const std::string& CAFile() const { return ca_file_; }   // with --dev-tls
  const std::string& SignInLink() const { return link_; }  // with --sign-in-link
  // Sends sig (SIGTERM by default) and waits; the exit code, or -1 when it did not end within the limit.
  int Stop(std::chrono::milliseconds limit = std::chrono::seconds(5), int sig = 15);
  std::string Stderr() { return proc_->Stderr(); }
  const std::string& StartOutput() const { return started_; }  // the lines printed up to the start
  int pid() const { return proc_->pid(); }  // the launcher's, when started through one

 private:
  std::unique_ptr<AgentProcess> proc_;
  std::string origin_, ca_file_, link_, started_;
};

// Runs the portal to its end (for option checks and the offline --add-account/--sign-in-link runs).
struct PortalRun {
  int code = -1;
  std::string out, err;
};
PortalRun RunPortalToEnd(std::vector<std::string> args);

struct WebAnswer {
  int status = 0;  // 0: no answer
  std::string body;
  std::multimap<std::string, std::string> headers;
  nlohmann::json Json() const { return nlohmann::json::parse(body, nullptr, false); }
  std::string Header(const std::string& name) const;
};

// HTTPS (or, for an http origin, plain HTTP) to the portal, verified against ca_file. headers are added
// as given (Host, Origin, Cookie, Authorization, Content-Type ...).
class Web {
 public:
  Web(std::string origin, std::string ca_file) : origin_(std::move(origin)), ca_(std::move(ca_file)) {}
  WebAnswer Get(const std::string& path, const std::map<std::string, std::string>& headers = {}) const;
  WebAnswer Post(const std::string& path, const std::string& body, const std::string& content_type,
                 const std::map<std::string, std::string>& headers = {}) const;
  // A JSON API call as the clients make it; credential empty for none.
  WebAnswer Call(const std::string& path, const std::string& body, const std::string& credential = {}) const;
  WebAnswer Call(const std::string& path, const nlohmann::json& body, const std::string& credential = {}) const {
    return Call(path, body.dump(), credential);
  }

 private:
  std::string origin_, ca_;
};

// A device enrolled through the real account client (Begin, the start interval, Poll) at a portal that
// approves by itself (--auto-approve). SSL_CERT_FILE must name the portal's CA.
struct EnrolledDevice {
  account::Identity id;
  std::string name;
  std::string public_key;  // unpadded base64url
  std::string key_id;
  std::string private_key;  // 64 bytes: seed then public key
};
std::vector<EnrolledDevice> EnrollAutoApproved(const std::string& origin,
                                               const std::vector<std::pair<std::string, bool /*viewer*/>>& devices);

// A TCP port on 127.0.0.1 that was free at the time of the call (for a portal restarted on one port).
uint16_t FreeTcpPort();

// Chromium's --ignore-certificate-errors-spki-list value for the certificate in pemFile (base64 of the
// SHA-256 of its public key), or "" when it cannot be read.
std::string SpkiPin(const std::string& pemFile);

// The cookie "tw_session=..." that opening a sign-in link sets, or "" when it sets none.
std::string SignIn(const Web& web, const std::string& link);

}  // namespace tw::test
