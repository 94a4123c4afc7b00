// ReliableControl under loss: two engines joined by a simulated link (fixed one-way latency, independent
// loss in both directions), driven the way the message channel drives them: a flush at once after each
// queued message and after each received datagram, and on a 50 ms tick. Time is simulated in 1 ms steps, so
// the delays below are the protocol's (back-off, window, cumulative acknowledgement), not the machine's;
// the wall-clock rate shows what the engine costs per message.
//
// Reported per loss rate: messages per second of wall-clock time, p50 and p99 delivery delay in simulated
// milliseconds (queueing to delivery), retransmissions per message. Target with 5 % loss: every message
// delivered, p99 delay at most 3 back-off steps (900 ms).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "control/reliable_control.h"

namespace {

using std::chrono::milliseconds;
using tw::control::ReliableControl;

struct InFlight {
  int due_ms;
  std::string datagram;
};

struct Outcome {
  std::vector<int> delays;
  uint64_t sent_frames = 0, first_frames = 0;
  bool failed = false;
};

// Sends `count` messages of `size` bytes, one every `gap_ms`, over a link with `loss` and `latency_ms`.
Outcome Simulate(int count, size_t size, int gap_ms, double loss, int latency_ms, unsigned seed) {
  ReliableControl a, b;
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0, 1);
  std::deque<InFlight> to_b, to_a;
  std::vector<int> queued_at;
  Outcome out;
  const tw::base::TimePoint t0{};
  const std::string payload(size, 'm');
  size_t delivered = 0;

  auto transmit = [&](std::deque<InFlight>& link, std::vector<std::string> frames, int now) {
    for (auto& f : frames) {
      if (u(rng) >= loss) link.push_back({now + latency_ms, std::move(f)});
    }
  };
  auto flush = [&](ReliableControl& e, std::deque<InFlight>& link, int now, bool count_frames) {
    auto frames = e.Outgoing(t0 + milliseconds(now));
    if (!frames.ok()) {
      out.failed = true;
      return;
    }
    if (count_frames) out.sent_frames += frames->size();
    transmit(link, std::move(*frames), now);
  };

  for (int now = 0; delivered < static_cast<size_t>(count) && !out.failed && now < 600000; now++) {
    if (static_cast<int>(queued_at.size()) < count && now >= static_cast<int>(queued_at.size()) * gap_ms &&
        a.unacknowledgedMessages() < tw::control::kMaxControlMessages - 1 &&
        a.buffered() + size <= tw::control::kMaxControlBuffered) {
      if (a.Queue(payload)) {
        out.failed = true;
        break;
      }
      queued_at.push_back(now);
      out.first_frames += (size + tw::control::kMaxControlFragment - 1) / tw::control::kMaxControlFragment;
      flush(a, to_b, now, true);
    }
    while (!to_b.empty() && to_b.front().due_ms <= now) {
      auto r = b.Receive(to_b.front().datagram);
      to_b.pop_front();
      if (!r.ok()) {
        out.failed = true;
        break;
      }
      for (size_t i = 0; i < r->messages.size(); i++) out.delays.push_back(now - queued_at[delivered++]);
      if (r->ack) transmit(to_a, {*r->ack}, now);
    }
    while (!to_a.empty() && to_a.front().due_ms <= now) {
      auto r = a.Receive(to_a.front().datagram);
      to_a.pop_front();
      if (!r.ok()) {
        out.failed = true;
        break;
      }
      flush(a, to_b, now, true);
    }
    if (now % 50 == 0) flush(a, to_b, now, true);
  }
  if (delivered < static_cast<size_t>(count)) out.failed = true;
  return out;
}

int Percentile(std::vector<int> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Control traffic: 2,000 messages of 120 bytes (a pointer or key event), one every 10 ms, 20 ms one way.
void BM_ControlUnderLoss(benchmark::State& state) {
  const double loss = static_cast<double>(state.range(0)) / 100.0;
  std::vector<int> delays;
  uint64_t messages = 0, retransmissions = 0;
  bool failed = false;
  unsigned seed = 1;
  for (auto _ : state) {
    Outcome o = Simulate(2000, 120, static_cast<int>(state.range(1)), loss, 20, seed++);
    failed |= o.failed;
    messages += o.delays.size();
    retransmissions += o.sent_frames - o.first_frames;
    delays.insert(delays.end(), o.delays.begin(), o.delays.end());
  }
  if (failed) state.SkipWithError("a message was not delivered");
  state.counters["msgs_per_s"] = benchmark::Counter(static_cast<double>(messages), benchmark::Counter::kIsRate);
  state.counters["p50_ms"] = Percentile(delays, 0.50);
  state.counters["p99_ms"] = Percentile(delays, 0.99);
  state.counters["retx_per_msg"] = messages ? static_cast<double>(retransmissions) / static_cast<double>(messages) : 0;
}
BENCHMARK(BM_ControlUnderLoss)->ArgsProduct({{0, 5, 20}, {10, 20, 50}})->Unit(benchmark::kMillisecond);

// Bulk: 300 messages of 16 KiB (window and reassembly bound), sent as fast as the engine admits them.
void BM_BulkUnderLoss(benchmark::State& state) {
  const double loss = static_cast<double>(state.range(0)) / 100.0;
  std::vector<int> delays;
  uint64_t messages = 0, retransmissions = 0;
  bool failed = false;
  unsigned seed = 100;
  for (auto _ : state) {
    Outcome o = Simulate(300, 16384, 0, loss, 20, seed++);
    failed |= o.failed;
    messages += o.delays.size();
    retransmissions += o.sent_frames - o.first_frames;
    delays.insert(delays.end(), o.delays.begin(), o.delays.end());
  }
  if (failed) state.SkipWithError("a message was not delivered");
  state.counters["msgs_per_s"] = benchmark::Counter(static_cast<double>(messages), benchmark::Counter::kIsRate);
  state.counters["p99_ms"] = Percentile(delays, 0.99);
  state.counters["retx_per_msg"] = messages ? static_cast<double>(retransmissions) / static_cast<double>(messages) : 0;
}
BENCHMARK(BM_BulkUnderLoss)->Arg(0)->Arg(5)->Arg(20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
