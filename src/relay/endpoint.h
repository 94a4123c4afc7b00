// The host's client for one lane of the account service's HTTPS packet relay.
//
// A lane carries two ordered streams of datagrams, one per direction; this side pushes its own with
// POST .../send and pulls the other's with GET .../receive?after=N, both in batches (framing.h). Every
// datagram has a sequence number counting from 1; the relay acknowledges what it took (X-TW-Ack) and
// names the first datagram it hands out (X-TW-Sequence), and every answer header is checked against the
// endpoint's two counters before anything moves.
//
// Thread-safety: SendBatch and ReceiveBatch may run at the same time, each serialised with itself (at
// most one /send and one /receive in flight). Renew, Close and ReleaseIdleConnections take no lock and
// may run alongside. No error changes the counters; the endpoint stays usable after any error, and a
// failed SendBatch retried with the same datagrams carries the same X-TW-Sequence.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "account/http.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"

namespace tw::relay {

// Payload of the error for an unexpected status ("packet relay HTTP status 503"); read with base::As.
struct StatusError {
  int code = 0;
};
base::Error MakeStatusError(int code);
// The status code when err is (or wraps) a StatusError, else 0.
int StatusCode(const base::Error& err);
// True for the busy answers (429, 503) that callers retry for a short while.
bool Busy(const base::Error& err);

class Endpoint {
 public:
  static constexpr auto kRequestTimeout = std::chrono::seconds(15);
  static constexpr auto kMaxLeaseAhead = std::chrono::seconds(125);

  // origin: the account service origin ("https://host[:port]", path empty or "/"); id: the lane id
  // (16-128 base64url characters); token: the device credential (43 base64url characters). client, when
  // given, lends its settings; the endpoint takes a copy with its own connection pool, a 15 s limit per
  // request and TLS 1.2 at least. Fails with kErrInvalidEndpoint.
  static base::Result<std::shared_ptr<Endpoint>> New(std::string_view origin, std::string_view id,
                                                     std::string_view token,
                                                     const account::HTTPClient* client = nullptr);

  // Sends 1 to 32 datagrams as one batch; on success the relay acknowledged them all.
  base::Error SendBatch(const base::Ctx& ctx, const std::vector<std::string>& packets);
  // The next datagrams of the other direction, or none when the relay had nothing within its wait.
  base::Result<std::vector<std::string>> ReceiveBatch(const base::Ctx& ctx);
  // Renews the lane's lease; returns its new end.
  base::Result<std::chrono::system_clock::time_point> Renew(const base::Ctx& ctx);
  // Asks the relay to drop the lane (204, or 410 when it is gone already).
  base::Error Close(const base::Ctx& ctx);
  void ReleaseIdleConnections() const { http_.CloseIdleConnections(); }

  const std::string& Base() const { return base_; }
  uint64_t Sent() const;
  uint64_t Received() const;
  // Tests only: starts the sending stream at a given acknowledged number.
  void SetSentForTesting(uint64_t sent);

  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

 private:
  struct Private {};

 public:
  Endpoint(Private, account::HTTPClient http, std::string base, std::string token)
      : http_(std::move(http)), base_(std::move(base)), token_(std::move(token)) {}

 private:
  base::Result<account::HTTPResponse> request(const base::Ctx& ctx, const char* method, const std::string& path,
                                              std::string body, const uint64_t* sequence, size_t max_body) const;

  account::HTTPClient http_;
  std::string base_;
  std::string token_;
  mutable base::Mutex sendMu_;
  mutable base::Mutex receiveMu_;
  // Written only under their locks; atomic so that Sent()/Received() never wait for a request.
  std::atomic<uint64_t> sent_{0};
  std::atomic<uint64_t> received_{0};
};

inline base::Result<std::shared_ptr<Endpoint>> NewEndpoint(std::string_view origin, std::string_view id,
                                                           std::string_view token,
                                                           const account::HTTPClient* client = nullptr) {
  return Endpoint::New(origin, id, token, client);
}

// The media lane's id for a session id: the id followed by "-media", only for a canonical id (43
// characters of unpadded base64url that decode to 32 bytes and encode back to the same text). Else
// kErrMediaLane.
base::Result<std::string> MediaLane(std::string_view session);

// ^[A-Za-z0-9_-]{16,128}$
bool ValidIdentifier(std::string_view s);

}  // namespace tw::relay
