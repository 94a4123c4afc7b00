// The host's WebRTC end of one browser session, on GStreamer's webrtcbin.
//
// One peer connection carries one H.264 video track towards the browser ("screen" in stream "solvane"), an
// Opus sound track (stream "sound") when the browser offers to receive one, and receives one reliable,
// ordered data channel labelled "control" that the browser creates. RTP packets from
// the stream agent go out whole: only their SSRC and payload type are replaced by the negotiated ones.
//
// Call order: NewWithNetwork, Answer (once), wait on Ready (or Done), then Receive / Send / Drain / WriteRTP,
// finally Close. Receive is called by one task, Send by one task, WriteRTP by one task (the media pump), each
// concurrently with the others; Close from any task, any number of times.
//
// Threads: a GLib main context of the peer's own, iterated by one thread, watches the pipeline's bus and runs
// every close that the stack's callbacks ask for. webrtcbin calls its handlers on its own threads; they only
// fire our signals, queue messages and post a close to that loop, never close in the stack's callback.
//
// Failures on the browser's side (an unacceptable or second channel, a binary or invalid message, a full
// queue, the connection failing or closing) close the peer; the next operation then returns kErrClosed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "rendezvous/connectivity.h"

namespace tw::browser {

inline constexpr base::Kind kErrClosed{"browser Stream transport closed"};
inline constexpr base::Kind kErrICEPort{"invalid ICE port"};
inline constexpr base::Kind kErrPublicIP{"explicit public IPv4 and fixed ICE port required"};
inline constexpr base::Kind kErrOfferSize{"invalid browser offer size"};
inline constexpr base::Kind kErrControlResponse{"invalid control response"};
inline constexpr base::Kind kErrNotReady{"browser control not ready"};
inline constexpr base::Kind kErrBackpressure{"browser control backpressure"};
inline constexpr base::Kind kErrWorkerRTP{"invalid worker RTP"};
// The browser's offer has no video section with H.264 in packetization mode 1 and a constrained baseline
// profile, so the track cannot be sent.
inline constexpr base::Kind kErrUnsupportedCodec{"unable to start track, codec is not supported by remote"};
// The WebRTC stack itself is missing or failed to start (a plugin not installed, an element refusing a state).
inline constexpr base::Kind kErrStack{"WebRTC stack unavailable"};

// Largest control message either way, and the queue of messages waiting for Receive.
inline constexpr size_t kMaxControlMessage = 65535;
inline constexpr size_t kIncomingCapacity = 32;
// Send refuses while more than this is buffered on the channel.
inline constexpr uint64_t kMaxBufferedAmount = 262144;
// Offers of this size or more are refused before the stack sees them.
inline constexpr size_t kMaxOfferSize = 65536;
// The SCTP message size advertised to the browser.
inline constexpr int kSCTPMaxMessageSize = 65535;

// Network settings of every browser peer, from the host's options and the service's connectivity policy.
struct NetworkOptions {
  // Fixed local UDP port for all ICE traffic of the peer; 0 lets the stack choose.
  int ICEPort = 0;
  // Public IPv4 address of a known one-to-one NAT mapping of this computer, advertised on host candidates
  // instead of the local address; empty means none. Needs a fixed ICEPort.
  std::string PublicIP;
  // The STUN server of the connectivity policy; not used when PublicIP is set.
  std::optional<rendezvous::STUNEndpoint> STUN;
  // Local IPv4 addresses ICE gathers on. Empty: every IPv4 address of an interface that is up, loopback
  // left out. Loopback-only tests (and a development mode) give {"127.0.0.1"}.
  std::vector<std::string> LocalAddresses;
};

// The checks NewWithNetwork makes before building anything: the STUN endpoint (loopback accepted),
// kErrICEPort for a port outside 0 and 1024..65535, kErrPublicIP for a PublicIP that is not a canonical
// public IPv4 address or comes without a fixed port, and every LocalAddresses entry a dotted IPv4 literal.
base::Error checkNetworkOptions(const NetworkOptions& o);

// A valid control message: 1..65535 bytes, first byte '{', one JSON value as a whole, no CR or LF byte.
// The rule for every JSON message crossing a browser or HTTPS adapter.
bool validMessage(std::string_view b);

class Peer {
 public:
  // Builds the pipeline (appsrc feeding webrtcbin) and its handlers, and reserves ICEPort when one is set: a
  // second peer on the same port fails here with the socket's bind error.
  static base::Result<std::shared_ptr<Peer>> NewWithNetwork(const NetworkOptions& o);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Answers the browser's complete offer with a complete answer holding every gathered candidate (no
  // trickle ICE). A cancelled ctx closes the peer and returns ctx's error; a peer that closes meanwhile
  // gives kErrClosed. Called once.
  base::Result<std::string> Answer(const base::Ctx& ctx, std::string_view offer);

  // Fires once the "control" channel is open.
  const base::Signal& Ready() const;
  // Fires once when the peer has closed; final.
  const base::Signal& Done() const;
  // None while open, kErrClosed afterwards.
  base::Error Err() const;

  // The next control message from the browser; kErrClosed once closed, ctx's error when ctx ends first.
  base::Result<std::string> Receive(const base::Ctx& ctx);
  // Sends one control message as one text message, without waiting for delivery.
  base::Error Send(std::string message);
  // Waits until nothing is buffered on the channel (none at once when there is no channel).
  base::Error Drain(const base::Ctx& ctx);
  // Sends one RTP packet of the agent (payload type 96) on the video track. Before the answer there is no
  // negotiated track yet and the packet is dropped.
  base::Error WriteRTP(std::string_view raw);
  // The same for a burst (a picture, or what the pump read at once), handed to the track as one buffer
  // list: one wake-up of the streaming thread and one pass through the RTP, SRTP and ICE elements. The
  // packets before the first refused one go out, and its error is returned.
  base::Error WriteRTPBurst(std::span<const std::string> packets);
  // Sends one Opus RTP packet of the agent (payload type 111) on the sound track, which exists when the
  // browser's offer had an audio section with Opus. Without a sound track, or before the answer, the packet
  // is dropped. Called by the media pump's task, like WriteRTP.
  base::Error WriteAudioRTP(std::string_view raw);
  // Closes the peer: fires Done, stops the connection, releases the ports. Idempotent, any task.
  void Close();

  // What the stack was configured with, for checks: its STUN server URI ("" for none).
  std::string stunServer() const;

 private:
  struct Impl;
  Peer();

  std::unique_ptr<Impl> impl_;
};

}  // namespace tw::browser
