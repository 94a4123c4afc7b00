// Byte streams: the Reader/Writer seams that sessions, pipes and connections share, and an owned fd.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.h"

namespace tw::base {

// End of input: a clean end of the stream. Its text is the one viewers see ("EOF").
inline constexpr Kind kErrEOF{"EOF"};
// The stream was closed locally (Close from another thread ends blocked calls with this).
inline constexpr Kind kErrClosed{"use of closed file or connection"};
// A read or write deadline passed.
inline constexpr Kind kErrTimeout{"i/o timeout"};

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads at least one byte, or fails; kErrEOF at a clean end of input. Never returns 0 bytes.
  virtual Result<size_t> Read(char* buf, size_t cap) = 0;
  // Ends a Read blocked in another thread, and every later one, without closing the other direction of
  // the stream (a connection can still be written). False when this reader cannot be interrupted.
  virtual bool Interrupt() { return false; }
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of data, or fails.
  virtual Error Write(std::string_view data) = 0;
};

// Owns one file descriptor; closes it on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.Release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = o.Release();
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

// The text of errno as an Error, prefixed with what was being done ("read: Broken pipe").
Error ErrnoError(std::string_view op, int err);

// A Reader/Writer over a file descriptor it does not own (standard input, a pipe end owned elsewhere).
// Reads wait with poll() so that Interrupt() from another thread ends a blocked Read with kErrClosed.
class FdStream : public Reader, public Writer {
 public:
  explicit FdStream(int fd);
  ~FdStream() override;
  Result<size_t> Read(char* buf, size_t cap) override;
  Error Write(std::string_view data) override;
  // Ends blocked and later reads with kErrClosed; the fd itself stays open.
  bool Interrupt() override;
  int fd() const { return fd_; }

 private:
  int fd_;
  UniqueFd wake_;
};

}  // namespace tw::base
