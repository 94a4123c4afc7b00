// The stream worker supervisor: one tidewell-stream-server process per viewer session, whatever the
// viewer's transport.
//
// It waits for the viewer's service selection ({"type":"stream","version":1}), starts the agent with its
// stdio protocol, and relays whole JSON messages both ways: viewer messages to the agent's standard input
// (one per line), the agent's output lines to the viewer. When either side ends it lets queued output drain,
// stops the agent (closing its input, killing it after a grace) and says why the session ended.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "control/stream_worker_peer.h"

namespace tw::control {

inline constexpr base::Kind kErrWorkerPaths{"explicit local absolute worker/config paths required"};
inline constexpr base::Kind kErrStreamSelection{"Stream service selection required"};
inline constexpr base::Kind kErrWorkerStart{"cannot start configured Stream worker"};
inline constexpr base::Kind kErrStreamControlMessage{"invalid Stream control JSON message"};
inline constexpr base::Kind kErrStreamWorkerResponse{"invalid Stream worker response"};

// The payload of the error for an agent that exited with a failure (the error's text is its exit status):
// the text of its own last error line, if it wrote one ("no display", a refused configuration).
struct AgentFailure {
  std::string error;
};

inline constexpr auto kSelectionWait = std::chrono::seconds(30);
inline constexpr size_t kMaxSelectionMessage = 16384;
inline constexpr size_t kMaxViewerMessage = 65535;
inline constexpr size_t kWorkerLineBuffer = 8192;
inline constexpr size_t kMaxWorkerLineBuffer = 65537;  // a 65,536-byte line and its LF
inline constexpr auto kWorkerCancelGrace = std::chrono::seconds(5);
inline constexpr auto kWorkerOutputGrace = std::chrono::seconds(5);
inline constexpr auto kWorkerDrain = std::chrono::seconds(2);
inline constexpr auto kWorkerExitWait = std::chrono::seconds(7);

// Runs one session: the agent gets "--stdio --config <config>". Returns when the session is over; no error
// for a clean end (the agent closed its output and exited with status 0). Both paths must be absolute.
// From the moment the paths are accepted the supervisor owns the peer's lifetime and closes it on every way
// out; the agent process has ended before this returns.
base::Error ServeStreamWorker(const base::Ctx& parent, StreamWorkerPeer& peer, const std::string& executable,
                              const std::string& config);
// The same with "--local-media": the agent sends its media to an ephemeral IPv4 loopback port (browser and
// HTTPS-relay sessions).
base::Error ServeLocalStreamWorker(const base::Ctx& parent, StreamWorkerPeer& peer, const std::string& executable,
                                   const std::string& config);
// The common form of both.
base::Error serveStreamWorker(const base::Ctx& parent, StreamWorkerPeer& peer, const std::string& executable,
                              const std::string& config, bool localMedia);

// The first message of a session: exactly {"type":"stream","version":1} under the strict JSON rules.
bool validStreamSelection(std::string_view message);
// A viewer message the agent may receive: under 65,536 bytes, one JSON value, no CR or LF, and an object
// ("{" first after any spaces or tabs).
bool validViewerMessage(std::string_view message);
// An agent output line the viewer may receive: one JSON value starting with "{" at the first byte.
bool validWorkerLine(std::string_view line);

}  // namespace tw::control
