// An in-memory viewer for the stream worker supervisor, the worker adapter and the media pump: the test
// plays the viewer by pushing messages and reading what was sent, and can make the transport fail.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "browser/media_peer.h"

namespace tw::test {

inline constexpr base::Kind kErrFakePeerClosed{"fake viewer closed"};

// Base is MediaPeer or an interface derived from it; a test adds that interface's own operations.
template <typename Base = browser::MediaPeer>
class BasicFakeStreamPeer : public Base {
 public:
  // Messages from the viewer, in order.
  void Push(std::string message) { incoming_.TrySend(std::move(message)); }
  // The transport fails with err: Done fires, Receive and Send fail with it.
  void Fail(base::Error err) {
    {
      std::lock_guard lk(mu_);
      if (!err_) err_ = std::move(err);
    }
    done_.Fire();
    cv_.notify_all();
  }
  // Send fails with err from now on (the peer itself stays up).
  void FailSends(base::Error err) {
    std::lock_guard lk(mu_);
    sendErr_ = std::move(err);
  }
  // WriteRTP fails with err from now on.
  void FailRTP(base::Error err) {
    std::lock_guard lk(mu_);
    rtpErr_ = std::move(err);
  }
  // WriteRTP fails with err for the packet `raw` only, as the track refuses one bad packet.
  void FailRTPOn(std::string raw, base::Error err) {
    std::lock_guard lk(mu_);
    refuse_ = std::move(raw);
    refuseErr_ = std::move(err);
  }

  std::vector<std::string> Sent() const {
    std::lock_guard lk(mu_);
    return sent_;
  }
  // Waits until n messages have been sent; false after the limit.
  bool WaitSent(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return sent_.size() >= n; });
  }
  // Waits until a sent message satisfies pred; false after the limit.
  bool WaitSentMatching(const std::function<bool(const std::string&)>& pred,
                        std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] {
      for (const auto& s : sent_) {
        if (pred(s)) return true;
      }
      return false;
    });
  }
  std::vector<std::string> Rtp() const {
    std::lock_guard lk(mu_);
    return rtp_;
  }
  bool WaitRtp(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return rtp_.size() >= n; });
  }
  // What WriteAudioRTP took, in order.
  std::vector<std::string> AudioRtp() const {
    std::lock_guard lk(mu_);
    return audio_;
  }
  int drains() const {
    std::lock_guard lk(mu_);
    return drains_;
  }
  int closes() const {
    std::lock_guard lk(mu_);
    return closes_;
  }

  void Close() override {
    {
      std::lock_guard lk(mu_);
      ++closes_;
      if (!err_) err_ = kErrFakePeerClosed;
    }
    done_.Fire();
    cv_.notify_all();
  }
  const base::Signal& Done() const override { return done_; }
  base::Error Drain(const base::Ctx&) override {
    std::lock_guard lk(mu_);
    ++drains_;
    return err_;
  }
  base::Error Err() const override {
    std::lock_guard lk(mu_);
    return err_;
  }
  base::Result<std::string> Receive(const base::Ctx& ctx) override {
    for (;;) {
      if (done_.Fired()) return Err();
      if (auto m = incoming_.TryRecv()) return std::move(*m);
      if (ctx->Cancelled()) return ctx->Err();
      base::Select({&incoming_, &done_, ctx.get()});
    }
  }
  base::Error Send(std::string message) override {
    {
      std::lock_guard lk(mu_);
      if (err_) return err_;
      if (sendErr_) return sendErr_;
      sent_.push_back(std::move(message));
    }
    cv_.notify_all();
    return base::Error();
  }
  base::Error WriteRTP(std::string_view raw) override {
    {
      std::lock_guard lk(mu_);
      if (err_) return err_;
      if (rtpErr_) return rtpErr_;
      if (refuseErr_ && raw == refuse_) return refuseErr_;
      rtp_.emplace_back(raw);
    }
    cv_.notify_all();
    return base::Error();
  }
  base::Error WriteAudioRTP(std::string_view raw) override {
    {
      std::lock_guard lk(mu_);
      if (err_) return err_;
      audio_.emplace_back(raw);
    }
    cv_.notify_all();
    return base::Error();
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string refuse_;
  base::Error refuseErr_;
  base::Chan<std::string> incoming_{1024};
  base::Signal done_;
  base::Error err_, sendErr_, rtpErr_;
  std::vector<std::string> sent_, rtp_, audio_;
  int drains_ = 0, closes_ = 0;
};

using FakeStreamPeer = BasicFakeStreamPeer<>;

}  // namespace tw::test
