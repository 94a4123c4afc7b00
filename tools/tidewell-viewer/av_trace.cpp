/*
 * Writes one timestamped line per picture or sound packet to a file named by the environment. Both
 * writers share one lazily opened trace, return at once when it has no file, and do their
 * measuring before taking its mutex, which covers only the write.
 */
#include "av_trace.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "media/decoder/h264_decoder.h"
#include "media/decoder/opus_decoder.h"

namespace tw::viewer::avtrace {

namespace {

// 32768 / 8 is 4096, and a sample must exceed it to count as loud.
constexpr int kLoud = 32768 / 8;

struct Trace {
  std::mutex mu;
  std::FILE* f = nullptr;
  Trace() {
    // Mode "w" empties an existing file at opening.
    if (const char* path = std::getenv("TW_VIEWER_AV_TRACE"); path && *path) f = std::fopen(path, "we");
  }
  ~Trace() {
    if (f) std::fclose(f);
  }
};

Trace& trace() {
  // Built on first use, so the environment is read once and later changes to it have no effect.
  static Trace t;
  return t;
}

long long nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

bool Enabled() { return trace().f != nullptr; }

void Picture(const media::Picture& p) {
  Trace& t = trace();
  if (!t.f) return;
  // Taken before the sampling and the lock, so their cost does not shift the timestamp.
  const long long ns = nowNs();
  // A sparse grid is enough to tell a whole-screen flash from the dark screen.
  uint64_t sum = 0, n = 0;
  for (int y = 0; y < p.height; y += 8) {
    for (int x = 0; x < p.width; x += 8) {
      sum += static_cast<uint8_t>(p.y[static_cast<size_t>(y) * static_cast<size_t>(p.width) + static_cast<size_t>(x)]);
      n++;
    }
  }
  std::lock_guard lk(t.mu);
  // A picture without samples gives 0 instead of a division by zero.
  std::fprintf(t.f, "video %lld %llu\n", ns, static_cast<unsigned long long>(n ? sum / n : 0));
  std::fflush(t.f);
}

void Sound(const std::vector<int16_t>& pcm, double queuedMs) {
  Trace& t = trace();
  if (!t.f) return;
  const long long ns = nowNs();
  int peak = 0;
  double loudMs = -1;
  for (size_t i = 0; i < pcm.size(); ++i) {
    // Widened to int before negating, because 32768 does not fit in int16_t; the printed peak is
    // capped at 32767.
    const int a = pcm[i] < 0 ? -static_cast<int>(pcm[i]) : static_cast<int>(pcm[i]);
    peak = std::max(peak, a);
    // Dividing by the channel count turns the sample index into a frame index, so channels of one
    // frame share a time.
    if (loudMs < 0 && a > kLoud) loudMs = static_cast<double>(i / media::kAudioChannels) * 1000.0 / media::kAudioRate;
  }
  std::lock_guard lk(t.mu);
  std::fprintf(t.f, "audio %lld %d %.1f %.2f\n", ns, std::min(peak, 32767), queuedMs, loudMs);
  std::fflush(t.f);
}

}  // namespace tw::viewer::avtrace
