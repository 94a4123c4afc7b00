// Forwarding of one HTTPS session's media between the local stream agent and the relay's media lane.
//
// Towards the agent only the viewer's HELLO passes, and only when it is byte for byte the HELLO the host
// expects (sealing the fixed HELLO is deterministic, so the host compares instead of opening it); the
// agent is not read from before the first HELLO has been written to it, so no video leaves before a valid
// HELLO came through the relay. Towards the viewer the agent's video (and audio) datagrams pass still sealed, checked
// by their header only, in batches of up to 32 gathered for at most 16 ms. The forwarder holds no key:
// it cannot open the video.
//
// Three tasks: A relay -> agent (HELLOs), B agent -> queue of 64 (tested video), C queue -> relay
// (batches; 429/503 retried every 50 ms for 2 s). The first task to stop ends the forwarding.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/net.h"
#include "relay/endpoint.h"

namespace tw::relay {

inline constexpr size_t kLocalReceiveBuffer = 524288;
inline constexpr size_t kForwardQueue = 64;
inline constexpr auto kForwardGather = std::chrono::milliseconds(16);
inline constexpr auto kForwardRetry = std::chrono::milliseconds(50);
inline constexpr auto kForwardRetryWindow = std::chrono::seconds(2);

// Runs until a task stops; returns parent's error when parent has ended, else the first task's report.
// worker: the agent's loopback media address (127.0.0.0/8, port 1-65535). expectedHello: the 38-byte
// HELLO (magic TWU1, sequence 0, kind 1) of the session. audio: the viewer asked for sound and the agent
// sends it, so its audio datagrams (kind 3) pass as the video does; without it a kind 3 datagram ends the
// forwarding like any other datagram that is not video.
base::Error ForwardLocalStream(const base::Ctx& parent, std::shared_ptr<Endpoint> endpoint, const base::UdpAddr* worker,
                               std::string_view expectedHello, bool audio = false);

}  // namespace tw::relay
