/*
 * Serves HTTP/1.1, over TLS when a context is set, with coroutines on one io_context per worker
 * thread. The accept loop runs on worker 0 and deals sockets out in turn; a connection then stays
 * on its worker, while the handler runs on a separate pool so that slow work does not stall other
 * sockets. An answer that asks to wait is parked on a timer, holding no thread, and its resume
 * function then runs on the pool. Listen comes before Start; Stop ends accepting, allows a grace,
 * then joins the threads.
 */
#include "portal/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/sync.h"
#include "portal/tls_stream.h"

namespace tw::portal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using asio::awaitable;
using asio::ip::tcp;
using std::chrono::milliseconds;

namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts matter: tolower is undefined for a negative char, which a header byte above 127
    // can be.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A broken escape is kept as it stands: "%41" becomes "A", but "%4" and "%zz" pass through
// unchanged. The path is decoded with plus_is_space false, so "+" survives there and becomes a
// space in parameters.
std::string decode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_is_space && s[i] == '+' ? ' ' : s[i]);
  }
  return out;
}

void parseParams(std::string_view text, std::map<std::string, std::string>* out) {
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string key = decode(pair.substr(0, eq), true);
    std::string value = eq == std::string_view::npos ? "" : decode(pair.substr(eq + 1), true);
    // emplace keeps the first value of a repeated key: "a=1&a=2" gives 1. serve parses the query
    // before a form body, so the query's value wins. A key without "=" gets an empty value.
    out->emplace(std::move(key), std::move(value));
  }
}

int coresAvailable() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask counts the processors this process may run on, which can be fewer than the
  // machine has. The fallback may report 0, hence the floor of 1.
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// The rightmost address in X-Forwarded-For: the one the trusted proxy itself saw.
std::string forwardedClient(std::string_view header) {
  size_t comma = header.rfind(',');
  std::string_view last = comma == std::string_view::npos ? header : header.substr(comma + 1);
  while (!last.empty() && (last.front() == ' ' || last.front() == '\t')) last.remove_prefix(1);
  while (!last.empty() && (last.back() == ' ' || last.back() == '\t')) last.remove_suffix(1);
  std::string s(last);
  unsigned char buf[16];
  // Text that is not a bare address, such as one with a port, gives an empty string, and serve
  // then keeps the socket's address.
  if (inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1) return s;
  return "";
}

HttpAnswer plain(int status, std::string body) { return HttpAnswer::Text(status, std::move(body)); }

}  // namespace

// The first match wins. A missing header and an empty one both give an empty string; HasHeader
// tells them apart.
std::string HttpRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return "";
}

bool HttpRequest::HasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); });
}

std::optional<AddressRange> AddressRange::Parse(std::string_view cidr) {
  AddressRange r;
  size_t slash = cidr.find('/');
  std::string addr(cidr.substr(0, slash));
  if (inet_pton(AF_INET, addr.c_str(), r.bytes_) == 1) {
    r.family_ = AF_INET;
    r.bits_ = 32;
  } else if (inet_pton(AF_INET6, addr.c_str(), r.bytes_) == 1) {
    r.family_ = AF_INET6;
    r.bits_ = 128;
  } else {
    return std::nullopt;
  }
  if (slash != std::string_view::npos) {
    std::string_view n = cidr.substr(slash + 1);
    // At most three digits are let through, so stoi can neither throw nor overflow.
    if (n.empty() || n.size() > 3 || n.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    int bits = std::stoi(std::string(n));
    if (bits > r.bits_) return std::nullopt;
    r.bits_ = bits;
  }
  return r;
}

bool AddressRange::Contains(std::string_view address) const {
  std::string s(address);
  unsigned char a[16] = {};
  int family = 0;
  if (inet_pton(AF_INET, s.c_str(), a) == 1) {
    family = AF_INET;
  } else if (inet_pton(AF_INET6, s.c_str(), a) == 1) {
    family = AF_INET6;
    // An IPv4 client of a dual-stack socket reads as ::ffff:a.b.c.d.
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    // Unwrapped for an IPv4 range alone; an IPv6 range is compared with the mapped form as it is.
    if (family_ == AF_INET && std::memcmp(a, kMapped, 12) == 0) {
      std::memmove(a, a + 12, 4);
      family = AF_INET;
    }
  }
  if (family == 0 || family != family_) return false;
  int full = bits_ / 8, rest = bits_ % 8;
  if (std::memcmp(a, bytes_, static_cast<size_t>(full)) != 0) return false;
  // This return also keeps the index in bounds: for a /128, full is 16, one past the end of both
  // arrays.
  if (rest == 0) return true;
  unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
  return (a[full] & mask) == (bytes_[full] & mask);
}

base::Result<std::shared_ptr<ssl::context>> ServerTLS(const std::string& cert_file, const std::string& key_file) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* c = ctx->native_handle();
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION);
  // Pinned whatever the machine's OpenSSL configuration says: X25519 costs a fraction of P-384's handshake.
  if (SSL_CTX_set1_groups_list(c, "X25519:P-256") != 1) return base::Error("cannot set the TLS groups");
  SSL_CTX_set_options(c, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // Resumption: a session cache for TLS 1.2 and tickets (on by default) for both.
  static const unsigned char kSessionContext[] = "tidewell-portal";
  SSL_CTX_set_session_id_context(c, kSessionContext, sizeof(kSessionContext) - 1);
  SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_SERVER);
  SSL_CTX_sess_set_cache_size(c, 20000);
  // An idle connection keeps no read or write buffer.
  SSL_CTX_set_mode(c, SSL_MODE_RELEASE_BUFFERS);
  // The last check catches a key that does not belong to the certificate here, at load, instead of
  // at each client's handshake.
  if (SSL_CTX_use_certificate_chain_file(c, cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(c, key_file.c_str(), SSL_FILETYPE_PEM) != 1 || SSL_CTX_check_private_key(c) != 1) {
    return base::Error("cannot load the TLS certificate and key");
  }
  return ctx;
}

struct HttpServer::Impl {
  // One thread with its own io_context; the connections accepted onto it never leave it, so none of their
  // state needs a lock. (Measured against one io_context run by all the threads, with a strand per
  // connection: the same load at about 60 % of the CPU, and no collapse when other processes take the cores;
  // see docs/architecture.md.)
  struct Worker {
    asio::io_context io{1};
    // The pointers refer to sockets inside the connections' streams, so awaitRequest must take its
    // entry out before the stream goes.
    std::list<tcp::socket*> idle;  // connections waiting for a request; this thread only
    std::thread thread;
  };

  HttpLimits limits;
  std::optional<AddressRange> trusted;
  Handler handler;
  std::vector<std::unique_ptr<Worker>> workers;
  std::unique_ptr<asio::thread_pool> pool;
  std::optional<tcp::acceptor> acceptor;
  // Needs no lock: only the accept loop touches it.
  size_t next = 0;

  // Guards the pointer, not the context: SetTLS may replace it while the accept loop copies it.
  base::Mutex tls_mu;
  std::shared_ptr<ssl::context> tls GUARDED_BY(tls_mu);

  std::atomic<bool> stopping{false};
  std::atomic<bool> closing{false};  // the grace is over
  base::Mutex count_mu;
  std::unordered_map<std::string, size_t> per_address GUARDED_BY(count_mu);
  std::unordered_map<std::string, size_t> per_waiter GUARDED_BY(count_mu);
  size_t connections GUARDED_BY(count_mu) = 0;

  Impl(HttpLimits l, std::optional<AddressRange> t, Handler h)
      : limits(l), trusted(std::move(t)), handler(std::move(h)) {
    // Without a configured count, there is one worker per available processor and a pool of the
    // same size. The acceptor belongs to worker 0; no worker thread runs before Start.
    int n = limits.threads > 0 ? limits.threads : coresAvailable();
    for (int i = 0; i < n; ++i) workers.push_back(std::make_unique<Worker>());
    pool = std::make_unique<asio::thread_pool>(static_cast<size_t>(n));
    acceptor.emplace(workers[0]->io);
  }

  // The connections' coroutines, destroyed with their contexts, still count themselves out.
  ~Impl() {
    // The order matters. Pool jobs post their answers to the workers' contexts, so the pool ends
    // first, and the acceptor goes before the context it is built on. The workers are cleared
    // here, not left to member destruction, because the coroutines destroyed with them call
    // release, which needs count_mu and the maps; those are declared later and would be gone
    // already.
    if (pool) {
      pool->stop();
      pool->join();
    }
    acceptor.reset();
    workers.clear();
  }

  // A true result must be matched by one release with the same arguments; connection does this
  // through its Release object.
  bool admit(const std::string& address, bool from_proxy) {
    base::MutexLock lock(count_mu);
    if (connections >= limits.connections) return false;
    // Behind a trusted proxy every client shares its address; the proxy's own connections count only in all.
    if (!from_proxy) {
      size_t& mine = per_address[address];
      if (mine >= limits.connections_per_address) {
        // The lookup above creates an entry of zero; it is removed again when the limit itself is
        // zero.
        if (mine == 0) per_address.erase(address);
        return false;
      }
      ++mine;
    }
    ++connections;
    return true;
  }

  void release(const std::string& address, bool from_proxy) {
    base::MutexLock lock(count_mu);
    --connections;
    if (from_proxy) return;
    auto it = per_address.find(address);
    // Entries leave at zero, so the map holds addresses with open connections and does not grow
    // with each one ever seen.
    if (it != per_address.end() && --it->second == 0) per_address.erase(it);
  }

  // An empty waiter is not limited. After true, the caller must call dropWait with the same name
  // once the wait is over.
  bool takeWait(const std::string& waiter) {
    base::MutexLock lock(count_mu);
    if (!waiter.empty()) {
      size_t& n = per_waiter[waiter];
      if (n >= limits.waits_per_credential) return false;
      ++n;
    }
    return true;
  }

  void dropWait(const std::string& waiter) {
    base::MutexLock lock(count_mu);
    if (waiter.empty()) return;
    auto it = per_waiter.find(waiter);
    if (it != per_waiter.end() && --it->second == 0) per_waiter.erase(it);
  }

  awaitable<void> acceptLoop() {
    for (;;) {
      // The worker is chosen before the accept so that the socket is created on that worker's
      // context. With three workers the turns go 0, 1, 2, 0; a failed accept uses up its turn.
      Worker& w = *workers[next++ % workers.size()];
      auto [ec, socket] = co_await acceptor->async_accept(w.io, asio::as_tuple(asio::use_awaitable));
      if (stopping.load()) co_return;
      if (ec) {
        // Out of descriptors or memory for a moment: the backlog holds the clients while this passes.
        if (ec == asio::error::operation_aborted) co_return;
        asio::steady_timer pause(acceptor->get_executor(), milliseconds(50));
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      boost::system::error_code ignored;
      auto remote = socket.remote_endpoint(ignored);
      // The client has already gone. It has not been admitted yet, so there is nothing to release.
      if (ignored) continue;
      std::string address = remote.address().to_string();
      bool from_proxy = trusted && trusted->Contains(address);
      if (!admit(address, from_proxy)) {
        socket.close(ignored);  // at once: established clients keep their service
        continue;
      }
      socket.set_option(tcp::no_delay(true), ignored);
      // The connection gets its own reference, so a later SetTLS does not disturb a handshake or
      // session already running on the old context.
      std::shared_ptr<ssl::context> ctx;
      {
        base::MutexLock lock(tls_mu);
        ctx = tls;
      }
      // From here the socket belongs to w's thread. Socket, context and address are passed by
      // value because the coroutine outlives this turn of the loop.
      asio::co_spawn(w.io, connection(w, std::move(socket), std::move(ctx), address, from_proxy), asio::detached);
    }
  }

  awaitable<void> connection(Worker& w, tcp::socket socket, std::shared_ptr<ssl::context> ctx, std::string address,
                             bool from_proxy) {
    // Counts the connection out on a return, on an exception and when the suspended coroutine is
    // destroyed. It is declared before the stream, so the socket closes first and the count drops
    // after.
    struct Release {
      Impl* impl;
      std::string address;
      bool from_proxy;
      ~Release() { impl->release(address, from_proxy); }
    } release{this, address, from_proxy};
    try {
      if (ctx) {
        TlsStream stream(std::move(socket), ctx->native_handle());
        stream.expires_after(milliseconds(limits.handshake_ms));
        auto [ec] = co_await stream.async_handshake(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        co_await serve(w, stream, address, from_proxy);
      } else {
        beast::tcp_stream stream(std::move(socket));
        co_await serve(w, stream, address, from_proxy);
      }
    } catch (const std::exception&) {
      // A connection's failure is its own; the socket closes with the stream.
    }
  }

  // Waits for the first byte of a request after the first, as an idle connection that Stop may close. The
  // first request's head is timed from the connection's start.
  template <class Stream>
  awaitable<bool> awaitRequest(Worker& w, Stream& stream, beast::flat_buffer& buffer, bool first) {
    // Bytes left in the buffer are the start of a request the client sent without waiting for the
    // last answer; waiting for more could stall it until the idle limit.
    if (first || buffer.size() > 0) co_return true;
    auto& tcp = beast::get_lowest_layer(stream);
    if (stopping.load()) co_return false;
    // Gives back the memory of the last request before what may be a long idle time.
    buffer.shrink_to_fit();
    tcp.expires_after(milliseconds(limits.idle_ms));
    auto where = w.idle.insert(w.idle.end(), &tcp.socket());
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(1024), asio::as_tuple(asio::use_awaitable));
    // Taken out before the result is looked at, so that a read that failed, timed out or was
    // cancelled by Stop leaves no stale pointer behind.
    w.idle.erase(where);
    if (ec) co_return false;
    buffer.commit(n);
    co_return true;
  }

  template <class Stream>
  awaitable<void> serve(Worker& w, Stream& stream, const std::string& address, bool from_proxy) {
    auto& tcp = beast::get_lowest_layer(stream);
    // The buffer's upper limit: a full head, a full body and 4096 bytes to spare. It lives across
    // requests because a read may already contain part of the next one.
    beast::flat_buffer buffer(limits.header_bytes + limits.read_body_bytes + 4096);
    for (bool first = true;; first = false) {
      if (!co_await awaitRequest(w, stream, buffer, first)) co_return;
      http::request_parser<http::string_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(limits.header_bytes));
      parser.body_limit(limits.read_body_bytes);
      // The whole head within its deadline, however slowly its bytes come.
      tcp.expires_after(milliseconds(limits.head_ms));
      auto [hec, hn] = co_await http::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      // No temporaries with destructors inside a co_await below: GCC 12 may destroy them twice.
      if (hec) {
        // A timeout or a client that hung up gets no answer; a head over the limit gets 431 and
        // other errors 400. The connection then closes, as the start of the next request can no
        // longer be found.
        if (hec == http::error::header_limit ||
            (hec != beast::error::timeout && hec != http::error::end_of_stream && hec != asio::error::eof)) {
          HttpAnswer refused =
              plain(hec == http::error::header_limit ? 431 : 400, hec == http::error::header_limit ? "431\n" : "400\n");
          co_await write(stream, refused, false);
        }
        co_return;
      }
      auto length = parser.content_length();
      if (length && *length > limits.read_body_bytes) {
        HttpAnswer refused = tooLarge(std::string(parser.get().target()));
        co_await write(stream, refused, false);
        co_return;
      }
      tcp.expires_after(milliseconds(limits.body_ms));
      auto [bec, bn] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      if (bec) {
        // A body without a declared length, such as a chunked one, is stopped by the parser's
        // limit while it is read. The rest may still be on its way, so the connection is not
        // reused.
        if (bec == http::error::body_limit) {
          HttpAnswer refused = tooLarge(std::string(parser.get().target()));
          co_await write(stream, refused, false);
        }
        co_return;
      }
      // The handler may be parked longer than any of the read limits, so no deadline runs until
      // write sets its own.
      tcp.expires_never();
      auto& msg = parser.get();
      HttpRequest req;
      req.method = std::string(msg.method_string());
      std::string_view target = msg.target();
      size_t q = target.find('?');
      // Split at "?" first and decoded after, so an escaped question mark stays in the path:
      // "/a%3Fb?c=1" gives the path "/a?b" and the parameter c.
      req.path = decode(target.substr(0, q), false);
      if (q != std::string_view::npos) parseParams(target.substr(q + 1), &req.params);
      for (const auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      req.body = std::move(msg.body());
      // A prefix match, so a charset after the type is accepted.
      if (req.method == "POST" && req.Header("Content-Type").rfind("application/x-www-form-urlencoded", 0) == 0) {
        parseParams(req.body, &req.params);
      }
      req.client = address;
      // The header is believed only on a connection from the trusted proxy; for others the client
      // stays the socket's address.
      if (from_proxy) {
        std::string forwarded = forwardedClient(req.Header("X-Forwarded-For"));
        if (!forwarded.empty()) req.client = forwarded;
      }
      bool keep = msg.keep_alive();
      HttpAnswer answer = co_await answerFor(req);
      if (!co_await write(stream, answer, keep && !stopping.load())) co_return;
      // stopping is read again because Stop may have come during the write; without this the
      // connection would wait for another request.
      if (!keep || stopping.load()) co_return;
    }
  }

  // The target is the raw one, query and escapes included, since a refusal happens before the
  // request is decoded.
  static HttpAnswer tooLarge(const std::string& target) {
    if (target.rfind("/api/", 0) == 0) {
      HttpAnswer a;
      a.status = 413;
      a.body = R"({"error":"body_too_large"})";
      a.content_type = "application/json";
      a.headers.emplace_back("Cache-Control", "no-store");
      return a;
    }
    return plain(413, "413\n");
  }

  // Runs job on the store pool and resumes the caller on its own thread with the answer.
  auto onPool(const std::function<HttpAnswer()>& job) {
    // The coroutine's completion handler travels with the job to the pool, then is posted to its
    // associated executor, the worker's context. The connection's state is thus touched only by
    // its own thread, with no lock.
    return asio::async_initiate<decltype(asio::use_awaitable), void(HttpAnswer)>(
        [this](auto handler, std::function<HttpAnswer()> job) {
          asio::post(*pool, [handler = std::move(handler), job = std::move(job)]() mutable {
            HttpAnswer a;
            // An exception becomes a 500 answer, so the waiting coroutine is still resumed.
            try {
              a = job();
            } catch (const std::exception&) {
              a = plain(500, "500\n");
            }
            auto ex = asio::get_associated_executor(handler);
            asio::post(
                ex, [handler = std::move(handler), a = std::move(a)]() mutable { std::move(handler)(std::move(a)); });
          });
        },
        asio::use_awaitable, job);
  }

  awaitable<HttpAnswer> answerFor(HttpRequest& req) {
    // Capturing req by reference is sound because it lives in serve's frame, which stays suspended
    // until this coroutine ends.
    std::function<HttpAnswer()> first = [this, &req] { return handler(req); };
    HttpAnswer a = co_await onPool(first);
    // Each round parks, then runs resume on the pool; resume may ask to wait again. The
    // per-credential slot is held while parked, not while a job runs, and a request that finds
    // none free gets 429 at once.
    while (a.wait) {
      std::string waiter = a.waiter;
      if (!takeWait(waiter)) {
        HttpAnswer busy;
        busy.status = 429;
        busy.body = R"({"error":"rate_limited","interval":10})";
        busy.content_type = "application/json";
        busy.headers.emplace_back("Cache-Control", "no-store");
        co_return busy;
      }
      co_await park(*a.wait);
      dropWait(waiter);
      // resume is copied into the job because the next line overwrites the answer it came from.
      std::function<HttpAnswer()> next = [resume = a.resume] { return (*resume)(); };
      a = co_await onPool(next);
    }
    co_return a;
  }

  // Suspends until the wait's key moves, its time passes, or the stop (through Waits::Shutdown).
  awaitable<void> park(const Wait& wait) {
    auto ex = co_await asio::this_coro::executor;
    // Shared with the wake callback, which may still be on its way after this coroutine has gone
    // on; cancelling a timer that has already fired does nothing.
    auto timer = std::make_shared<asio::steady_timer>(ex, milliseconds(wait.wait_ms));
    // The wake may come from any thread; the cancel runs on this connection's own thread, after this
    // coroutine has suspended on the timer (the post cannot run before).
    uint64_t id = wait.waits->Await(wait.key, wait.seen, [timer, ex] { asio::post(ex, [timer] { timer->cancel(); }); });
    // Expiry and wake-up end the wait alike, so the error code is ignored; the resumed job finds
    // out for itself what has changed.
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    wait.waits->Cancel(id);
  }

  template <class Stream>
  awaitable<bool> write(Stream& stream, const HttpAnswer& a, bool keep) {
    http::response<http::string_body> res{static_cast<http::status>(a.status), 11};
    // insert keeps repeated names, as several Set-Cookie headers need, while the content type is
    // set once and replaces an earlier one. prepare_payload must come after the body is in place,
    // since it derives Content-Length from it.
    for (const auto& [k, v] : a.headers) res.insert(k, v);
    if (!a.content_type.empty()) res.set(http::field::content_type, a.content_type);
    res.body() = a.body;
    res.keep_alive(keep);
    res.prepare_payload();
    beast::get_lowest_layer(stream).expires_after(milliseconds(limits.write_ms));
    auto [ec, n] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }

  // Posted to each worker because its idle list belongs to its thread. With false, the cancelled
  // reads fail and those connections end, while requests in progress go on; with true, the loops
  // stop and run returns.
  void closeIdle(bool everything) {
    for (auto& w : workers) {
      asio::post(w->io, [this, worker = w.get(), everything] {
        if (everything) {
          closing.store(true);
          worker->io.stop();
          return;
        }
        boost::system::error_code ignored;
        for (tcp::socket* s : worker->idle) s->cancel(ignored);
      });
    }
  }
};

HttpServer::HttpServer(HttpLimits limits, std::optional<AddressRange> trusted_proxy, Handler handler)
    : impl_(std::make_unique<Impl>(limits, std::move(trusted_proxy), std::move(handler))) {}

// Harmless after an explicit Stop: the second call finds stopping set and no thread left to join.
HttpServer::~HttpServer() { Stop(); }

// Takes effect for connections accepted from now on. An empty pointer makes them plain TCP.
void HttpServer::SetTLS(std::shared_ptr<ssl::context> tls) {
  base::MutexLock lock(impl_->tls_mu);
  impl_->tls = std::move(tls);
}

// The host must be a literal address; a name such as "localhost" is refused. Port 0 lets the
// system choose, and the result is the port really bound. Each step runs only if the one before
// succeeded, so ec holds the first failure.
base::Result<int> HttpServer::Listen(const std::string& host, int port) {
  boost::system::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (ec) return base::Error("not an address: " + host);
  tcp::endpoint at(address, static_cast<unsigned short>(port));
  tcp::acceptor& a = *impl_->acceptor;
  a.open(at.protocol(), ec);
  // SO_REUSEADDR only (never SO_REUSEPORT): a restart may bind over TIME_WAIT, a second portal may not.
  if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) a.bind(at, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::string why = ec.message();
    if (ec == asio::error::address_in_use) why = "address already in use";
    return base::Error(why);
  }
  return static_cast<int>(a.local_endpoint().port());
}

void HttpServer::Start() {
  Impl& i = *impl_;
  asio::co_spawn(i.workers[0]->io, i.acceptLoop(), asio::detached);
  for (auto& w : i.workers) {
    // The context's reactor (its epoll, timer and wake-up descriptors) is made on first use: made now, the
    // process's descriptors are the same before and after any number of connections.
    auto warm = std::make_shared<asio::steady_timer>(w->io, milliseconds(0));
    // The handler holds the timer's pointer, keeping it alive until it fires.
    warm->async_wait([warm](const boost::system::error_code&) {});
    w->thread = std::thread([worker = w.get()] {
      // Without the guard, run would return as soon as a worker had no connection, and sockets
      // dealt to it later would not be served.
      auto guard = asio::make_work_guard(worker->io);
      worker->io.run();
    });
  }
}

void HttpServer::Stop() {
  Impl& i = *impl_;
  if (i.stopping.exchange(true)) {
    for (auto& w : i.workers) {
      if (w->thread.joinable()) w->thread.join();
    }
    return;
  }
  // Closed on worker 0's thread, which is the one running the accept loop, as the acceptor is not
  // for use by two threads at once.
  asio::post(i.workers[0]->io, [&i] {
    boost::system::error_code ignored;
    i.acceptor->close(ignored);
  });
  i.closeIdle(false);
  // Requests in progress (parked ones end at once through Waits::Shutdown) get the grace to finish.
  auto until = std::chrono::steady_clock::now() + milliseconds(i.limits.grace_ms);
  // Looks every 20 ms and leaves early once the last connection has counted itself out, so an idle
  // server stops without using the whole grace.
  while (std::chrono::steady_clock::now() < until) {
    {
      base::MutexLock lock(i.count_mu);
      if (i.connections == 0) break;
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
  i.closeIdle(true);
  for (auto& w : i.workers) {
    if (w->thread.joinable()) w->thread.join();
  }
  // Queued jobs are dropped and running ones waited for. One that finishes now posts its answer to
  // a stopped context, which still exists until Impl is destroyed.
  i.pool->stop();
  i.pool->join();
  // What is left suspended is destroyed with the contexts, closing its sockets.
}

}  // namespace tw::portal
