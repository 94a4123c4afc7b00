#include "control/message_channel.h"
#include "base/sync.h"

#include <vector>

namespace tw::control {

std::shared_ptr<MessageChannel> MessageChannel::NewMessageChannel(const base::Ctx& ctx,
                                                                  std::shared_ptr<ControlChannel> control) {
  std::shared_ptr<MessageChannel> c(new MessageChannel(std::move(control)));
  c->reader_ = std::thread([p = c.get()] { p->read(); });
  c->task_ = std::thread([p = c.get(), ctx] { p->run(ctx); });
  return c;
}

MessageChannel::~MessageChannel() {
  Close();
  if (task_.joinable()) task_.join();
  if (reader_.joinable()) reader_.join();
}

void MessageChannel::Close() { stop(kErrStreamControlClosed); }

base::Error MessageChannel::Err() const {
  base::MutexLock lk(mu_);
  return failure_;
}

void MessageChannel::stop(base::Error why) {
  if (stopped_.exchange(true)) return;
  {
    base::MutexLock lk(mu_);
    failure_ = std::move(why);
    engine_.Close();
  }
  life_->Cancel();
  // Also tells the peer, through the account service, that the session's channel closed (best effort: the
  // channel is ending with its own failure).
  (void)control_->Close();
}

base::Error MessageChannel::stoppedError() const {
  if (control_->Done().Fired()) return kErrAccountChannelClosed;
  if (life_->Done().Fired()) return Err();
  return {};
}

// The reader task: the only caller of the control channel's Receive. It waits for room in the hand-over
// queue, so at most kReadAhead datagrams are read ahead of the channel task.
void MessageChannel::read() {
  for (;;) {
    auto d = control_->Receive();
    bool failed = !d.ok();
    if (!incoming_.Send(*life_, std::move(d)) || failed) return;
  }
}

void MessageChannel::run(base::Ctx ctx) {
  base::TimePoint next_tick = base::Clock::now() + kTick;
  for (;;) {
    // The channel's own end, its token and the control channel's end come before any datagram: once one of
    // them has happened, a read error behind it is only its echo.
    int which = base::Select({life_.get(), ctx.get(), &control_->Done(), &incoming_, &wake_}, next_tick);
    switch (which) {
      case 0:
        return;
      case 1:
        stop(ctx->Err());
        return;
      case 2:
        stop(kErrTransportClosed);
        return;
      case 3: {
        auto d = incoming_.TryRecv();
        if (!d) continue;
        if (!d->ok()) {
          stop(control_->Done().Fired() ? base::Error(kErrTransportClosed) : d->error());
          return;
        }
        if (!received(d->value())) return;
        break;
      }
      case 4:
        (void)wake_.TryRecv();
        break;
      default:  // the tick
        next_tick = base::Clock::now() + kTick;
        break;
    }
    if (!flush()) return;
  }
}

bool MessageChannel::received(const std::string& datagram) {
  std::optional<std::string> ack;
  base::Error err;
  {
    base::MutexLock lk(mu_);
    auto r = engine_.Receive(datagram);
    if (!r.ok()) {
      err = r.error();
    } else {
      ack = std::move(r->ack);
      for (std::string& m : r->messages) {
        if (queued_bytes_ + m.size() > kMaxWaitingBytes) {
          err = kErrDeliveryQueueLimit;
          break;
        }
        size_t n = m.size();
        if (!messages_.TrySend(std::move(m))) {
          err = kErrDeliveryQueueFull;
          break;
        }
        queued_bytes_ += n;
      }
    }
  }
  if (err) {
    stop(err);
    return false;
  }
  // The acknowledgement goes out before any flush, so the peer frees its window as early as possible.
  if (ack) {
    if (base::Error e = control_->Send(*ack)) {
      stop(e);
      return false;
    }
  }
  return true;
}

bool MessageChannel::flush() {
  base::Result<std::vector<std::string>> frames = std::vector<std::string>{};
  {
    base::MutexLock lk(mu_);
    frames = engine_.Outgoing(base::Clock::now());
  }
  if (!frames.ok()) {
    stop(frames.error());
    return false;
  }
  for (const std::string& f : *frames) {
    if (base::Error e = control_->Send(f)) {
      stop(e);
      return false;
    }
  }
  return true;
}

base::Error MessageChannel::Send(std::string message) {
  if (base::Error e = stoppedError()) return e;
  base::Error err;
  {
    base::MutexLock lk(mu_);
    err = engine_.Queue(message);
  }
  if (err) {
    // Also for a message that is merely too large: the channel is dead from here on.
    stop(err);
    return err;
  }
  (void)wake_.TrySend(1);  // several wake-ups coalesce
  return {};
}

size_t MessageChannel::Unacknowledged() const {
  base::MutexLock lk(mu_);
  return engine_.unacknowledgedMessages();
}

base::Result<std::string> MessageChannel::Receive(const base::Ctx& ctx) {
  if (base::Error e = stoppedError()) return e;
  for (;;) {
    int which = base::Select({&messages_, &control_->Done(), life_.get(), ctx.get()});
    if (which == 0) {
      auto m = messages_.TryRecv();
      if (!m) continue;
      {
        base::MutexLock lk(mu_);
        queued_bytes_ -= m->size();
      }
      if (base::Error e = stoppedError()) return e;
      return std::move(*m);
    }
    if (which == 1) return kErrAccountChannelClosed;
    if (which == 2) return Err();
    return ctx->Err();
  }
}

base::Error MessageChannel::Drain(const base::Ctx& ctx) {
  for (;;) {
    {
      base::MutexLock lk(mu_);
      if (failure_) return failure_;
      if (engine_.buffered() == 0) return {};
    }
    int which = base::Select({&control_->Done(), life_.get(), ctx.get()}, base::Clock::now() + kDrainTick);
    if (which == 0) return kErrAccountChannelClosed;
    if (which == 1) return Err();
    if (which == 2) return ctx->Err();
  }
}

}  // namespace tw::control
