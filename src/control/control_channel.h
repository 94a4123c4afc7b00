// ControlChannel: the DTLS datagram channel of a native or HTTPS-relay session, alive only while the account
// service keeps the session authorized.
//
// Datagrams are 1..1,024 bytes, one DTLS record each. A lease monitor task renews the session's connection
// lease every 5 s and stops the channel when the lease is refused or runs out; closing the channel by
// request publishes a signed "close" signal (sequence 2, no description) so that the peer learns at once.
//
// Threads: Send and Receive may run at once on two threads (the message channel's task and its reader);
// Close, Done, Err and AuthorizationExpiresAt from any thread. The first failure is kept; stopping happens
// once: done fires, the cleanup action runs, the DTLS connection closes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "account/client.h"
#include "account/identity.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "control/dtls_conn.h"
#include "rendezvous/signal.h"

namespace tw::control {

inline constexpr base::Kind kErrControlDatagramSize{"control datagram must be 1..1024 bytes"};
inline constexpr base::Kind kErrShortControlDatagram{"short control datagram"};
inline constexpr base::Kind kErrOversizedControlDatagram{"oversized control datagram"};
inline constexpr base::Kind kErrAuthorizationExpired{"account authorization expired"};
inline constexpr base::Kind kErrAuthorizationRevoked{"account authorization revoked or expired"};
inline constexpr base::Kind kErrRelayRenewal{"HTTPS account authorization renewal failed"};

inline constexpr size_t kMaxControlDatagram = 1024;

// The broker operations the channel needs (the account service's connection broker client implements
// them; tests put a recording fake here). Called from the lease monitor and the close-notice task.
class LeaseBroker {
 public:
  virtual ~LeaseBroker() = default;
  // The renewed session (its expires is the lease's new end), or the broker's error; errors of refusals
  // carry "HTTP" directly followed by the status.
  virtual base::Result<rendezvous::AccountSession> RenewConnection(const base::Ctx& ctx,
                                                                   const account::Identity& identity,
                                                                   const rendezvous::AccountSession& session) = 0;
  virtual base::Error PublishConnection(const base::Ctx& ctx, const account::Identity& identity,
                                        const rendezvous::AccountSession& session, uint64_t sequence,
                                        std::string_view kind, std::string_view description) = 0;
};

// The account service's connection broker (account::Client, whose operations check every answer) as the
// channel's LeaseBroker.
std::shared_ptr<LeaseBroker> accountLeaseBroker(account::Client client);

struct ControlChannelOptions {
  base::Clock::duration renew_interval = std::chrono::seconds(5);
  base::Clock::duration renew_timeout = std::chrono::seconds(10);
  base::Clock::duration notice_timeout = std::chrono::seconds(2);
};

class ControlChannel {
 public:
  // HTTPS-relay sessions: closes the relay packet connection when the channel stops.
  using Cleanup = std::function<void()>;
  // HTTPS-relay sessions: renews the relay authorization after each lease renewal, under its token.
  using Renewal = std::function<base::Error(const base::Ctx&)>;

  // Takes the established DTLS connection, sets the lease to the session's expires, and starts the monitor.
  static std::shared_ptr<ControlChannel> newControlChannel(std::shared_ptr<LeaseBroker> broker,
                                                           account::Identity identity,
                                                           rendezvous::AccountSession session,
                                                           std::unique_ptr<DtlsConn> raw, Cleanup cleanup = nullptr,
                                                           Renewal renew = nullptr, ControlChannelOptions options = {});
  // Stops the channel (without a close notice unless Close came first) and waits for its tasks.
  ~ControlChannel();
  ControlChannel(const ControlChannel&) = delete;
  ControlChannel& operator=(const ControlChannel&) = delete;

  // One datagram of 1..1,024 bytes. A write error is returned; the channel stays open.
  base::Error Send(std::string_view datagram);
  // The next datagram; blocks. A read error (the peer closing included) stops the channel and is returned.
  base::Result<std::string> Receive();
  // Sends the close notice (on a task of its own) if the channel is still open, then stops it with
  // base::kErrClosed. Always returns none.
  base::Error Close();
  const base::Signal& Done() const { return done_; }
  base::Error Err() const;
  // The end of the session's authorization as it stands (Unix seconds).
  int64_t AuthorizationExpiresAt() const { return lease_.load(std::memory_order_acquire); }
  uint16_t CipherSuite() const { return raw_->CipherSuite(); }

 private:
  ControlChannel(std::shared_ptr<LeaseBroker> broker, account::Identity identity, rendezvous::AccountSession session,
                 std::unique_ptr<DtlsConn> raw, Cleanup cleanup, Renewal renew, ControlChannelOptions options);
  // The common stopping step; true for the call that stopped the channel.
  bool stop(base::Error why);
  void monitorControl();

  const std::shared_ptr<LeaseBroker> broker_;
  const account::Identity identity_;
  const rendezvous::AccountSession session_;  // as it was when the channel was made
  const std::unique_ptr<DtlsConn> raw_;
  const Cleanup cleanup_;
  const Renewal renew_;
  const ControlChannelOptions options_;

  base::Signal done_;
  std::atomic<bool> stopped_{false};
  // Ends with the channel: bounds a renewal still running when the channel stops.
  const base::Ctx life_ = base::WithCancel(base::Context::Background());
  mutable base::Mutex mu_;
  base::Error failure_ GUARDED_BY(mu_);
  std::atomic<int64_t> lease_;
  std::thread monitor_;
  base::Mutex notice_mu_;
  std::vector<std::thread> notices_ GUARDED_BY(notice_mu_);
};

}  // namespace tw::control
