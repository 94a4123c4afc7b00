// An opt-in timing trace for measuring how far the sound and the picture drift apart at the viewer
// (bench/avsync_bench.py). With TW_VIEWER_AV_TRACE=FILE in the environment the viewer appends one line per
// decoded picture and per decoded sound packet to FILE:
//
//   video <ns> <mean luma 0-255>
//   audio <ns> <peak sample 0-32767> <ms queued ahead of this packet in the audio output> <ms into the
//         packet of its first sample louder than 1/8 of full scale, or -1>
//
// <ns> is CLOCK_MONOTONIC (std::chrono::steady_clock) when the decoder returned. Without the variable
// nothing is written; the trace never goes to standard output.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tw::media {
struct Picture;
}

namespace tw::viewer::avtrace {

bool Enabled();
void Picture(const media::Picture& p);
void Sound(const std::vector<int16_t>& pcm, double queuedMs);

}  // namespace tw::viewer::avtrace
