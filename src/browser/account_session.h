// One browser session brokered by the account service (session transport "webrtc"): the invitation check,
// acceptance, the signed offer and answer, the wait for the browser's "control" channel, then the stream
// worker until the session ends, with a lease monitor beside it and a signed "close" on the way out.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "account/client.h"
#include "account/identity.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "browser/media_peer.h"
#include "browser/peer.h"
#include "rendezvous/signal.h"

namespace tw::browser {

inline constexpr base::Kind kErrWebRTCInvitation{"WebRTC host invitation required"};
inline constexpr base::Kind kErrViewerClosedInvitation{"viewer closed invitation"};
inline constexpr base::Kind kErrSignedOffer{"signed offer required"};

// Offer, answer and the channel opening share this budget.
inline constexpr auto kHandshakeBudget = std::chrono::seconds(40);
inline constexpr auto kOfferPollPause = std::chrono::milliseconds(250);
// The lease monitor wakes at least this often; each renewal is bounded by the lease's end and this.
inline constexpr auto kLeaseWake = std::chrono::seconds(5);
inline constexpr auto kRenewalBound = std::chrono::seconds(10);
// The "close" signal on the way out, on a token of its own.
inline constexpr auto kCloseSignalDeadline = std::chrono::seconds(2);

// The browser peer as the account session drives it: the worker's operations plus the answer and the
// channel-open signal.
class SessionPeer : public MediaPeer {
 public:
  // The complete answer (every ICE candidate in it) to the browser's complete offer.
  virtual base::Result<std::string> Answer(const base::Ctx& ctx, std::string_view offer) = 0;
  // Fires once the browser's "control" channel is open.
  virtual const base::Signal& Ready() const = 0;
};

using NewSessionPeer = std::function<base::Result<std::shared_ptr<SessionPeer>>()>;
using SessionNotify = std::function<void(std::string_view event)>;

// Serves the session until it ends: none when the stream worker ended without error, else the first error
// that ended it. newPeer creates the browser peer (after acceptance); notify, when set, gets "connected" once
// the channel is open and before the worker starts.
base::Error serveAccountSession(const base::Ctx& parent, const account::Client& client,
                                const account::Identity& identity, const rendezvous::AccountSession& session,
                                const std::string& worker, const std::string& config, const NewSessionPeer& newPeer,
                                const SessionNotify& notify);

// The session over the WebRTC peer (NewWithNetwork with network).
base::Error ServeAccountSession(const base::Ctx& parent, const account::Client& client,
                                const account::Identity& identity, const rendezvous::AccountSession& session,
                                const std::string& worker, const std::string& config, const NetworkOptions& network,
                                const SessionNotify& notify);

}  // namespace tw::browser
