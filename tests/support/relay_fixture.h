// A real HTTPS packet relay on loopback for tests, with a certificate from a test CA made at run time.
//
// It serves lanes under /v1/packet-relay/{lane}/ the way the account service does: each lane belongs to
// two devices (bearer tokens); each sends on its own direction and receives the other's. /send checks the
// content type, the framing and X-TW-Sequence (a batch that repeats datagrams already taken is accepted
// again without duplicating them; a gap is refused with 409) and acknowledges with X-TW-Ack; /receive
// drops what the receiver acknowledged with ?after=N, then answers up to 32 waiting datagrams or waits
// (10 s unless set shorter) and answers 204; /renew extends the 60 s lease (X-TW-Lease-Until in Unix
// milliseconds); /close drops the lane (410 afterwards). A stream over its queue limit answers 429.
//
// Faults: Inject answers the next requests of one operation with given statuses (nothing else happens);
// Override hands one operation to the test, which may answer anything or fall back to the relay.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tw::relaytest {

struct RelayRequest {
  std::string op;  // "send", "receive", "renew", "close", or "" for any other path
  std::string lane;
  std::string method;
  std::string authorization;
  std::string content_type;
  std::optional<std::string> sequence;  // X-TW-Sequence as sent
  std::optional<std::string> after;     // ?after= as sent
  std::string body;
  std::chrono::steady_clock::time_point at;
  int remote_port = 0;  // the client's side of the connection it came on
};

struct RelayAnswer {
  int status = 204;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string content_type;            // set with the body; empty: no Content-Type
  std::chrono::milliseconds delay{0};  // before answering (ends early when the relay stops)
};

class RelayService {
 public:
  struct Options {
    std::string cert_ip = "127.0.0.1";
    std::chrono::milliseconds receive_wait{10000};
    std::chrono::milliseconds lease{60000};
    size_t queue_limit = 256;  // datagrams waiting per direction before /send answers 429
  };
  // Returns the answer to give, or nullopt to let the relay answer as usual.
  using Handler = std::function<std::optional<RelayAnswer>(const RelayRequest&)>;

  explicit RelayService(Options options);
  RelayService() : RelayService(Options{}) {}
  ~RelayService();
  RelayService(const RelayService&) = delete;
  RelayService& operator=(const RelayService&) = delete;

  std::string Origin() const;  // "https://127.0.0.1:port"
  int Port() const;
  const std::string& CAFile() const;

  // Opens a lane for two devices: `host` sends towards `viewer` and the other way round.
  void AddLane(const std::string& lane, const std::string& host, const std::string& viewer);
  // The next requests of op are answered with these statuses, one each, before anything else.
  void Inject(const std::string& op, std::vector<int> statuses);
  void Override(const std::string& op, Handler handler);
  void ClearOverride(const std::string& op);

  // Datagrams as the device `from` sends them (as if by /send), for the other device to receive.
  void Push(const std::string& lane, const std::string& from, const std::vector<std::string>& datagrams);
  // Every datagram the relay took from `from` on the lane, in order.
  std::vector<std::string> Taken(const std::string& lane, const std::string& from) const;
  // True while the lane exists, has not been closed and its lease has not run out.
  bool LaneOpen(const std::string& lane) const;
  // Ends the lane's lease now.
  void ExpireLane(const std::string& lane);

  std::vector<RelayRequest> Requests(const std::string& op = {}) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A fresh 43-character base64url credential or session id.
std::string RandomToken();

}  // namespace tw::relaytest
