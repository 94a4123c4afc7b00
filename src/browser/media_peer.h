// The viewer side of a browser session as the worker adapter and the local media pump see it: the control
// messages of a StreamWorkerPeer plus a video track fed with the agent's RTP packets. Implemented by the
// WebRTC peer; Err() reports the peer's closed error once it has closed.
#pragma once

#include <string_view>

#include "base/error.h"
#include "control/stream_worker_peer.h"

namespace tw::browser {

class MediaPeer : public control::StreamWorkerPeer {
 public:
  // Sends one RTP packet on the video track. Called only by the media pump, concurrently with Send and
  // Receive.
  virtual base::Error WriteRTP(std::string_view raw) = 0;
};

}  // namespace tw::browser
