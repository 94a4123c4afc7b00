#include "base/line_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tw::base {
namespace {

// Hands out `data` in reads of at most `chunk` bytes, then ends with `end` (kErrEOF unless told otherwise).
class ChunkReader : public Reader {
 public:
  ChunkReader(std::string data, size_t chunk, Error end = Error(kErrEOF))
      : data_(std::move(data)), chunk_(chunk), end_(std::move(end)) {}
  Result<size_t> Read(char* buf, size_t cap) override {
    ++reads;
    if (pos_ == data_.size()) return end_;
    size_t n = std::min({cap, chunk_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buf);
    pos_ += n;
    return n;
  }
  size_t consumed() const { return pos_; }
  int reads = 0;

 private:
  std::string data_;
  size_t chunk_;
  size_t pos_ = 0;
  Error end_;
};

// Reads lines until an error; returns the lines and the error's text.
std::pair<std::vector<std::string>, std::string> ReadAll(LineReader& lr) {
  std::vector<std::string> lines;
  for (int i = 0; i < 1000; ++i) {
    Result<std::string> r = lr.ReadLine();
    if (!r.ok()) return {lines, r.error().message()};
    lines.push_back(*r);
  }
  return {lines, "too many lines"};
}

struct FramingCase {
  const char* name;
  std::string input;
  std::vector<std::string> lines;
  std::string end;
};

TEST(LineReader, Framing) {
  const std::string k64(65536, 'a');
  const std::string k64p1(65537, 'b');
  const std::vector<FramingCase> cases = {
      {"lf", "one\ntwo\n", {"one", "two"}, "EOF"},
      {"crlf", "one\r\ntwo\r\n", {"one", "two"}, "EOF"},
      {"only one cr dropped", "one\r\r\n", {"one\r"}, "EOF"},
      {"lone cr kept", "a\rb\n\rc\n", {"a\rb", "\rc"}, "EOF"},
      {"last line without lf", "one\ntwo", {"one", "two"}, "EOF"},
      {"last line cr dropped", "one\r", {"one"}, "EOF"},
      {"empty lines", "\n\r\n\nx\n", {"", "", "", "x"}, "EOF"},
      {"empty input", "", {}, "EOF"},
      {"max line with lf", k64 + "\nnext\n", {k64, "next"}, "EOF"},
      {"max line with crlf fails", k64 + "\r\n", {}, "bufio.Scanner: token too long"},
      {"over max with lf fails", "first\n" + k64p1 + "\nnext\n", {"first"}, "bufio.Scanner: token too long"},
      {"over max last line at eof", "first\n" + k64p1, {"first", k64p1}, "EOF"},
      {"over max plus one at eof fails", k64p1 + "c", {}, "bufio.Scanner: token too long"},
  };
  for (size_t chunk : {size_t{1}, size_t{7}, size_t{4096}, size_t{1} << 20}) {
    for (const auto& c : cases) {
      if (chunk == 1 && c.input.size() > 1000) continue;  // byte-by-byte reads of 64 KiB lines add nothing
      SCOPED_TRACE(std::string(c.name) + " chunk " + std::to_string(chunk));
      ChunkReader r(c.input, chunk);
      LineReader lr(r);
      auto [lines, end] = ReadAll(lr);
      EXPECT_EQ(lines, c.lines);
      EXPECT_EQ(end, c.end);
      // The failure sticks.
      Result<std::string> again = lr.ReadLine();
      ASSERT_FALSE(again.ok());
      EXPECT_EQ(again.error().message(), c.end);
    }
  }
}

TEST(LineReader, TooLongAndEofAreKinds) {
  ChunkReader r(std::string(70000, 'x') + "\n", 1 << 20);
  LineReader lr(r);
  EXPECT_TRUE(Is(lr.ReadLine().error(), kErrLineTooLong));
  ChunkReader empty("", 16);
  LineReader le(empty);
  EXPECT_TRUE(Is(le.ReadLine().error(), kErrEOF));
}

TEST(LineReader, BufferGrowsByDoublingOnlyAsFarAsNeeded) {
  struct Case {
    size_t line;  // bytes before the LF
    size_t capacity;
  };
  const std::vector<Case> cases = {
      {10, 4096},    {4095, 4096},   {4096, 8192},   {8191, 8192},
      {8192, 16384}, {40000, 65536}, {65535, 65536}, {65536, 65537},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Many short lines first: they must not make the buffer grow.
    std::string input;
    for (int i = 0; i < 2000; ++i) input += "short line " + std::to_string(i) + "\n";
    input += std::string(c.line, 'y') + "\n";
    ChunkReader r(input, 1000);
    LineReader lr(r);
    for (int i = 0; i < 2000; ++i) ASSERT_TRUE(lr.ReadLine().ok());
    EXPECT_EQ(lr.BufferCapacity(), 4096u);
    Result<std::string> long_line = lr.ReadLine();
    ASSERT_TRUE(long_line.ok());
    EXPECT_EQ(long_line->size(), c.line);
    EXPECT_EQ(lr.BufferCapacity(), c.capacity);
  }
}

TEST(LineReader, ReadsInChunksAndNotFarAhead) {
  std::string input;
  for (int i = 0; i < 100; ++i) input += std::string(99, 'z') + "\n";  // 100 lines of 100 bytes
  ChunkReader r(input, 512);
  LineReader lr(r);
  ASSERT_TRUE(lr.ReadLine().ok());
  EXPECT_EQ(r.reads, 1);
  EXPECT_EQ(r.consumed(), 512u);
  for (int i = 1; i < 100; ++i) ASSERT_TRUE(lr.ReadLine().ok());
  EXPECT_LE(r.reads, 21);  // 10,000 bytes in 512-byte reads
  EXPECT_TRUE(Is(lr.ReadLine().error(), kErrEOF));
}

TEST(LineReader, ReadErrorsPassThroughAndStick) {
  const Kind kBroken{"read: connection reset by peer"};
  // Complete lines before the failure are still delivered; the unfinished one is not.
  ChunkReader r("a\nb\npartial", 3, Error(kBroken));
  LineReader lr(r);
  auto [lines, end] = ReadAll(lr);
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(end, "read: connection reset by peer");
  EXPECT_TRUE(Is(lr.ReadLine().error(), kBroken));
  // The reader is not asked again once failed.
  const int reads = r.reads;
  (void)lr.ReadLine();
  EXPECT_EQ(r.reads, reads);

  // A failure where the buffer is full of one maximal line is that failure, not "too long".
  ChunkReader full(std::string(65537, 'q'), 1 << 20, Error(kBroken));
  LineReader lf(full);
  EXPECT_TRUE(Is(lf.ReadLine().error(), kBroken));
}

TEST(LineReader, SmallLimits) {
  ChunkReader r("abc\nabcd\nab\n", 2);
  LineReader lr(r, 2, 5);  // a line of 4 bytes plus LF fits exactly
  auto [lines, end] = ReadAll(lr);
  EXPECT_EQ(lines, (std::vector<std::string>{"abc", "abcd", "ab"}));
  EXPECT_EQ(end, "EOF");
  ChunkReader r2("abcde\n", 2);
  LineReader lr2(r2, 2, 5);
  EXPECT_TRUE(Is(lr2.ReadLine().error(), kErrLineTooLong));
}

}  // namespace
}  // namespace tw::base
