// Anonymous pipes for child processes, with a write end that another thread can close at any moment.
#pragma once

#include <cstddef>
#include <mutex>
#include <string_view>

#include "base/error.h"
#include "base/io.h"

namespace tw::base {

struct PipeEnds {
  UniqueFd read;
  UniqueFd write;
};

// Both ends close-on-exec; hand one to a child through ProcessSpec's kFd.
Result<PipeEnds> MakePipe();

// The parent's write end of a pipe to a child. Thread-safe: Close may come from any thread while a Write is
// blocked on a full pipe; the blocked Write then ends with kErrClosed and the descriptor is closed once no
// Write uses it any more, so a concurrent Write never touches a recycled descriptor number. Writing to a
// child that has gone fails with EPIPE (see IgnoreSigpipe in process.h).
class PipeWriter : public Writer {
 public:
  explicit PipeWriter(UniqueFd fd);
  ~PipeWriter() override;
  PipeWriter(const PipeWriter&) = delete;
  PipeWriter& operator=(const PipeWriter&) = delete;

  // Writes all of data, or fails; kErrClosed after Close.
  Error Write(std::string_view data) override;
  // The child reads end of file once every other copy of the end is closed. Closing twice is no error.
  Error Close();

 private:
  void ReleaseLocked();

  std::mutex mu_;
  UniqueFd fd_;
  UniqueFd wake_;
  int active_ = 0;  // Writes in progress
  bool closed_ = false;
};

}  // namespace tw::base
