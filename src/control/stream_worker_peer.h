// The viewer side of one session as the stream worker supervisor sees it, whatever the transport.
//
// Implemented by the native message channel and by the browser and HTTPS-relay adapters. A message is one
// JSON object as bytes, without a line terminator.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"

namespace tw::control {

class StreamWorkerPeer {
 public:
  virtual ~StreamWorkerPeer() = default;

  // Stops the peer. Safe to call more than once and after the peer has failed.
  virtual void Close() = 0;
  // Fires once the peer has stopped, by failure or by Close.
  virtual const base::Signal& Done() const = 0;
  // Waits until every message handed to Send has been delivered to the viewer. Returns early with an error
  // when the peer fails or ctx ends; none when nothing is outstanding.
  virtual base::Error Drain(const base::Ctx& ctx) = 0;
  // Why the peer stopped; none while it runs.
  virtual base::Error Err() const = 0;
  // The next whole message from the viewer, in order. ctx's error when ctx ends first, the peer's error once
  // it has stopped. Called by one thread at a time (the supervisor's input relay).
  virtual base::Result<std::string> Receive(const base::Ctx& ctx) = 0;
  // Queues one whole message for the viewer without waiting for delivery. Fails when the peer has stopped or
  // cannot take the message. Called by one thread at a time (the supervisor's output relay).
  virtual base::Error Send(std::string message) = 0;
};

}  // namespace tw::control
