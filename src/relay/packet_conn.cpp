/*
 * Moves datagrams between callers and a relay endpoint through background threads. Incoming
 * batches pass from the receive thread into a bounded queue that ReadFrom empties; outgoing
 * datagrams are sent directly by the base class, or queued for a writer thread by the buffered
 * one. The threads and callers share err_ and the deadlines under mu_, and ctx_, whose
 * cancellation wakes whoever is waiting. Threads start only after construction, and must be
 * stopped and joined before the members they use are destroyed.
 */
#include "relay/packet_conn.h"

#include <cstring>

#include "base/sync.h"
#include "relay/errors.h"
#include "relay/framing.h"

namespace tw::relay {

using base::Error;
using base::Result;
using namespace std::chrono_literals;

base::NetAddr PacketAddress() { return {"https-datagram", "authenticated-peer"}; }

PacketConn::PacketConn(std::shared_ptr<Endpoint> endpoint)
    : endpoint_(std::move(endpoint)), ctx_(base::WithCancel(base::Context::Background())) {}

Result<std::unique_ptr<PacketConn>> PacketConn::New(std::shared_ptr<Endpoint> endpoint) {
  if (!endpoint || endpoint->Base().empty()) return kErrEndpointRequired;
  std::unique_ptr<PacketConn> c(new PacketConn(std::move(endpoint)));
  c->startReceiving();
  return c;
}

PacketConn::~PacketConn() { closeReceiving(); }

void PacketConn::startReceiving() {
  receiver_ = std::jthread([this] { receiveTask(); });
}

// The stop must come first: the receive thread ends only on a failed receive or a cancelled
// context, so a join without it could wait forever.
void PacketConn::closeReceiving() {
  stop(base::kErrClosed);
  if (receiver_.joinable()) receiver_.join();
}

void PacketConn::receiveTask() {
  for (;;) {
    auto batch = endpoint_->ReceiveBatch(ctx_);
    if (!batch.ok()) {
      stop(batch.error());
      break;
    }
    bool queued = true;
    for (auto& d : *batch) {
      // Send waits while the queue is full, which holds back the next ReceiveBatch. When it gives
      // up, the rest of this batch is dropped.
      if (!queue_.Send(*ctx_, std::move(d))) {
        queued = false;
        break;
      }
    }
    if (!queued) break;
  }
  joined_.Fire();
}

// err_ is set before the cancel, so whoever the cancel wakes finds the cause already recorded. A
// later caller returns early and leaves the first error in place.
void PacketConn::stop(Error err) {
  {
    base::MutexLock lock(mu_);
    if (err_) return;
    err_ = std::move(err);
  }
  ctx_->Cancel();
}

Error PacketConn::failure() const {
  base::MutexLock lock(mu_);
  return err_ ? err_ : Error(base::kErrClosed);
}

Error PacketConn::ReadFrom(char* buf, size_t cap, size_t* n, base::NetAddr* from) {
  *n = 0;
  for (;;) {
    Error err;
    std::optional<base::TimePoint> deadline;
    std::shared_ptr<base::Signal> changed;
    {
      // The deadline and its signal are copied under one lock. A deadline set after this point
      // fires the very signal copied here, so the wait below cannot miss it.
      base::MutexLock lock(mu_);
      err = err_;
      deadline = readDeadline_;
      changed = readChanged_;
    }
    if (err) return err;
    if (deadline && base::Clock::now() >= *deadline) return base::kErrTimeout;
    int ready = base::Select({&queue_, changed.get(), ctx_.get()}, deadline);
    if (ready == 0) {
      auto d = queue_.TryRecv();
      if (!d) continue;  // another reader took it
      // A datagram taken after the connection has ended is discarded and the failure reported
      // instead.
      if (ctx_->Cancelled()) return failure();
      // A datagram is never split over two reads: with 100 bytes waiting and a cap of 60, the
      // caller gets 60 bytes, *n = 60 and kErrShortBuffer, and the other 40 are lost.
      size_t k = std::min(cap, d->size());
      if (k > 0) std::memcpy(buf, d->data(), k);
      *n = k;
      if (from) *from = PacketAddress();
      return d->size() > cap ? Error(base::kErrShortBuffer) : Error();
    }
    if (ready == 2) return failure();
    // The timer (step 2 above reports it) or a new deadline: look again.
  }
}

Error PacketConn::checkDatagram(std::string_view p, const base::NetAddr& to) {
  if (to != PacketAddress()) return kErrNotRelayPeer;
  if (p.empty() || p.size() > kMaxPacket) return kErrDatagramSize;
  return Error();
}

Result<size_t> PacketConn::WriteTo(std::string_view p, const base::NetAddr& to) {
  if (Error e = checkDatagram(p, to)) return e;
  // Held until the send is over, so unbuffered writes go out one at a time. The deadline is
  // checked after the wait for this lock, and one already past fails only this call, not the
  // connection.
  base::MutexLock write(writeMu_);
  {
    base::MutexLock lock(mu_);
    if (err_) return err_;
    if (writeDeadline_ && base::Clock::now() >= *writeDeadline_) return base::kErrTimeout;
  }
  // Derived from ctx_, so ending the connection ends the send too, while the watcher can cancel
  // this request alone.
  base::Ctx request = base::WithCancel(ctx_);
  base::Signal finished;
  std::atomic<bool> timedOut{false};
  // Ends the request when the write deadline passes, re-reading it whenever it changes.
  std::jthread watcher([&] {
    for (;;) {
      std::optional<base::TimePoint> deadline;
      std::shared_ptr<base::Signal> changed;
      {
        base::MutexLock lock(mu_);
        deadline = writeDeadline_;
        changed = writeChanged_;
      }
      int ready = base::Select({&finished, ctx_.get(), changed.get()}, deadline);
      if (ready == 0 || ready == 1) return;
      if (ready == 2) continue;
      // The deadline may have been moved or removed just as the timer ran out, so the current
      // value decides; if it has not passed, the loop waits again.
      bool passed = false;
      {
        base::MutexLock lock(mu_);
        passed = writeDeadline_ && base::Clock::now() >= *writeDeadline_;
      }
      if (passed) {
        timedOut = true;
        request->Cancel();
        return;
      }
    }
  });
  Error err = endpoint_->SendBatch(request, {std::string(p)});
  finished.Fire();
  request->Cancel();
  // The watcher refers to locals of this call and writes timedOut, so it must be finished before
  // the result is read.
  watcher.join();
  if (!err) return p.size();
  // The send can fail by itself at about the deadline, before the watcher marks it; the clock then
  // decides whether this counts as a timeout.
  bool late = timedOut.load();
  if (!late) {
    base::MutexLock lock(mu_);
    late = writeDeadline_ && base::Clock::now() >= *writeDeadline_;
  }
  if (late) err = base::kErrTimeout;
  stop(err);
  return err;
}

// Replaces the signal and fires the old one, so waiting readers wake, pick up the new pair and
// wait again. An empty t removes the deadline.
Error PacketConn::SetReadDeadline(std::optional<base::TimePoint> t) {
  std::shared_ptr<base::Signal> fired;
  {
    base::MutexLock lock(mu_);
    if (err_) return err_;
    readDeadline_ = t;
    fired = std::exchange(readChanged_, std::make_shared<base::Signal>());
  }
  fired->Fire();
  return Error();
}

Error PacketConn::SetWriteDeadline(std::optional<base::TimePoint> t) {
  std::shared_ptr<base::Signal> fired;
  {
    base::MutexLock lock(mu_);
    if (err_) return err_;
    writeDeadline_ = t;
    fired = std::exchange(writeChanged_, std::make_shared<base::Signal>());
  }
  fired->Fire();
  return Error();
}

Error PacketConn::SetDeadline(std::optional<base::TimePoint> t) {
  std::shared_ptr<base::Signal> r, w;
  {
    base::MutexLock lock(mu_);
    if (err_) return err_;
    readDeadline_ = writeDeadline_ = t;
    r = std::exchange(readChanged_, std::make_shared<base::Signal>());
    w = std::exchange(writeChanged_, std::make_shared<base::Signal>());
  }
  r->Fire();
  w->Fire();
  return Error();
}

Error PacketConn::RenewAuthorization(const base::Ctx& ctx) {
  if (ctx_->Cancelled()) return failure();
  // Only success matters here, the returned time is not kept. An error from Renew, whatever its
  // cause, ends the connection.
  auto until = endpoint_->Renew(ctx);
  if (!until.ok()) {
    stop(until.error());
    return until.error();
  }
  return Error();
}

Error PacketConn::Close() {
  stop(base::kErrClosed);
  // Waits for the receive task's last step; the thread itself is joined in the destructor. Only
  // then are the endpoint's idle connections released.
  joined_.Wait();
  endpoint_->ReleaseIdleConnections();
  return Error();
}

// ---- Buffered ----

Result<std::unique_ptr<BufferedPacketConn>> BufferedPacketConn::New(std::shared_ptr<Endpoint> endpoint) {
  if (!endpoint || endpoint->Base().empty()) return kErrEndpointRequired;
  std::unique_ptr<BufferedPacketConn> c(new BufferedPacketConn(std::move(endpoint)));
  c->startReceiving();
  c->writer_ = std::jthread([p = c.get()] { p->writerTask(); });
  return c;
}

// The writer must be joined here, because outgoing_ and writerDone_ are destroyed before the base
// destructor runs.
BufferedPacketConn::~BufferedPacketConn() {
  stop(base::kErrClosed);
  if (writer_.joinable()) writer_.join();
}

Result<size_t> BufferedPacketConn::WriteTo(std::string_view p, const base::NetAddr& to) {
  if (Error e = checkDatagram(p, to)) return e;
  {
    base::MutexLock lock(mu_);
    if (err_) return err_;
    if (writeDeadline_ && base::Clock::now() >= *writeDeadline_) return base::kErrTimeout;
    // Queued under mu_, so nothing enters the queue once a failure is recorded. err_ was just seen
    // empty under the same lock and can be set directly; the cancel follows outside it.
    if (outgoing_.TrySend(std::string(p))) return p.size();
    err_ = kErrOutgoingFull;
  }
  ctx_->Cancel();
  return Error(kErrOutgoingFull);
}

void BufferedPacketConn::writerTask() {
  // Fired on each way out of the task, since Close waits for it.
  auto done = [this] { writerDone_.Fire(); };
  for (;;) {
    std::string first;
    if (outgoing_.Recv(ctx_.get(), &first) != base::RecvStatus::kOk) return done();
    std::vector<std::string> batch{std::move(first)};
    // Counted from the first datagram, so a steady trickle cannot extend the wait. If the context
    // ends meanwhile, the batch gathered so far is dropped.
    auto gather = base::Clock::now() + kGather;
    while (batch.size() < kMaxBatch) {
      std::string d;
      auto st = outgoing_.Recv(ctx_.get(), &d, gather);
      if (st == base::RecvStatus::kTimeout) break;
      if (st != base::RecvStatus::kOk) return done();
      batch.push_back(std::move(d));
    }
    // The window starts before the first attempt and includes the time spent sending. If refusals
    // came back at once, retries would run at 100, 300, 700, 1100, 1500 and 1900 ms; the next, at
    // 2300 ms, is past the 2 s, so the connection fails. Later datagrams wait in outgoing_
    // meanwhile.
    const auto deadline = base::Clock::now() + kRetryWindow;
    for (int attempt = 0;; ++attempt) {
      Error err = endpoint_->SendBatch(ctx_, batch);
      if (!err) break;
      auto delay = attempt == 0 ? 100ms : attempt == 1 ? 200ms : 400ms;
      if (!Busy(err) || attempt > 6 || base::Clock::now() + delay >= deadline) {
        stop(err);
        return done();
      }
      if (base::SleepFor(*ctx_, delay)) return done();
    }
  }
}

Error BufferedPacketConn::Close() {
  stop(base::kErrClosed);
  // The writer also uses the endpoint, so it has to end before the base Close releases idle
  // connections.
  writerDone_.Wait();
  return PacketConn::Close();
}

}  // namespace tw::relay
