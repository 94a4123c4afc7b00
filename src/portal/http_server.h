// The portal's HTTP(S) server: Boost.Beast on Boost.Asio with C++20 coroutines. A connection costs a
// coroutine and its buffers, never a thread: one io_context per thread (threads = cores by default), each
// connection living on one of them; the handler runs on a small fixed pool (it calls the blocking store),
// and a parked answer (a long poll) is a suspended coroutine woken through Waits.
//
// Every connection has its own deadlines (TLS handshake, the whole request head from its first byte, the
// body, each write, and about 30 s of idle keep-alive); connections are capped per client address and in
// all (past the cap a new connection is closed at once, established ones keep being served); parked
// answers are capped per credential (past the cap: 429 with an interval). On Stop the listener closes,
// idle connections close, requests get a short grace, then everything is closed.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "portal/waits.h"

namespace boost::asio::ssl {
class context;
}

namespace tw::portal {

struct HttpRequest {
  std::string method;
  std::string path;  // decoded, without the query
  std::vector<std::pair<std::string, std::string>> headers;
  std::map<std::string, std::string> params;  // the query, or the form of a urlencoded POST; first wins
  std::string body;
  std::string client;  // the client's address (from X-Forwarded-For behind a trusted proxy)

  // The first header of that name (any case), "" when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

struct HttpAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string content_type;
  // Parked (see Reply): who waits, for the cap per credential ("" uncapped), and how to go on.
  std::optional<Wait> wait;
  std::string waiter;
  std::shared_ptr<std::function<HttpAnswer()>> resume;

  static HttpAnswer Text(int status, std::string body) {
    HttpAnswer a;
    a.status = status;
    a.body = std::move(body);
    a.content_type = "text/plain; charset=utf-8";
    return a;
  }
};

// An address range, "10.0.0.0/8" or "fd00::/8" (a bare address is a range of one).
class AddressRange {
 public:
  static std::optional<AddressRange> Parse(std::string_view cidr);
  bool Contains(std::string_view address) const;

 private:
  int family_ = 0;
  unsigned char bytes_[16] = {};
  int bits_ = 0;
};

struct HttpLimits {
  int64_t handshake_ms = 10000;
  int64_t head_ms = 10000;  // from the request's first byte to the end of its head
  int64_t body_ms = 20000;
  int64_t write_ms = 10000;
  int64_t idle_ms = 30000;  // keep-alive between requests
  int64_t grace_ms = 2000;  // requests in progress at Stop
  size_t header_bytes = 16 * 1024;
  // Bodies up to this size are read whole (the handler refuses what is over its own cap): a server that
  // answers 413 before reading closes on unread data, and the reset can destroy the answer.
  size_t read_body_bytes = 256 * 1024;
  size_t connections = 20000;
  size_t connections_per_address = 512;
  size_t waits_per_credential = 16;
  int threads = 0;  // 0: one per core this process may run on
};

class HttpServer {
 public:
  // Runs on the store pool; may answer parked.
  using Handler = std::function<HttpAnswer(HttpRequest&)>;

  HttpServer(HttpLimits limits, std::optional<AddressRange> trusted_proxy, Handler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // TLS for the connections accepted from now on (nullptr: plain HTTP).
  void SetTLS(std::shared_ptr<boost::asio::ssl::context> tls);
  // Binds and listens (backlog SOMAXCONN, never sharing the port); answers the port bound.
  base::Result<int> Listen(const std::string& host, int port);
  // Serves on the server's threads until Stop.
  void Start();
  // Stops accepting, closes idle connections, gives requests the grace, closes the rest, and joins.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A TLS server context from PEM files: TLS 1.2 and 1.3, groups X25519 then P-256, session resumption.
base::Result<std::shared_ptr<boost::asio::ssl::context>> ServerTLS(const std::string& cert_file,
                                                                   const std::string& key_file);

}  // namespace tw::portal
