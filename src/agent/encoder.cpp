/*
 * Runs the encoder as a child process and hands its exit status, progress figures and RTP bursts
 * to the session. start spawns the child and a waiter thread that puts the exit status on done_;
 * with diagnostics, a second thread feeds the child's standard error through ProgressTable to the
 * Output, which must outlive that thread. The status can be received once: either the owner takes
 * it from done() and calls markTaken, or wait receives it before joining the threads.
 */
#include "agent/encoder.h"

#include <charconv>

#include "base/line_reader.h"

namespace tw::agent {

using namespace std::chrono_literals;

namespace {

std::string_view trim(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<nlohmann::json> ProgressTable::feed(std::string_view line) {
  auto eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string_view key = line.substr(0, eq);
  if (key == "progress") {
    nlohmann::json snapshot = nlohmann::json::object();
    // latest_ is not cleared between blocks, so a key missing from this block is reported with its
    // last good value.
    for (const auto& [k, v] : latest_) snapshot[k] = v;
    return snapshot;
  }
  if (key == "frame" || key == "dup_frames" || key == "drop_frames" || key == "out_time_us") {
    std::string_view value = trim(line.substr(eq + 1));
    // from_chars accepts a minus but no plus, so "+12" is read as 12 only after this step.
    if (!value.empty() && value.front() == '+') value.remove_prefix(1);
    int64_t v = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
    // Text such as "N/A" or "12x" leaves the earlier number in place.
    if (ec == std::errc() && end == value.data() + value.size() && !value.empty()) latest_[std::string(key)] = v;
  }
  return std::nullopt;
}

// Does not kill: a process still running blocks destruction until it exits.
Encoder::~Encoder() { wait(); }

base::Error Encoder::start(const base::Ctx& ctx, Command cmd, Output& out,
                           std::chrono::steady_clock::duration firstVideo) {
  base::ProcessSpec ps;
  ps.path = cmd.path;
  ps.args = std::move(cmd.args);
  ps.kill_with_parent = true;
  if (cmd.input.valid()) {
    ps.in = base::ProcessSpec::Stdio::kFd;
    ps.in_fd = cmd.input.get();
  }
  if (cmd.diagnostics) {
    ps.err = base::ProcessSpec::Stdio::kPipe;
  } else if (cmd.trace) {
    ps.err = base::ProcessSpec::Stdio::kInherit;
  }
  first_video_ = base::Clock::now() + firstVideo;
  auto proc = base::Process::Spawn(ps);
  // The child holds its own copy of the frame stream now.
  cmd.input.Reset();
  // proc_ is still null after a failed first start, so wait and kill return at once.
  if (!proc.ok()) return kErrEncoderStart;
  proc_ = std::move(*proc);
  proc_->KillOnCancel(ctx);
  if (cmd.diagnostics) {
    progress_ = std::thread([fd = proc_->TakeStderr(), &out]() mutable {
      base::FdStream stream(fd.get());
      base::LineReader lines(stream);
      ProgressTable table;
      for (;;) {
        auto line = lines.ReadLine();
        if (!line.ok()) return;
        if (auto snapshot = table.feed(*line)) {
          if (out.emit(nlohmann::json{{"encoder", *snapshot}})) return;
        }
      }
    });
  }
  // Capacity 1 lets this send succeed before anyone receives.
  waiter_ = std::thread([this] { done_.TrySend(proc_->Wait()); });
  return base::Error();
}

void Encoder::kill() {
  if (proc_) (void)proc_->Kill();
}

void Encoder::wait() {
  if (!proc_) return;
  if (!taken_) {
    base::ExitStatus st;
    done_.Recv(nullptr, &st);
    taken_ = true;
  }
  if (waiter_.joinable()) waiter_.join();
  if (progress_.joinable()) progress_.join();
}

base::Result<size_t> readEncoderBurst(base::UdpSocket& sock, std::span<base::DatagramSlot> slots,
                                      base::TimePoint firstVideo, bool waitingForFirst) {
  auto now = base::Clock::now();
  auto deadline = now + 200ms;
  if (waitingForFirst) {
    if (now >= firstVideo) return errEncoderStartup;
    // With 50 ms left before firstVideo the read waits 50 ms, not 200, so the startup error is not
    // late.
    if (firstVideo < deadline) deadline = firstVideo;
  }
  sock.SetReadDeadline(deadline);
  auto n = sock.RecvBatch(slots);
  if (waitingForFirst && !n.ok() && base::Is(n.error(), base::kErrTimeout) && base::Clock::now() >= firstVideo) {
    return errEncoderStartup;
  }
  return n;
}

}  // namespace tw::agent
