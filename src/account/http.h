// HTTPS exchanges with libcurl's multi interface, shared by the account client and the packet relay.
//
// Rules every exchange follows: TLS certificates are always verified (the trust anchors come from
// SSL_CERT_FILE / SSL_CERT_DIR when set, else the system's), redirects are never followed (a 3xx is an
// answer like any other), each exchange has an overall time limit, answer bodies are capped, and the
// caller's context ends a waiting exchange at once (its eventfd sits in curl_multi_poll beside the
// sockets).
//
// An HTTPClient keeps a small pool of handles whose connections stay open for the next exchange, so a
// client that talks to one origin many times a second (the relay) does one TLS handshake, not one per
// request. It is safe to use from several threads at once: each exchange takes a handle of its own.
// Copies share nothing: a copy starts with an empty pool and the same settings.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tw::account {

// The server's certificate was refused: no trusted issuer, or it does not name the host asked for. Their
// texts carry the hint; the errors' messages add what TLS said.
inline constexpr base::Kind kErrUntrustedCertificate{"certificate not trusted"};
inline constexpr base::Kind kErrCertificateName{"certificate does not match the host"};

enum class TLSVersion { kDefault, k1_2, k1_3 };

struct HTTPSettings {
  // Overall limit of one exchange, from the start to the end of the answer body.
  base::Clock::duration timeout = std::chrono::seconds(20);
  // Lowest TLS version accepted.
  TLSVersion min_tls = TLSVersion::kDefault;
  // Also allow plain http:// URLs (the account client's development mode on loopback).
  bool allow_http = false;
};

struct HTTPRequest {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  // Extra header lines, "Name: value". Without a Content-Type of its own a POST sends none.
  std::vector<std::string> headers;
  std::string body;  // sent for POST (possibly empty)
  // Largest body kept; a longer body ends the exchange with the first max_body bytes and truncated set.
  size_t max_body = 65536;
  // When given, decides from the status whether the body is read at all; an unread body is dropped with
  // its connection.
  std::function<bool(int status)> read_body;
};

struct HTTPResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // the final answer's, in order
  std::string body;
  bool truncated = false;  // the body went past max_body
  // Set when the body could not be read to its end (cut off, time limit, cancellation); the status and
  // headers are still the answer's.
  base::Error body_error;

  // The first value of a header, names compared without regard to case.
  std::optional<std::string> Header(std::string_view name) const;
};

class HTTPClient {
 public:
  explicit HTTPClient(HTTPSettings settings = {});
  HTTPClient(const HTTPClient& other);
  HTTPClient& operator=(const HTTPClient& other);
  HTTPClient(HTTPClient&&) noexcept = default;
  HTTPClient& operator=(HTTPClient&&) noexcept = default;
  ~HTTPClient();

  const HTTPSettings& Settings() const { return settings_; }

  // Performs one exchange. Fails (with a text naming the cause, or the context's error) when no final
  // answer arrived: connection, TLS, time limit or cancellation. Never judges the status.
  base::Result<HTTPResponse> Do(const base::Ctx& ctx, const HTTPRequest& req) const;

  // Closes the pooled connections that no exchange is using.
  void CloseIdleConnections() const;

 private:
  struct Pool;
  HTTPSettings settings_;
  std::shared_ptr<Pool> pool_;
};

}  // namespace tw::account
