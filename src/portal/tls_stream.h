// A server TLS stream in which OpenSSL reads and writes the (non-blocking) socket itself, and the stream only
// waits for the socket to become readable or writable when OpenSSL asks. Asio's ssl::stream keeps two
// 17 KiB record buffers of its own and a 17 KiB BIO pair on top of OpenSSL's buffers for every connection,
// idle or not; here an idle connection holds OpenSSL's state and nothing else (its record buffers are
// released while idle, SSL_MODE_RELEASE_BUFFERS).
//
// An AsyncStream for Beast, with the deadlines of beast::tcp_stream: expires_after arms one deadline for
// whatever operations run until the next expires_after or expires_never; an operation in progress when it
// passes, or started after, ends with beast::error::timeout. One operation of each direction at a time, on
// the socket's executor only (like every Asio stream).
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio.hpp>
#include <boost/beast/core/error.hpp>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace tw::portal {

class TlsStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using error_code = boost::system::error_code;

  // The largest write gathered from several buffers into one record (Beast writes a head and a body).
  static constexpr size_t kGather = 16 * 1024;

  TlsStream(boost::asio::ip::tcp::socket socket, SSL_CTX* ctx);
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  executor_type get_executor() { return socket_.get_executor(); }
  boost::asio::ip::tcp::socket& socket() { return socket_; }

  void expires_after(std::chrono::steady_clock::duration d);
  void expires_never();

  template <class Token>
  auto async_handshake(Token&& token) {
    return boost::asio::async_compose<Token, void(error_code)>(HandshakeOp{this, Step{}}, token, socket_);
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    boost::asio::mutable_buffer first;
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      first = *it;
      if (first.size() > 0) break;
    }
    return boost::asio::async_compose<Token, void(error_code, size_t)>(TransferOp{this, Step{}, first, {}, {}}, token,
                                                                       socket_);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    TransferOp op{this, Step{}, {}, {}, {}};
    op.write = true;
    size_t count = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::const_buffer b = *it;
      if (b.size() == 0) continue;
      if (++count == 1) op.out = b;
    }
    // Several pieces go out as one record (one write to the socket), as far as kGather holds.
    if (count > 1) {
      op.gathered.resize(std::min(kGather, boost::asio::buffer_size(buffers)));
      op.gathered.resize(boost::asio::buffer_copy(boost::asio::buffer(op.gathered), buffers));
    }
    return boost::asio::async_compose<Token, void(error_code, size_t)>(std::move(op), token, socket_);
  }

 private:
  // Where one operation stands: whether it has waited yet (an answer before any wait is posted, never
  // given from inside the call that started it).
  struct Step {
    bool waited = false;
  };

  // The outcome of one OpenSSL call: done with n bytes, or wait for readable/writable, or failed.
  struct Outcome {
    enum { kDone, kRead, kWrite, kFailed } what;
    size_t n = 0;
    error_code ec;
  };

  // Calls fn (an OpenSSL call answering int) on a clean error queue and reads its outcome.
  template <class Fn>
  Outcome call(Fn fn) {
    ERR_clear_error();
    errno = 0;
    int r = fn();
    int saved = errno;
    if (r > 0) return {Outcome::kDone, static_cast<size_t>(r), {}};
    return failure(SSL_get_error(ssl_, r), saved);
  }
  Outcome failure(int err, int saved);

  // The timed-out state or the error of a wait, as the operation reports it.
  error_code waitError(const error_code& ec) const;

  template <class Self, class Done>
  void settle(Self& self, Step& step, const Outcome& o, Done done) {
    if (o.what == Outcome::kRead || o.what == Outcome::kWrite) {
      step.waited = true;
      socket_.async_wait(
          o.what == Outcome::kRead ? boost::asio::socket_base::wait_read : boost::asio::socket_base::wait_write,
          std::move(self));
      return;
    }
    if (step.waited) return done(self, o);
    boost::asio::post(socket_.get_executor(), [self = std::move(self), o, done]() mutable { done(self, o); });
  }

  struct HandshakeOp {
    TlsStream* s;
    Step step;
    template <class Self>
    void operator()(Self& self, error_code ec = {}) {
      ec = s->waitError(ec);
      Outcome o = ec ? Outcome{Outcome::kFailed, 0, ec} : s->call([this] { return SSL_do_handshake(s->ssl_); });
      s->settle(self, step, o, [](Self& me, const Outcome& r) { me.complete(r.ec); });
    }
  };

  struct TransferOp {
    TlsStream* s;
    Step step;
    boost::asio::mutable_buffer in;
    boost::asio::const_buffer out;
    std::vector<unsigned char> gathered;  // a write of several pieces, copied
    bool write = false;
    template <class Self>
    void operator()(Self& self, error_code ec = {}) {
      ec = s->waitError(ec);
      Outcome o{Outcome::kDone, 0, {}};
      if (ec) {
        o = Outcome{Outcome::kFailed, 0, ec};
      } else if (write) {
        // Re-read every time: a retried SSL_write must be given the same bytes, wherever they moved to.
        const void* data = gathered.empty() ? out.data() : gathered.data();
        size_t size = gathered.empty() ? out.size() : gathered.size();
        if (size > 0) {
          int n = static_cast<int>(std::min<size_t>(size, INT_MAX));
          o = s->call([&] { return SSL_write(s->ssl_, data, n); });
        }
      } else if (in.size() > 0) {
        int n = static_cast<int>(std::min<size_t>(in.size(), INT_MAX));
        o = s->call([&] { return SSL_read(s->ssl_, in.data(), n); });
      }
      s->settle(self, step, o, [](Self& me, const Outcome& r) { me.complete(r.ec, r.n); });
    }
  };

  // Lives as long as the stream's timer may call back (the stream may be gone by then).
  struct Deadline {
    TlsStream* stream;
    uint64_t armed = 0;  // the expires_after it belongs to
  };

  boost::asio::ip::tcp::socket socket_;
  SSL* ssl_ = nullptr;
  boost::asio::steady_timer timer_;
  std::shared_ptr<Deadline> deadline_;
  uint64_t armed_ = 0;
  bool expired_ = false;
};

}  // namespace tw::portal
