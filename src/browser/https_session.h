// One viewer session over the account service's HTTPS packet relay (session transport "https"): a native
// viewer that reaches the host only through the relay.
//
// Two lanes carry it: the control lane, with DTLS between pinned certificates and the reliable message
// channel over it (control/https_control.h); and the media lane, over which the host forwards the agent's
// sealed video datagrams to the viewer and the viewer's HELLO to the agent (relay/forward.h). The host
// never opens the video: the viewer receives the session's keys in the session response and opens the
// datagrams itself. The agent runs in local-media mode under the stream worker supervisor; the adapter
// between them rewrites the viewer's request for the relay (UDP towards the agent, frame rate and bit rate
// capped) and starts the forwarding when the agent's session response has gone to the viewer.
//
// Threads: the caller's (set-up, then the supervisor), the supervisor's and the channels' own, the media
// forwarder and the lane lease task; none outlives ServeHTTPSAccountSession.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "account/client.h"
#include "account/identity.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "browser/worker_adapter.h"
#include "control/control_channel.h"
#include "control/message_channel.h"
#include "relay/endpoint.h"
#include "rendezvous/signal.h"

namespace tw::browser {

inline constexpr base::Kind kErrHTTPSInvitation{"explicit HTTPS host invitation required"};
inline constexpr base::Kind kErrHTTPSStreamRequest{"invalid HTTPS Stream request"};
inline constexpr base::Kind kErrHTTPSRouteMismatch{"HTTPS Stream route mismatch"};
inline constexpr base::Kind kErrSanitizedWorkerResponse{"invalid sanitized worker response"};
inline constexpr base::Kind kErrDuplicateHTTPSWorkerMedia{"duplicate HTTPS worker media identity"};

inline constexpr auto kHTTPSControlBudget = std::chrono::seconds(40);
inline constexpr auto kMediaLaneCloseDeadline = std::chrono::seconds(2);
inline constexpr auto kMediaLaneTick = std::chrono::seconds(1);
inline constexpr auto kMediaLaneRenewal = std::chrono::seconds(5);
inline constexpr int64_t kHTTPSMaxFps = 8;
inline constexpr int64_t kHTTPSMaxKbps = 384;
inline constexpr int64_t kHTTPSMaxBandwidthKiB = 48;
inline constexpr int kHTTPSMaxDatagram = 1200;

struct SanitizedHTTPSWorkerLine {
  std::string line;
  std::optional<workerReady> ready;
};
// The browser filter, then for the session response: "transport" "https", "maxDatagram" 1200 and the
// session identifier and both keys in padded standard base64, for the viewer to open the media itself.
base::Result<SanitizedHTTPSWorkerLine> sanitizeHTTPSWorkerResponse(std::string_view raw);

// The viewer's message as the agent gets it: unchanged without "transport"; a session request for "https"
// rewritten for the relay; anything else refused.
base::Result<std::string> rewriteHTTPSRequest(std::string_view message);

// The StreamWorkerPeer between the supervisor and the message channel of one HTTPS session.
class httpsWorkerAdapter final : public control::StreamWorkerPeer {
 public:
  httpsWorkerAdapter(std::shared_ptr<control::StreamWorkerPeer> channel, base::Ctx ctx,
                     std::shared_ptr<relay::Endpoint> endpoint);
  ~httpsWorkerAdapter() override;

  void Close() override { channel_->Close(); }
  const base::Signal& Done() const override { return channel_->Done(); }
  base::Error Drain(const base::Ctx& ctx) override { return channel_->Drain(ctx); }
  base::Error Err() const override { return channel_->Err(); }
  base::Result<std::string> Receive(const base::Ctx& ctx) override;
  base::Error Send(std::string raw) override;

  bool started() const;
  const base::Signal& StartedSignal() const { return startedSignal_; }
  // After the session token has ended: the forwarder's result (none when it was never started).
  base::Error WaitForwarder();

 private:
  std::shared_ptr<control::StreamWorkerPeer> channel_;
  base::Ctx ctx_;
  std::shared_ptr<relay::Endpoint> endpoint_;
  mutable base::Mutex mu_;
  bool started_ GUARDED_BY(mu_) = false;
  base::Signal startedSignal_;
  base::Chan<base::Error> pumpDone_{1};
  std::thread forwarder_ GUARDED_BY(mu_);
};

using HTTPSNotify = std::function<void(std::string_view event)>;

// Serves the session until it ends; the result is the supervisor's, or the media forwarding's when that
// ended the session.
base::Error ServeHTTPSAccountSession(const base::Ctx& parent, const account::Client& client,
                                     const account::Identity& identity, const rendezvous::AccountSession& session,
                                     const std::string& executable, const std::string& config,
                                     const HTTPSNotify& notify);

}  // namespace tw::browser
