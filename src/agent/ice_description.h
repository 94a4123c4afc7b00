// The two halves of the ICE route's description exchange: the agent's own description (credentials and
// candidate lines, optionally rewritten to an advertised public mapping) and the viewer's description from
// the "ice" control message. Pure functions apart from the ICE agent's candidate parser.
#pragma once

#include <nice/agent.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tw::agent {

inline constexpr base::Kind kErrIceMapping{"invalid explicit ICE UDP mapping"};
inline constexpr base::Kind kErrIceLocalCandidate{"invalid local ICE candidate"};
inline constexpr base::Kind kErrIceDescriptionBound{"ICE description exceeds client bound"};
inline constexpr base::Kind kErrIceDescriptionSize{"invalid ICE description size"};
inline constexpr base::Kind kErrIceDuplicateCredentials{"duplicate ICE credentials"};
inline constexpr base::Kind kErrIceCandidate{"invalid ICE candidate"};
inline constexpr base::Kind kErrIceRelay{"ICE media relay is disabled"};
inline constexpr base::Kind kErrIceMissing{"missing ICE credentials or candidates"};

// Both descriptions must stay below this many bytes (the viewer's may be at most one byte shorter).
inline constexpr size_t kIceDescriptionLimit = 4096;

// The public address and port announced instead of the local ones (iceAdvertiseIP, publicUDPPort).
struct AdvertisedMapping {
  std::string ip;  // canonical dotted quad
  uint16_t port = 0;
};

// ip must be an IPv4 literal that is neither unspecified nor multicast, port 1..65535; else kErrIceMapping.
base::Result<AdvertisedMapping> checkAdvertisedMapping(std::string_view ip, int64_t port);

// "1 1 udp P 192.168.1.20 5002 typ host" becomes "1 1 udp P <ip> <port> typ srflx raddr 192.168.1.20
// rport 5002": fields joined by single spaces, foundation and priority kept. Fewer than 8 fields fail with
// kErrIceLocalCandidate.
base::Result<std::string> advertiseCandidate(std::string_view candidate, const AdvertisedMapping& m);

// The agent's description: ufrag, pwd and one candidate line per entry (candidates without the
// "a=candidate:" prefix), each ending in CR LF. kErrIceDescriptionBound at kIceDescriptionLimit bytes.
base::Result<std::string> buildLocalDescription(std::string_view ufrag, std::string_view pwd,
                                                const std::vector<std::string>& candidates,
                                                const std::optional<AdvertisedMapping>& mapping);

// Whether a candidate (without "a=candidate:") has at least 8 space-separated fields and its component,
// priority and port are plain decimal numbers in range: libnice's parser silently wraps out-of-range numbers
// (a port of 70000 would become 4464) and ignores what follows the digits of a field.
bool numericFieldsValid(std::string_view candidate);

struct NiceCandidateDeleter {
  void operator()(NiceCandidate* c) const { nice_candidate_free(c); }
};
using NiceCandidatePtr = std::unique_ptr<NiceCandidate, NiceCandidateDeleter>;

struct ViewerDescription {
  std::string ufrag;
  std::string pwd;
  std::vector<NiceCandidatePtr> candidates;  // in the viewer's order
};

// Parses the viewer's description. Lines split at LF and trimmed; only ufrag, pwd and candidate lines
// count. Candidates are parsed by the ICE agent (agent, stream) for that stream; the numeric fields are
// checked first because the agent's parser silently wraps out-of-range numbers.
base::Result<ViewerDescription> parseViewerDescription(std::string_view sdp, NiceAgent* agent, guint stream);

}  // namespace tw::agent
