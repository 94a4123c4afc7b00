#include "base/line_reader.h"

#include <algorithm>
#include <cstring>

namespace tw::base {

namespace {
// A Reader that keeps answering with no data and no error would spin forever; give up like bufio does.
constexpr int kMaxEmptyReads = 100;
const Kind kErrNoProgress{"multiple Read calls return no data or error"};
}  // namespace

LineReader::LineReader(Reader& r, size_t initial, size_t max)
    : r_(r), max_(std::max<size_t>(max, 1)), buf_(std::clamp<size_t>(initial, 1, max_)) {}

std::string LineReader::TakeLine(size_t len, size_t skip) {
  size_t n = len;
  if (n > 0 && buf_[start_ + n - 1] == '\r') --n;
  std::string line(buf_.data() + start_, n);
  start_ += len + skip;
  scanned_ = 0;
  if (start_ == end_) start_ = end_ = 0;
  return line;
}

Result<std::string> LineReader::ReadLine() {
  for (;;) {
    if (end_ > start_ + scanned_) {
      const char* from = buf_.data() + start_ + scanned_;
      if (const void* lf = std::memchr(from, '\n', end_ - start_ - scanned_)) {
        size_t len = static_cast<size_t>(static_cast<const char*>(lf) - (buf_.data() + start_));
        return TakeLine(len, 1);
      }
      scanned_ = end_ - start_;
    }
    if (err_) return err_;
    if (eof_) {
      if (end_ > start_) return TakeLine(end_ - start_, 0);
      return Error(kErrEOF);
    }
    Fill();
  }
}

void LineReader::Fill() {
  // Move the unfinished line to the front when the space behind it runs out or half the buffer is spent.
  if (start_ > 0 && (end_ == buf_.size() || start_ > buf_.size() / 2)) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  if (end_ == buf_.size()) {
    if (buf_.size() >= max_) {
      // The buffer holds max_ bytes of one line. It is still a valid last line if the input ends right here,
      // so look at one more byte before giving up.
      char extra;
      Result<size_t> n = r_.Read(&extra, 1);
      if (!n.ok() && Is(n.error(), kErrEOF)) {
        eof_ = true;
      } else if (!n.ok()) {
        err_ = n.error();
      } else if (*n > 0) {
        err_ = Error(kErrLineTooLong);
      }
      if (err_) start_ = end_ = scanned_ = 0;
      return;
    }
    buf_.resize(std::min(buf_.size() * 2, max_));
  }
  for (int empty = 0; empty < kMaxEmptyReads; ++empty) {
    Result<size_t> n = r_.Read(buf_.data() + end_, buf_.size() - end_);
    if (!n.ok()) {
      if (Is(n.error(), kErrEOF)) {
        eof_ = true;
      } else {
        err_ = n.error();
        start_ = end_ = scanned_ = 0;
      }
      return;
    }
    if (*n > 0) {
      end_ += std::min(*n, buf_.size() - end_);
      return;
    }
  }
  err_ = Error(kErrNoProgress);
  start_ = end_ = scanned_ = 0;
}

}  // namespace tw::base
