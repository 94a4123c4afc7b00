// The few SDP edits the browser peer makes around webrtcbin, as pure text functions.
//
// webrtcbin takes its settings from the descriptions rather than from a setting engine, so the peer's
// network rules are applied here: only IPv4 UDP candidates cross in either direction, host candidates may
// advertise a mapped public address, the data channel's message limit is the peer's own, and the video
// section names the track and its stream.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tw::browser {

// The payload type of the browser's first usable video section for H.264 in packetization mode 1 with a
// constrained baseline profile (profile-level-id 42e0xx, level free), preferring 42e01f itself;
// kErrUnsupportedCodec when there is none.
base::Result<int> h264PayloadType(std::string_view offer);

// The payload type of Opus (opus/48000/2) in the browser's first accepted audio section; -1 when the offer
// has no such section or no Opus in it.
int opusPayloadType(std::string_view offer);

// The RTP header extension that asks the receiver for a playout delay window (here 0 to 0: render each
// picture as soon as it is decoded).
inline constexpr std::string_view kPlayoutDelayURI = "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";

// The id (1..14, the one-byte form) under which the offer's first video section offers the extension
// `uri`; 0 when it does not.
int extensionId(std::string_view offer, std::string_view uri);

// The offer with every candidate line that is not UDP over IPv4 (or an mDNS name) removed.
std::string filterOfferCandidates(std::string_view offer);

// The distinct mDNS names ("<label>.local", in lower case) of the offer's UDP candidates, at most `limit`.
// A browser that hides its local addresses offers only such names.
std::vector<std::string> offerNames(std::string_view offer, size_t limit);

// The offer with each mDNS name replaced by its IPv4 address from `addresses` (keyed by the lower-case
// name), and every candidate whose name has none removed: the ICE agent then learns that address as a
// peer-reflexive candidate from the browser's own checks.
std::string resolveOfferNames(std::string_view offer, const std::map<std::string, std::string>& addresses);

struct AnswerEdits {
  std::string publicIP;           // replaces the address of every host candidate; "" leaves them
  int maxMessageSize = 0;         // the a=max-message-size of the application section; 0 leaves it
  std::string streamId, trackId;  // the a=msid of the video section; "" leaves it
  int playoutDelayId = 0;         // an a=extmap for kPlayoutDelayURI in the video section; 0 adds none
};

// The answer with the edits applied and every candidate that is not UDP over IPv4 removed; host candidates
// that become identical after the mapping are written once.
std::string editAnswer(std::string_view answer, const AnswerEdits& edits);

// None when every media section of the answer is accepted (a port other than 0) and all of them name the
// same DTLS fingerprint, as one bundled transport must; else what is wrong.
base::Error checkAnswer(std::string_view answer);

// The ports of the answer's UDP candidates, in order.
std::vector<int> candidatePorts(std::string_view answer);

}  // namespace tw::browser
