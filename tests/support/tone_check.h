// Checks on decoded sound for the sound tests: which frequency dominates, how loud it is, and the PCM of a
// WAV file the native viewer wrote.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace tw::test {

struct Pcm {
  int rate = 0;
  int channels = 0;
  std::vector<int16_t> samples;  // interleaved
};

// The frequency between from and to (in steps of step Hz) with the most power in the first channel, by
// the Goertzel algorithm over the whole signal; 0 for silence.
double PeakFrequency(const Pcm& pcm, double from = 100, double to = 2000, double step = 5);
// The root mean square of the first channel, in full-scale units (a sine of amplitude 1/8 gives about 0.088).
double Rms(const Pcm& pcm);

// What is wrong with pcm as at least `seconds` of 48 kHz stereo carrying the test tone of `hz` (the strongest
// frequency within 5 Hz of it, at least 0.03 full scale RMS, as a tone of 1/8 full scale is); "" when nothing.
std::string ToneMismatch(const Pcm& pcm, double hz, double seconds);
// The same for a WAV file the native viewer wrote.
std::string WavToneMismatch(const std::string& path, double hz, double seconds);

// Reads a canonical 16-bit PCM WAV file (RIFF, "fmt " chunk of format 1, then "data").
base::Result<Pcm> ReadWav(const std::string& path);

}  // namespace tw::test
