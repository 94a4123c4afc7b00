/*
 * Measures the dominant frequency and loudness of PCM sound and compares them with an expected
 * tone. A WAV file is first parsed into a Pcm, then takes the same path as sound already in
 * memory: format, length, frequency and loudness are tested in that order, and the first mismatch
 * becomes the returned text. The measurements step through the interleaved samples by the channel
 * count, so they see the first channel only.
 */
#include "support/tone_check.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numbers>

namespace tw::test {

namespace {

// Runs a two-term recurrence tuned to hz and returns the squared magnitude left in it. The result
// grows with signal length and is not normalised, so compare it only between frequencies of one
// signal.
double Goertzel(const Pcm& pcm, double hz) {
  const double k = 2 * std::cos(2 * std::numbers::pi * hz / pcm.rate);
  double a = 0, b = 0;
  for (size_t i = 0; i < pcm.samples.size(); i += static_cast<size_t>(pcm.channels)) {
    const double next = pcm.samples[i] + k * a - b;
    b = a;
    a = next;
  }
  return a * a + b * b - k * a * b;
}

uint32_t Le32(const std::string& s, size_t at) {
  uint32_t v = 0;
  // Starts at the highest byte, so the bytes 44 AC 00 00 give 0x0000AC44, which is 44100.
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(s[at + i]);
  return v;
}
uint16_t Le16(const std::string& s, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(s[at]) | static_cast<unsigned char>(s[at + 1]) << 8);
}

}  // namespace

double PeakFrequency(const Pcm& pcm, double from, double to, double step) {
  if (pcm.rate <= 0 || pcm.channels <= 0) return 0;
  double best = 0, bestPower = 0;
  for (double f = from; f <= to; f += step) {
    const double p = Goertzel(pcm, f);
    // The strict comparison keeps the lowest of equally strong frequencies and leaves 0 for
    // silence.
    if (p > bestPower) bestPower = p, best = f;
  }
  return best;
}

double Rms(const Pcm& pcm) {
  if (pcm.channels <= 0 || pcm.samples.empty()) return 0;
  double sum = 0;
  size_t n = 0;
  for (size_t i = 0; i < pcm.samples.size(); i += static_cast<size_t>(pcm.channels), ++n) {
    const double s = pcm.samples[i] / 32768.0;
    sum += s * s;
  }
  return std::sqrt(sum / static_cast<double>(n));
}

std::string ToneMismatch(const Pcm& pcm, double hz, double seconds) {
  if (pcm.rate != 48000 || pcm.channels != 2) {
    return "not 48 kHz stereo: " + std::to_string(pcm.rate) + " Hz, " + std::to_string(pcm.channels) + " channels";
  }
  // Two samples make one frame: 96000 samples are 48000 frames, or 1 s.
  const double have = static_cast<double>(pcm.samples.size()) / 2 / 48000;
  if (have < seconds) return std::to_string(have) + " s of sound, not " + std::to_string(seconds);
  // Searches the default range of 100 to 2000 Hz, so hz has to lie within it, give or take the 5
  // Hz tolerance.
  const double peak = PeakFrequency(pcm);
  if (std::abs(peak - hz) > 5) return "strongest at " + std::to_string(peak) + " Hz, not " + std::to_string(hz);
  const double rms = Rms(pcm);
  if (rms < 0.03) return "too quiet: RMS " + std::to_string(rms);
  return "";
}

std::string WavToneMismatch(const std::string& path, double hz, double seconds) {
  auto pcm = ReadWav(path);
  if (!pcm.ok()) return pcm.error().message();
  return ToneMismatch(*pcm, hz, seconds);
}

base::Result<Pcm> ReadWav(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Error("cannot open " + path);
  const std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (s.size() < 12 || s.compare(0, 4, "RIFF") != 0 || s.compare(8, 4, "WAVE") != 0) {
    return base::Error(path + " is not a WAV file");
  }
  Pcm pcm;
  bool fmt = false;
  // Each pass needs a whole 8-byte chunk header; chunks other than these two are skipped by their
  // length.
  for (size_t at = 12; at + 8 <= s.size();) {
    const std::string id = s.substr(at, 4);
    const size_t len = Le32(s, at + 4), body = at + 8;
    if (id == "fmt " && len >= 16 && body + 16 <= s.size()) {
      if (Le16(s, body) != 1 || Le16(s, body + 14) != 16) return base::Error(path + " is not 16-bit PCM");
      pcm.channels = Le16(s, body + 2);
      pcm.rate = static_cast<int>(Le32(s, body + 4));
      fmt = true;
    } else if (id == "data") {
      if (!fmt) return base::Error(path + ": data before fmt");
      // A writer that was stopped may leave the length unset: the data then runs to the end of the file.
      const size_t n = std::min(len, s.size() - body) / 2;
      // Counts whole samples, so an odd last byte is dropped.
      pcm.samples.resize(n);
      std::memcpy(pcm.samples.data(), s.data() + body, n * 2);
      return pcm;
    }
    // RIFF pads chunks to an even size: a body at 20 with length 5 puts the next header at 26.
    at = body + len + (len & 1);
  }
  return base::Error(path + " has no data chunk");
}

}  // namespace tw::test
