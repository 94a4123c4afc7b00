// Media datagrams: the sealed UDP payload between the stream agent and a viewer.
//
//   0  4  magic "TWU1"
//   4  8  session identifier
//  12  4  sequence, big-endian
//  16  1  kind (1 HELLO, 2 video, 3 audio: one Opus RTP packet, only to a viewer that asked for sound)
//  17  n  AES-256-GCM ciphertext of the payload
//  17+n 16 tag
//
// The nonce is bytes 4..15 (session and sequence) and the whole 17-byte header is the additional data, so
// every header field is authenticated. HELLO and video use separate keys: HELLO's fixed sequence 0 never
// shares a nonce with a video datagram. Audio is sealed with the video key and numbered from the same
// counter as the video, so no (key, nonce) pair repeats.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/error.h"

namespace tw::agent {

// The payload of every HELLO datagram, fixed for the whole system (agent and every viewer-side sender).
inline constexpr std::string_view kHelloPayload = "TWHI!";
inline constexpr std::string_view kDatagramMagic = "TWU1";

inline constexpr uint8_t kKindHello = 1, kKindVideo = 2, kKindAudio = 3;
inline constexpr size_t kHeaderSize = 17, kTagSize = 16, kDatagramOverhead = 33, kMinDatagram = 33, kMaxDatagram = 1500,
                        kSessionIdSize = 8;
inline constexpr size_t kMaxPayload = kMaxDatagram - kDatagramOverhead;  // 1467

// Wrong size, wrong magic or another session's identifier; found before any decryption.
inline constexpr base::Kind kErrDatagram{"invalid datagram"};

using Aead = base::AesGcm;

// The AES-256-GCM instance for a 32-byte session key.
base::Result<Aead> aead(std::string_view key);

// Header followed by ciphertext and tag. Empty when the inputs cannot form a valid datagram (session not
// 8 bytes, payload over 1467 bytes): such a datagram would never open, so it is refused here.
std::string seal(Aead& a, std::string_view session, uint32_t seq, uint8_t kind, std::string_view payload);

// The same without allocating, for the send loop: writes payload.size() + 33 bytes to out (the caller sized
// it; out must not overlap payload) and returns that length, or 0 under the same conditions as seal.
size_t sealInto(Aead& a, std::string_view session, uint32_t seq, uint8_t kind, std::string_view payload, uint8_t* out);

struct Opened {
  uint32_t seq = 0;
  uint8_t kind = 0;
  std::string payload;
};

// Checks size, magic and session first (kErrDatagram), then authenticates (base::kErrAuthFailed). The
// caller decides which kinds, sequences and payloads it accepts.
base::Result<Opened> openPacket(Aead& a, std::string_view session, std::string_view datagram);

// The 38-byte HELLO datagram a viewer sends: kind 1, sequence 0, kHelloPayload, sealed with the hello key.
// Deterministic for given key and session, so sending it again is harmless.
std::string helloDatagram(Aead& helloKey, std::string_view session);

// The agent's HELLO check: the datagram opens under the hello key and session as kind 1, sequence 0, with
// exactly kHelloPayload. Anything else (another kind, sequence or payload, a forgery) is ignored by the caller.
bool acceptHello(Aead& helloKey, std::string_view session, std::string_view datagram);

}  // namespace tw::agent
