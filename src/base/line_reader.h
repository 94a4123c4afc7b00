// Line framing of a session's input: LF-terminated lines read through one buffer that grows on demand.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/io.h"

namespace tw::base {

// A line (with its LF) did not fit in the reader's largest buffer.
inline constexpr Kind kErrLineTooLong{"bufio.Scanner: token too long"};

// Reads LF-terminated lines from a Reader.
//
// The buffer starts at `initial` bytes and doubles as needed up to `max` bytes; it grows only while one
// unfinished line fills it. A line whose bytes plus its LF do not fit in `max` fails the reader with
// kErrLineTooLong. One CR directly before the LF is dropped. A last line without LF is delivered at end of
// input (it may then be up to `max` bytes long; a single CR ending it is dropped too). A clean end with
// nothing buffered gives kErrEOF, and so does every later call. A read error is returned as is, the bytes of
// an unfinished line are discarded, and the reader stays failed with that error.
//
// Reads from the Reader are done in chunks into the free part of the buffer, so bytes after the current line
// may be buffered; every read of a stream must therefore go through the one LineReader. Not thread-safe:
// one task reads at a time, and handing the reader to another task must go through a synchronising queue.
class LineReader {
 public:
  explicit LineReader(Reader& r, size_t initial = 4096, size_t max = 65537);
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  Result<std::string> ReadLine();
  // Allows longer lines from now on (never shorter ones): max bytes, the LF included.
  void RaiseMax(size_t max) { max_ = std::max(max_, max); }
  // The current buffer size; for tests of growth.
  size_t BufferCapacity() const { return buf_.size(); }

 private:
  // Reads more bytes after end_, making room first (compacting or growing). Sets eof_ or err_ on failure.
  void Fill();
  std::string TakeLine(size_t len, size_t skip);

  Reader& r_;
  size_t max_;
  std::vector<char> buf_;
  size_t start_ = 0;    // first byte of the current line
  size_t end_ = 0;      // end of buffered data
  size_t scanned_ = 0;  // bytes from start_ already known to hold no LF
  bool eof_ = false;    // the Reader reported a clean end
  Error err_;           // the reader's terminal failure
};

}  // namespace tw::base
