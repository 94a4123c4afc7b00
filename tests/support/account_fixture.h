// A real account service on loopback for tests: plain HTTP (development mode) or HTTPS with a certificate
// from a test CA made at run time. It checks what clients send (enrollment proofs, bearer credentials),
// emulates enrollment, status and revocation, and lets each test replace the answer of any path to inject
// faults (oversized or HTML bodies, redirects, bad intervals, slow or cut-off answers).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/identity.h"
#include "rendezvous/signal.h"

namespace tw::accounttest {

// A private temporary directory, removed with its content on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Sets (or, with nullopt, unsets) an environment variable for the scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// PEM files of a test CA and of a server certificate it signed, for the IP address ip (subjectAltName).
struct TestPki {
  std::string ca_file;
  std::string cert_file;
  std::string key_file;
};
TestPki MakeTestPki(const std::string& dir, const std::string& ip = "127.0.0.1");

struct ServiceRequest {
  std::string path;
  std::string body;
  std::string authorization;
  std::string content_type;
  // For enrollment requests: empty when the body is exactly {"jws","public_key"}, the JWS header is exactly
  // {"alg":"EdDSA","kid":<hex SHA-256 of the key>,"typ":...}, the payload is compact JSON with its members
  // sorted, and the signature verifies with public_key. Otherwise what was wrong.
  std::string proof_problem;
  std::string typ;
  nlohmann::json payload;
  std::string public_key;  // base64url as sent
};

struct ServiceAnswer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};  // before answering (ends early when the service stops)
  bool cut_short = false;              // announce more body than is sent, then drop the connection

  static ServiceAnswer Json(int status, const nlohmann::json& body) { return {status, body.dump()}; }
};

class AccountService {
 public:
  struct Options {
    bool tls = true;
    std::string cert_ip = "127.0.0.1";  // the address the certificate names
    int start_interval = 5;             // interval of the start answer
    int poll_interval = 5;              // interval of the pending poll answers
    int pending_polls = 0;              // polls answered "pending" before the approval
    bool access = true;
    std::string email = "person@example.test";
  };
  using Handler = std::function<ServiceAnswer(const ServiceRequest&)>;

  explicit AccountService(Options options);
  AccountService() : AccountService(Options{}) {}
  ~AccountService();
  AccountService(const AccountService&) = delete;
  // Stops serving and waits until no handler runs any more (the destructor does too): a test whose handlers
  // use its own members calls it before those members go.
  void Stop();
  AccountService& operator=(const AccountService&) = delete;

  std::string Origin() const;  // "https://127.0.0.1:port" or "http://127.0.0.1:port"
  int Port() const;
  const std::string& CAFile() const;  // trust anchor for SSL_CERT_FILE (empty without TLS)

  // Replaces the emulated answer of path.
  void Override(const std::string& path, Handler handler);
  std::vector<ServiceRequest> Requests(const std::string& path = {}) const;

  // Takes the device as enrolled, so that status and logout accept its credential.
  void Enroll(const std::string& device_id, const std::string& credential, const std::string& name = "host");
  // The account's access flag as status reports it.
  void SetAccess(bool access);

  // The device enrolled by the last approved poll or by Enroll (empty before).
  std::string DeviceID() const;
  std::string Credential() const;
  bool Revoked() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A device of the account with its own key, as the broker sees it: the identity (enrolled at origin when
// one is given) and its peer record.
struct TestDevice {
  account::Identity identity;
  std::string private_key;  // 64 bytes: seed and public key
  rendezvous::AccountPeer peer;

  // Signs a signal from this device; aborts the test on failure.
  std::string Sign(const rendezvous::Signal& signal) const;
};
TestDevice MakeDevice(const std::string& origin, const std::string& name);

// A random session id of 43 characters.
std::string NewSessionID();
// A session between host and viewer as the service describes it.
rendezvous::AccountSession MakeSession(const TestDevice& host, const TestDevice& viewer,
                                       const std::string& transport = "", const std::string& state = "pending",
                                       int64_t expires = 4102444800, const std::string& viewer_kind = "");
// The service's JSON form of a session, and an inbox answer {"sessions":[...]}.
nlohmann::json SessionJSON(const rendezvous::AccountSession& session);
nlohmann::json InboxJSON(const std::vector<rendezvous::AccountSession>& sessions);

}  // namespace tw::accounttest
