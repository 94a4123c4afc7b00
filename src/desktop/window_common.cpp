/*
 * Supplies the common groundwork for capturing one window: size limits, random tokens and identity
 * values, the worker's command line, and its paced frame loop. FormatWorkerArgs produces the
 * arguments that platformWorker later has ParseWorkerArgs validate before it hands them to the
 * capture callback. RunFrameLoop then alternates between a FrameSource and FrameClock until
 * something fails.
 */
#include "desktop/window_common.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/crypto.h"
#include "base/io.h"

namespace tw::desktop {

namespace {

std::string Hex(uint64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

// Decimal, or hexadecimal with a "0x" prefix.
std::optional<uint64_t> ParseUnsigned(std::string_view s) {
  // "0x1f" gives 31. A bare "0x" stays decimal and fails below, because parsing stops at the x.
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    base = 16;
  }
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  // The whole text must be consumed, so "12a" is refused, as is a value that overflows 64 bits.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<int64_t> ParseInt(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

base::Error WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // A pipe may accept only part of a frame, so the loop goes on with the remainder; a signal
    // before any byte was written just retries.
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoError("write frame", errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

base::Error ResizeFailed(std::string_view why) {
  return base::Error("Windows window resize failed: " + std::string(why));
}

bool WindowSizeAllowed(int64_t width, int64_t height) {
  // The sides are bounded before they are multiplied, so the product cannot overflow. 4096 x 1024
  // is exactly the limit and passes; 4096 x 1025 does not.
  return width > 1 && height > 1 && width <= kMaxWindowPixels && height <= kMaxWindowPixels &&
         width * height <= kMaxWindowPixels;
}

base::Result<std::string> NewWindowToken() {
  auto raw = base::RandomString(16);
  if (!raw.ok()) return raw.error();
  return base::HexEncode(*raw);
}

base::Result<uint64_t> NewIdentityValue() {
  unsigned char b[8];
  if (base::Error err = base::RandomBytes(b, sizeof b)) return err;
  uint64_t v = 0;
  // Goes from the last byte down, so b[0] ends up lowest: bytes 2, 1, 0, ... give 0x102, which
  // becomes 0x103 once the low bit is set.
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[i];
  return v | 1;
}

void windowTrace(std::string_view stage) {
  const char* v = std::getenv("TIDEWELL_WINDOW_TRACE");
  if (!v || std::string_view(v) != "1") return;
  std::string line = "Tidewell window stage: " + std::string(stage) + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

// The order must match the indices ParseWorkerArgs reads: the name is at 6 and the identity value
// at 7.
std::vector<std::string> FormatWorkerArgs(const WorkerArgs& a) {
  return {
      kWorkerFlag,           Hex(a.handle),  std::to_string(a.pid), std::to_string(a.width), std::to_string(a.height),
      std::to_string(a.fps), a.identityName, Hex(a.identityValue)};
}

base::Result<WorkerArgs> ParseWorkerArgs(const std::vector<std::string>& args) {
  // The count of eight includes the flag itself, so seven values follow it.
  if (args.size() != kWorkerArgCount || args[0] != kWorkerFlag) return base::Error(kErrWorkerArgs);
  auto handle = ParseUnsigned(args[1]);
  auto pid = ParseInt(args[2]);
  auto width = ParseInt(args[3]);
  auto height = ParseInt(args[4]);
  auto fps = ParseInt(args[5]);
  auto value = ParseUnsigned(args[7]);
  const bool parsed = handle && pid && width && height && fps && value;
  // parsed is tested first, which makes the dereferences after it valid. The side limits also come
  // before the area: 8192 x 512 passes, 8192 x 513 is too large.
  if (!parsed || *value == 0 || args[6].size() > kMaxIdentityName || *pid <= 0 || *pid > UINT32_MAX || *width < 2 ||
      *width > kMaxWorkerSide || *height < 2 || *height > kMaxWorkerSide || *width * *height > kMaxWindowPixels ||
      *fps < 1 || *fps > kMaxWorkerFps) {
    return base::Error(kErrWorkerGeometry);
  }
  WorkerArgs a;
  a.handle = *handle;
  a.pid = *pid;
  a.width = static_cast<int>(*width);
  a.height = static_cast<int>(*height);
  a.fps = static_cast<int>(*fps);
  a.identityName = args[6];
  a.identityValue = *value;
  return a;
}

std::optional<int> platformWorker(int argc, char** argv, const std::function<base::Error(const WorkerArgs&)>& capture) {
  if (argc < 2 || std::string_view(argv[1]) != kWorkerFlag) return std::nullopt;
  auto fail = [](std::string_view text, int status) {
    std::string line = std::string(text) + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    return status;
  };
  auto args = ParseWorkerArgs(std::vector<std::string>(argv + 1, argv + argc));
  if (!args.ok()) return fail(args.error().message(), 2);
  if (base::Error err = capture(*args)) return fail(err.message(), 1);
  return 0;
}

// With start 0 and a 40 ms period, a frame of tick 40 that finishes at 130 finds tick 120 waiting:
// it starts at once and tick 80 is dropped. If that one finishes at 150, nothing is waiting and
// the next starts at 160.
base::TimePoint FrameClock::Next(base::TimePoint now) {
  // The latest tick at or before now; if it came after the one the frame belonged to, it has been waiting.
  const auto k = now < start_ ? -1 : (now - start_) / period_;
  // Before start, k is set to -1 explicitly because integer division truncates towards zero; the
  // next tick is then start itself.
  const base::TimePoint latest = start_ + k * period_;
  if (latest > taken_) {
    taken_ = latest;
    return now;
  }
  taken_ = latest + period_;
  return taken_;
}

base::Error RunFrameLoop(FrameSource& source, int fps, int out_fd) {
  // fps must not be 0; ParseWorkerArgs admits 1 to 30.
  const auto period = std::chrono::nanoseconds(std::chrono::seconds(1)) / fps;
  const auto start = base::Clock::now();
  FrameClock clock(period, start);
  // The clock counts start as already taken, so the first frame comes one period later, 40 ms at
  // 25 fps.
  base::TimePoint next = clock.Next(start);
  for (;;) {
    std::this_thread::sleep_until(next);
    if (base::Error err = source.Valid()) return err;
    if (base::Error err = source.Render()) return err;
    if (base::Error err = source.Valid()) return err;
    if (base::Error err = WriteAll(out_fd, source.Pixels())) return err;
    // The time is read after the write, so a slow reader of the pipe costs ticks just as slow
    // rendering does.
    next = clock.Next(base::Clock::now());
  }
}

}  // namespace tw::desktop
