// The session's sound on the viewer: the Opus RTP packets of the audio datagrams, decoded with libavcodec,
// played through SDL's audio output with a short queue, or written to a WAV file (48 kHz, stereo, signed
// 16-bit) in place of playing.
//
// The queue is kept short so that the sound stays close to the picture, which is shown as it arrives: a
// packet that finds more than kMaxQueued waiting drops what waits, and one that finds the queue run dry
// puts kRefill of silence in front of itself, a cushion against the next late packet. A packet older than
// the newest one taken (by RTP sequence) is dropped: it is late for its place.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/io.h"
#include "media/decoder/opus_decoder.h"

namespace tw::media {
class ViewerMedia;
}

namespace tw::viewer {

inline constexpr auto kMaxQueued = std::chrono::milliseconds(60);
inline constexpr auto kRefill = std::chrono::milliseconds(20);

class Sound {
 public:
  // Plays through the default audio output when wavPath is empty, else writes the file. A missing audio
  // output is no error: the sound is then decoded and dropped, and standard error says so once.
  static base::Result<std::unique_ptr<Sound>> Open(const std::string& wavPath);
  // Closes the output; the WAV file's header then holds its length.
  ~Sound();
  Sound(const Sound&) = delete;
  Sound& operator=(const Sound&) = delete;

  // One RTP packet of an audio datagram. Thread-safe.
  void Packet(std::string_view rtp);
  uint64_t frames() const;   // sample frames decoded
  uint64_t dropped() const;  // packets not played: malformed, late, or not decodable

 private:
  Sound() = default;
  void write(const std::vector<int16_t>& pcm);

  mutable std::mutex mu_;
  std::unique_ptr<media::OpusDecoder> decoder_;
  uint32_t device_ = 0;  // SDL_AudioDeviceID; 0: none
  base::UniqueFd wav_;
  uint64_t wavBytes_ = 0;
  bool haveSeq_ = false;
  uint16_t lastSeq_ = 0;
  uint64_t frames_ = 0, dropped_ = 0;
};

// For a session whose request asked for sound: the Sound fed by v's audio datagrams, or null when the
// response says the computer sends none (standard error then says so). An output that cannot be opened
// is the error.
base::Result<std::unique_ptr<Sound>> AttachSound(media::ViewerMedia& v, const nlohmann::json& resp,
                                                 const std::string& wavPath);

}  // namespace tw::viewer
