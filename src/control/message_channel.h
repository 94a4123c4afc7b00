// MessageChannel: whole, ordered, reliable messages over a control channel, as a StreamWorkerPeer.
//
// One task drives the ReliableControl engine: it feeds it received datagrams, asks it for frames on a 50 ms
// tick and at once after a Send, transmits acknowledgements and frames, and hands complete messages to a
// delivery queue of 32 messages and 262,144 bytes. The sender never waits: when the reader falls that far
// behind, the channel fails ("Stream delivery queue full" / "... limit") instead of pushing back, and a
// message the engine refuses fails the whole channel. A reader task does the blocking reads of the control
// channel and hands at most 8 datagrams ahead to the channel task.
//
// Threads: Send (one caller at a time), Receive (one at a time), Drain, Close, Done, Err from any thread.
// The lock guards the engine, the failure and the queued byte count; it is never held while sending a
// datagram or waiting. Stopping happens once: done fires, the engine closes, the control channel closes.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "control/control_channel.h"
#include "control/reliable_control.h"
#include "control/stream_worker_peer.h"

namespace tw::control {

inline constexpr base::Kind kErrStreamControlClosed{"Stream control closed"};
inline constexpr base::Kind kErrDeliveryQueueLimit{"Stream delivery queue limit"};
inline constexpr base::Kind kErrDeliveryQueueFull{"Stream delivery queue full"};
inline constexpr base::Kind kErrTransportClosed{"account authorization or transport closed"};
inline constexpr base::Kind kErrAccountChannelClosed{"account channel closed"};

class MessageChannel : public StreamWorkerPeer {
 public:
  static constexpr size_t kMaxWaitingMessages = 32;
  static constexpr size_t kMaxWaitingBytes = 262144;
  static constexpr size_t kReadAhead = 8;
  static constexpr base::Clock::duration kTick = std::chrono::milliseconds(50);
  static constexpr base::Clock::duration kDrainTick = std::chrono::milliseconds(25);

  // Starts the channel's tasks on control; ctx bounds the channel's life (its end stops the channel).
  static std::shared_ptr<MessageChannel> NewMessageChannel(const base::Ctx& ctx,
                                                           std::shared_ptr<ControlChannel> control);
  // Stops the channel and waits for its tasks.
  ~MessageChannel() override;
  MessageChannel(const MessageChannel&) = delete;
  MessageChannel& operator=(const MessageChannel&) = delete;

  // Stops with kErrStreamControlClosed (no effect once stopped).
  void Close() override;
  const base::Signal& Done() const override { return life_->Done(); }
  base::Error Drain(const base::Ctx& ctx) override;
  base::Error Err() const override;
  base::Result<std::string> Receive(const base::Ctx& ctx) override;
  base::Error Send(std::string message) override;
  // Messages sent and not yet fully acknowledged by the peer; a sender that keeps this below
  // ReliableControl's limit of kMaxControlMessages never has the channel fail for want of room.
  size_t Unacknowledged() const;

 private:
  MessageChannel(std::shared_ptr<ControlChannel> control) : control_(std::move(control)) {}
  // The common stopping step, at most once.
  void stop(base::Error why);
  void run(base::Ctx ctx);
  void read();
  // Hands one received datagram to the engine; false when the channel stopped.
  bool received(const std::string& datagram);
  // Transmits what the engine has due; false when the channel stopped.
  bool flush();
  // The error for a caller that finds the control channel or this channel stopped, if either has.
  base::Error stoppedError() const;

  const std::shared_ptr<ControlChannel> control_;
  // Cancelled by stop: its Done is the channel's done signal, and it bounds the reader's hand-over.
  const base::Ctx life_ = base::WithCancel(base::Context::Background());

  mutable base::Mutex mu_;
  ReliableControl engine_ GUARDED_BY(mu_);
  base::Error failure_ GUARDED_BY(mu_);
  size_t queued_bytes_ GUARDED_BY(mu_) = 0;

  base::Chan<std::string> messages_{kMaxWaitingMessages};
  base::Chan<int> wake_{1};
  base::Chan<base::Result<std::string>> incoming_{kReadAhead};
  std::atomic<bool> stopped_{false};
  std::thread task_, reader_;
};

}  // namespace tw::control
