// The worker adapter: the StreamWorkerPeer a browser session hands to the stream worker supervisor.
//
// Browser messages reach the agent unchanged; every agent line is filtered before it reaches the browser, so
// that the browser never sees the session's keys or the agent's local port. The agent's session response
// (the line with "videoKey") also starts the local media pump, which feeds the browser's video track (and its
// sound track when that response says "audio": true).
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "browser/media_peer.h"
#include "control/stream_worker_peer.h"

namespace tw::browser {

inline constexpr base::Kind kErrWorkerJSON{"invalid worker JSON"};
inline constexpr base::Kind kErrWorkerMedia{"invalid local worker media"};
inline constexpr base::Kind kErrWorkerSession{"invalid worker session"};
inline constexpr base::Kind kErrWorkerVideoKey{"invalid worker video key"};
inline constexpr base::Kind kErrWorkerHelloKey{"invalid worker hello key"};
inline constexpr base::Kind kErrDuplicateWorkerMedia{"duplicate worker media identity"};

// The only top-level keys of an agent line that reach the browser. "monitors" (the screen's monitors, when
// the browser asked for them) is no secret: names and geometry only; nor is "audio" (whether the session
// carries sound).
inline constexpr std::string_view kAllowedWorkerKeys[] = {
    "version",  "encodingOptions", "width",        "height",   "fps",          "platform",  "agent",
    "source",   "sourceWidth",     "sourceHeight", "windows",  "windowResize", "streaming", "encoder",
    "inputAck", "textAckUnits",    "error",        "monitors", "clipboard",    "audio"};

// The media identity of the agent's session response.
struct workerReady {
  int Port = 0;         // the agent's loopback UDP port
  std::string Session;  // 8 bytes
  std::string Video;    // 32-byte video key
  std::string Hello;    // 32-byte hello key
  bool Audio = false;   // "audio": true: the agent sends its sound as audio datagrams
};

struct SanitizedWorkerLine {
  std::string line;                  // one compact JSON object: the allowed keys, their values unchanged
  std::optional<workerReady> ready;  // present for the session response; it then says "transport":"webrtc"
};

// Filters one agent line. Keys come out in ascending byte order, like every line of the agent.
base::Result<SanitizedWorkerLine> sanitizeWorkerResponse(std::string_view raw);

// One per browser session, for the length of one ServeWorker call.
class workerAdapter final : public control::StreamWorkerPeer {
 public:
  // ctx is the adapter token: the pump runs on it, and a pump that ends cancels it.
  workerAdapter(MediaPeer& peer, base::Ctx ctx);
  ~workerAdapter() override;

  void Close() override { peer_.Close(); }
  const base::Signal& Done() const override { return peer_.Done(); }
  base::Error Drain(const base::Ctx& ctx) override { return peer_.Drain(ctx); }
  base::Error Err() const override { return peer_.Err(); }
  base::Result<std::string> Receive(const base::Ctx& ctx) override { return peer_.Receive(ctx); }
  // Sanitises the agent line and sends it; the first session response starts the media pump, a second one
  // fails with kErrDuplicateWorkerMedia.
  base::Error Send(std::string raw) override;

  bool started() const;
  // After the adapter token has ended: waits for a started pump to finish and returns its error (none when
  // no pump was started).
  base::Error WaitPump();

 private:
  MediaPeer& peer_;
  base::Ctx ctx_;
  mutable base::Mutex mu_;
  bool started_ GUARDED_BY(mu_) = false;
  base::Chan<base::Error> pumpDone_{1};
  std::thread pump_ GUARDED_BY(mu_);
};

// Runs the stream agent with local media for this browser until the session ends; the result is the
// supervisor's (a pump that ends on its own stops the session but its error is not the result).
base::Error ServeWorker(const base::Ctx& ctx, MediaPeer& peer, const std::string& executable,
                        const std::string& config);
class Peer;
// The same on the WebRTC peer itself.
base::Error ServeWorker(const base::Ctx& ctx, Peer& peer, const std::string& executable, const std::string& config);

}  // namespace tw::browser
