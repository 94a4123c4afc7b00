// The local media pump of a browser session: the host is the agent's viewer on loopback. It sends the HELLO,
// opens the agent's video datagrams and writes their RTP packets into the browser's video track, and, when
// the session has sound, its audio datagrams into the sound track.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "browser/media_peer.h"

namespace tw::browser {

inline constexpr base::Kind kErrLoopbackWorker{"explicit IPv4 loopback worker required"};

// The HELLO goes out at once and then at least this far apart, for as long as the pump runs.
inline constexpr auto kHelloInterval = std::chrono::seconds(1);
// Each read waits at most this long, which bounds how late a due HELLO goes out.
inline constexpr auto kPumpReadDeadline = std::chrono::milliseconds(200);
// One byte more than the largest datagram, so that an over-long one is seen as such.
inline constexpr size_t kPumpBuffer = 1501;
// Datagrams taken per read: what the agent sends as one burst.
inline constexpr size_t kPumpBurst = 32;

// An IP address (4 raw bytes, or 16 for IPv6 and IPv4-in-IPv6) and a port.
struct IPEndpoint {
  std::string ip;
  int port = 0;
  // From an address literal ("127.0.0.1", "::ffff:127.0.0.1", "::1"); empty ip when it is not one.
  static IPEndpoint FromLiteral(std::string_view literal, int port);
};

// Runs until ctx ends (its error), the peer closes (the peer's error), a socket error, or WriteRTP refusing
// a packet (its error). addr must be present, an IPv4 loopback address (also in IPv4-in-IPv6 form) and a
// port 1..65535, else kErrLoopbackWorker. Datagrams that do not open (foreign, forged, replayed) are dropped;
// audio datagrams are taken only with audio (the agent answered "audio": true), like the video.
base::Error PumpLocalMedia(const base::Ctx& ctx, MediaPeer& peer, const IPEndpoint* addr, std::string_view session,
                           std::string_view videoKey, std::string_view helloKey, bool audio = false);
class Peer;
// The same on the WebRTC peer itself.
base::Error PumpLocalMedia(const base::Ctx& ctx, Peer& peer, const IPEndpoint* addr, std::string_view session,
                           std::string_view videoKey, std::string_view helloKey, bool audio = false);

}  // namespace tw::browser
