#include "portal/tls_stream.h"

#include <boost/asio/ssl/error.hpp>

namespace tw::portal {

namespace asio = boost::asio;

TlsStream::TlsStream(asio::ip::tcp::socket socket, SSL_CTX* ctx)
    : socket_(std::move(socket)), timer_(socket_.get_executor()), deadline_(std::make_shared<Deadline>()) {
  deadline_->stream = this;
  ssl_ = SSL_new(ctx);
  if (!ssl_) throw std::bad_alloc();
  error_code ignored;
  socket_.native_non_blocking(true, ignored);
  // The socket BIO does not close the descriptor: the socket does, after SSL_free.
  SSL_set_fd(ssl_, socket_.native_handle());
  SSL_set_accept_state(ssl_);
  SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
  // A record's header and body in one read from the socket, not two (the buffer is still released once
  // everything read has been taken).
  SSL_set_read_ahead(ssl_, 1);
}

TlsStream::~TlsStream() {
  deadline_->stream = nullptr;
  SSL_free(ssl_);
}

void TlsStream::expires_after(std::chrono::steady_clock::duration d) {
  expired_ = false;
  deadline_->armed = ++armed_;
  timer_.expires_after(d);
  timer_.async_wait([deadline = deadline_, armed = armed_](const error_code& ec) {
    // Cancelled, or overtaken by a later deadline, or the stream is gone.
    if (ec || !deadline->stream || deadline->armed != armed) return;
    deadline->stream->expired_ = true;
    error_code ignored;
    deadline->stream->socket_.cancel(ignored);
  });
}

void TlsStream::expires_never() {
  expired_ = false;
  deadline_->armed = ++armed_;
  timer_.cancel();
}

TlsStream::error_code TlsStream::waitError(const error_code& ec) const {
  if (expired_) return boost::beast::error::timeout;
  return ec;
}

TlsStream::Outcome TlsStream::failure(int err, int saved) {
  switch (err) {
    case SSL_ERROR_WANT_READ:
      return {Outcome::kRead, 0, {}};
    case SSL_ERROR_WANT_WRITE:
      return {Outcome::kWrite, 0, {}};
    case SSL_ERROR_ZERO_RETURN:
      return {Outcome::kFailed, 0, asio::error::eof};
    default:
      break;
  }
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  // A peer that closes without close_notify has ended the stream like any other: the server reads whole
  // requests and answers with their length, so nothing truncated can pass as complete.
  if (e == 0 || ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
    if (err == SSL_ERROR_SYSCALL && saved != 0) {
      return {Outcome::kFailed, 0, error_code(saved, asio::error::get_system_category())};
    }
    return {Outcome::kFailed, 0, asio::error::eof};
  }
  return {Outcome::kFailed, 0, error_code(static_cast<int>(e), asio::error::get_ssl_category())};
}

}  // namespace tw::portal
