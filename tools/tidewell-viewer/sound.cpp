/*
 * Decodes the session's Opus packets and sends the samples to a WAV file or to the SDL audio
 * device. AttachSound opens a Sound and registers it with ViewerMedia, whose callback hands each
 * RTP packet to Packet; that filters, decodes and passes the samples to write. When a WAV path is
 * given the device is never opened. One mutex covers the packet path and the counters, so the
 * counters can be read from another thread.
 */
#include "sound.h"

#include <fcntl.h>
#include <unistd.h>

#include <SDL.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "av_trace.h"
#include "media/rtp_h264.h"
#include "media/viewer_media.h"

namespace tw::viewer {

namespace {

constexpr int kBytesPerFrame = media::kAudioChannels * 2;
// Turns a duration in milliseconds into bytes, multiplying before dividing so that rounding
// happens once. At 48000 frames a second and 4 bytes a frame, 10 ms would be 48000 * 4 * 10 / 1000
// = 1920 bytes.
constexpr uint32_t kMaxQueuedBytes =
    static_cast<uint32_t>(media::kAudioRate * kBytesPerFrame * kMaxQueued.count() / 1000);
constexpr size_t kRefillBytes = static_cast<size_t>(media::kAudioRate * kBytesPerFrame * kRefill.count() / 1000);

void le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void le16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

// The 44-byte header of a PCM WAV file holding dataBytes of samples.
std::vector<uint8_t> wavHeader(uint32_t dataBytes) {
  std::vector<uint8_t> h(44);
  std::memcpy(h.data(), "RIFF", 4);
  // This size covers everything after the first 8 bytes, so 1000 bytes of samples give 1036. Near
  // the 32-bit limit it stays at the maximum instead of wrapping to a small number.
  le32(&h[4], dataBytes > 0xFFFFFFFFu - 36 ? 0xFFFFFFFFu : dataBytes + 36);
  std::memcpy(&h[8], "WAVEfmt ", 8);
  le32(&h[16], 16);
  le16(&h[20], 1);  // PCM
  le16(&h[22], media::kAudioChannels);
  le32(&h[24], media::kAudioRate);
  le32(&h[28], media::kAudioRate * kBytesPerFrame);
  le16(&h[32], kBytesPerFrame);
  le16(&h[34], 16);
  std::memcpy(&h[36], "data", 4);
  le32(&h[40], dataBytes);
  return h;
}

bool writeAll(int fd, const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (n > 0) {
    // A write may take only part of the data, so the loop advances by what was accepted; an
    // interrupted call is simply repeated.
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

base::Result<std::unique_ptr<Sound>> Sound::Open(const std::string& wavPath) {
  std::unique_ptr<Sound> s(new Sound());
  auto dec = media::OpusDecoder::New();
  if (!dec.ok()) return dec.error();
  s->decoder_ = std::move(*dec);
  if (!wavPath.empty()) {
    s->wav_.Reset(::open(wavPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!s->wav_.valid()) return base::ErrnoError("open " + wavPath, errno);
    // The lengths are unknown until the end: "as long as the file" until the destructor writes them.
    const auto h = wavHeader(0xFFFFFFFFu);
    if (!writeAll(s->wav_.get(), h.data(), h.size())) return base::ErrnoError("write " + wavPath, errno);
    return s;
  }
  // A missing device is not an error, unlike a WAV file that cannot be opened: the Sound is
  // returned without an output and still decodes and counts packets.
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
    std::fprintf(stderr, "tidewell-viewer: no audio output (%s); the sound is not played\n", SDL_GetError());
    return s;
  }
  SDL_AudioSpec want{}, have{};
  want.freq = media::kAudioRate;
  want.format = AUDIO_S16SYS;
  want.channels = media::kAudioChannels;
  want.samples = 480;  // 10 ms a callback: the device's own buffer adds little to the delay
  // want has no callback, which is what lets SDL_QueueAudio feed this device. With no format
  // changes allowed, SDL converts if the hardware differs.
  s->device_ = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
  if (s->device_ == 0) {
    std::fprintf(stderr, "tidewell-viewer: no audio output (%s); the sound is not played\n", SDL_GetError());
    // Balances the init here, because the destructor does so only when a device is open.
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    return s;
  }
  SDL_PauseAudioDevice(s->device_, 0);
  return s;
}

Sound::~Sound() {
  if (device_ != 0) {
    SDL_CloseAudioDevice(device_);
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
  }
  if (wav_.valid()) {
    // Overwrites the placeholder header at offset 0 now that the sample length is known, capped at
    // what the 32-bit field can hold.
    const auto h = wavHeader(wavBytes_ > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(wavBytes_));
    (void)!::pwrite(wav_.get(), h.data(), h.size(), 0);
  }
}

void Sound::Packet(std::string_view rtp) {
  std::lock_guard lk(mu_);
  media::RtpHeader h;
  if (!media::parseRtp(rtp, &h) || h.payloadType != 111) {
    dropped_++;
    return;
  }
  // The signed 16-bit difference survives the wrap of sequence numbers: after 65535, number 0
  // gives 1 and is accepted. After 10, a repeated 10 gives 0 and a late 8 gives -2, and both are
  // dropped.
  if (haveSeq_ && static_cast<int16_t>(h.seq - lastSeq_) <= 0) {
    dropped_++;
    return;
  }
  haveSeq_ = true;
  lastSeq_ = h.seq;
  auto pcm = decoder_->Decode(h.payload);
  if (!pcm.ok()) {
    dropped_++;
    return;
  }
  frames_ += pcm->size() / media::kAudioChannels;
  write(*pcm);
}

void Sound::write(const std::vector<int16_t>& pcm) {
  const size_t bytes = pcm.size() * sizeof(int16_t);
  if (wav_.valid()) {
    if (writeAll(wav_.get(), pcm.data(), bytes)) wavBytes_ += bytes;
    avtrace::Sound(pcm, 0);
    return;
  }
  if (device_ == 0) return;
  const uint32_t queued = SDL_GetQueuedAudioSize(device_);
  // Too long a queue is thrown away whole, so that delay does not build up, and this packet then
  // plays without added silence. An empty queue, at the start or after a gap, first gets
  // kRefillBytes of silence as slack for later packets. Anything between is just appended to.
  if (queued > kMaxQueuedBytes) {
    SDL_ClearQueuedAudio(device_);
  } else if (queued == 0) {
    const std::vector<uint8_t> silence(kRefillBytes, 0);
    SDL_QueueAudio(device_, silence.data(), static_cast<uint32_t>(silence.size()));
  }
  // Measured again after the clear or refill, and before this packet is added, so it tells how
  // long these samples will wait.
  const uint32_t ahead = SDL_GetQueuedAudioSize(device_);
  SDL_QueueAudio(device_, pcm.data(), static_cast<uint32_t>(bytes));
  avtrace::Sound(pcm, ahead * 1000.0 / (media::kAudioRate * kBytesPerFrame));
}

uint64_t Sound::frames() const {
  std::lock_guard lk(mu_);
  return frames_;
}

uint64_t Sound::dropped() const {
  std::lock_guard lk(mu_);
  return dropped_;
}

base::Result<std::unique_ptr<Sound>> AttachSound(media::ViewerMedia& v, const nlohmann::json& resp,
                                                 const std::string& wavPath) {
  if (!v.audio()) {
    std::fprintf(stderr, "tidewell-viewer: the computer sends no sound%s\n",
                 resp.contains("audio") ? " (it has no sound server)" : " (its agent does not offer sound)");
    // Success with a null pointer means there is no sound, so callers must test the pointer as
    // well as the result.
    return std::unique_ptr<Sound>();
  }
  auto s = Sound::Open(wavPath);
  if (!s.ok()) return s.error();
  // The callback holds a plain pointer, so the returned Sound must stay alive for as long as v may
  // deliver audio.
  v.OnAudio([sound = s->get()](std::string_view rtp) { sound->Packet(rtp); });
  return s;
}

}  // namespace tw::viewer
