/*
 * Carries control datagrams over a DTLS connection while a monitor thread keeps the account lease
 * renewed. A read error, a lease that ends or is refused, a failed relay renewal, Close and the
 * destructor all lead to stop, where an atomic flag lets one call through. That call records the
 * cause, wakes the waiters, cancels a running renewal and closes the connection. The monitor
 * publishes each new lease end through lease_, and close notices run on threads that the
 * destructor joins.
 */
#include "control/control_channel.h"

#include <algorithm>

#include "base/sync.h"
#include "control/host.h"

namespace tw::control {

namespace {

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The steady-clock moment at which the Unix second `unix` begins.
base::TimePoint steadyAt(int64_t unix) {
  // Adds the wall-clock time still left to the steady clock: a lease ending at 100 when the time
  // is 97.5 gives now plus 2.5 s. A past second gives a moment before now, so a wait on it ends at
  // once.
  auto sys = std::chrono::system_clock::time_point(std::chrono::seconds(unix));
  return base::Clock::now() + std::chrono::duration_cast<base::Clock::duration>(sys - std::chrono::system_clock::now());
}

}  // namespace

namespace {

class AccountLeaseBroker : public LeaseBroker {
 public:
  explicit AccountLeaseBroker(account::Client client) : client_(std::move(client)) {}
  base::Result<rendezvous::AccountSession> RenewConnection(const base::Ctx& ctx, const account::Identity& id,
                                                           const rendezvous::AccountSession& session) override {
    return client_.RenewConnection(ctx, id, session);
  }
  base::Error PublishConnection(const base::Ctx& ctx, const account::Identity& id,
                                const rendezvous::AccountSession& session, uint64_t sequence, std::string_view kind,
                                std::string_view description) override {
    return client_.PublishConnection(ctx, id, session, sequence, kind, description);
  }

 private:
  const account::Client client_;
};

}  // namespace

std::shared_ptr<LeaseBroker> accountLeaseBroker(account::Client client) {
  return std::make_shared<AccountLeaseBroker>(std::move(client));
}

std::shared_ptr<ControlChannel> ControlChannel::newControlChannel(std::shared_ptr<LeaseBroker> broker,
                                                                  account::Identity identity,
                                                                  rendezvous::AccountSession session,
                                                                  std::unique_ptr<DtlsConn> raw, Cleanup cleanup,
                                                                  Renewal renew, ControlChannelOptions options) {
  std::shared_ptr<ControlChannel> c(new ControlChannel(std::move(broker), std::move(identity), std::move(session),
                                                       std::move(raw), std::move(cleanup), std::move(renew), options));
  // The thread starts after the constructor has finished, so it sees all members built. It holds a
  // plain pointer, which does not keep the channel alive; the destructor joins it instead.
  c->monitor_ = std::thread([p = c.get()] { p->monitorControl(); });
  return c;
}

ControlChannel::ControlChannel(std::shared_ptr<LeaseBroker> broker, account::Identity identity,
                               rendezvous::AccountSession session, std::unique_ptr<DtlsConn> raw, Cleanup cleanup,
                               Renewal renew, ControlChannelOptions options)
    : broker_(std::move(broker)),
      identity_(std::move(identity)),
      session_(std::move(session)),
      raw_(std::move(raw)),
      cleanup_(std::move(cleanup)),
      renew_(std::move(renew)),
      options_(options),
      lease_(session_.expires) {}

ControlChannel::~ControlChannel() {
  // Does nothing if the channel has already stopped, so an earlier cause is kept.
  stop(base::kErrClosed);
  if (monitor_.joinable()) monitor_.join();
  std::vector<std::thread> notices;
  {
    base::MutexLock lk(notice_mu_);
    notices.swap(notices_);
  }
  // Joined outside the lock; a notice still being published can hold the destructor up for about
  // notice_timeout.
  for (auto& t : notices) t.join();
}

base::Error ControlChannel::Err() const {
  base::MutexLock lk(mu_);
  return failure_;
}

bool ControlChannel::stop(base::Error why) {
  // The exchange picks one winner among racing threads; the others return false and leave failure_
  // alone.
  if (stopped_.exchange(true)) return false;
  {
    base::MutexLock lk(mu_);
    // The cause is stored before done_ fires, so a thread woken by Done finds it in Err.
    failure_ = std::move(why);
  }
  done_.Fire();
  life_->Cancel();
  if (cleanup_) cleanup_();
  raw_->Close();
  return true;
}

base::Error ControlChannel::Send(std::string_view d) {
  // The size is checked before the state: 1024 bytes pass, while 0 or 1025 give the size error
  // even on a stopped channel.
  if (d.empty() || d.size() > kMaxControlDatagram) return kErrControlDatagramSize;
  if (stopped_.load()) return base::kErrClosed;
  // A DTLS record is written whole or not at all, so a short write cannot happen here.
  return raw_->Write(d);
}

base::Result<std::string> ControlChannel::Receive() {
  if (stopped_.load()) return base::kErrClosed;
  auto d = raw_->Read();
  if (!d.ok()) {
    stop(d.error());
    return d.error();
  }
  // An oversized datagram is reported to the caller but does not stop the channel, unlike a read
  // error.
  if (d->size() > kMaxControlDatagram) return kErrOversizedControlDatagram;
  // A datagram that was read while another thread stopped the channel is dropped here.
  if (stopped_.load()) return base::kErrClosed;
  return d;
}

base::Error ControlChannel::Close() {
  if (stopped_.load()) return {};
  // Only the call that really stops an open channel tells the peer; after a failure nobody does.
  bool first = false;
  {
    base::MutexLock lk(notice_mu_);
    if (!stopped_.load()) {
      // The monitor or a failing Receive can still stop the channel between the check and this
      // call, as neither takes notice_mu_; stop then returns false and no notice is sent.
      first = stop(base::kErrClosed);
      if (first) {
        notices_.emplace_back(
            [broker = broker_, identity = identity_, session = session_, timeout = options_.notice_timeout] {
              // The notice uses a context of its own because stop has just cancelled life_. The
              // captured copies let it run without touching the channel.
              auto ctx = base::WithTimeout(base::Context::Background(), timeout);
              (void)broker->PublishConnection(ctx, identity, session, 2, "close", "");
              ctx->Cancel();
            });
      }
    }
  }
  return {};
}

void ControlChannel::monitorControl() {
  base::TimePoint next_tick = base::Clock::now() + options_.renew_interval;
  for (;;) {
    const int64_t lease = lease_.load(std::memory_order_acquire);
    // Worked out anew on each pass, so a renewed lease or a changed wall clock moves the deadline.
    const base::TimePoint lease_end = steadyAt(lease);
    // Result 0 means done_ fired. Otherwise the earlier time was reached: with 3 s of lease left
    // and the tick 5 s away, the wait ends after 3 s.
    if (base::Select({&done_}, std::min(next_tick, lease_end)) == 0) return;
    if (base::Clock::now() >= lease_end || unixNow() >= lease) {
      stop(kErrAuthorizationExpired);
      return;
    }
    if (base::Clock::now() < next_tick) continue;
    // Set before the renewal, so the interval runs from the start of the attempt: with the default
    // 5 s, an attempt that takes 7 s is followed by the next one at once.
    next_tick = base::Clock::now() + options_.renew_interval;

    // Both renewals share this deadline, which does not go past the lease: 4 s left beats a 10 s
    // timeout.
    auto ctx = base::WithDeadline(life_, std::min(lease_end, base::Clock::now() + options_.renew_timeout));
    auto renewed = broker_->RenewConnection(ctx, identity_, session_);
    if (renewed.ok() && renew_) {
      // A failed relay renewal stops the channel at once, though the account lease was renewed.
      if (base::Error err = renew_(ctx)) {
        ctx->Cancel();
        stop(kErrRelayRenewal);
        return;
      }
    }
    ctx->Cancel();
    // Stopping cancels the renewal through life_, so its error must not be judged as a refusal
    // below.
    if (done_.Fired()) return;
    if (!renewed.ok()) {
      // A failure ends the channel if the broker refused the lease or the old lease has run out
      // meanwhile.
      if (unixNow() >= lease || account::LeaseRefused(renewed.error())) {
        stop(kErrAuthorizationRevoked);
        return;
      }
      continue;  // a passing failure: the next tick tries again
    }
    lease_.store(renewed->expires, std::memory_order_release);
  }
}

}  // namespace tw::control
