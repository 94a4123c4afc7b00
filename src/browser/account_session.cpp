#include "browser/account_session.h"

#include <algorithm>
#include <thread>

#include "account/broker.h"
#include "browser/worker_adapter.h"

namespace tw::browser {

using base::Error;

namespace {

// Keeps the session's lease alive; ends the session (cancel, then close the peer) when it is lost.
void monitorLease(const base::Ctx& session, const account::Client& client, const account::Identity& identity,
                  const rendezvous::AccountSession& approved, SessionPeer& peer) {
  int64_t expires = approved.expires;
  auto endSession = [&] {
    session->Cancel();
    peer.Close();
  };
  for (;;) {
    int64_t wait = expires - client.UnixNow();
    if (wait <= 0) return endSession();
    auto timer = std::min<base::Clock::duration>(std::chrono::seconds(wait), kLeaseWake);
    if (session->WaitUntil(base::Clock::now() + timer)) return;  // ended by someone else: leave the peer
    if (client.UnixNow() >= expires) return endSession();
    auto untilExpiry = std::chrono::seconds(std::max<int64_t>(expires - client.UnixNow(), 0));
    base::Ctx renewing = base::WithTimeout(session, std::min<base::Clock::duration>(untilExpiry, kRenewalBound));
    auto renewed = client.RenewConnection(renewing, identity, approved);
    renewing->Cancel();
    if (renewed.ok()) {
      expires = renewed->expires;
      continue;
    }
    if (account::LeaseRefused(renewed.error()) || client.UnixNow() >= expires) return endSession();
  }
}

// The WebRTC peer as the session drives it.
class WebRTCSessionPeer final : public SessionPeer {
 public:
  explicit WebRTCSessionPeer(std::shared_ptr<Peer> p) : p_(std::move(p)) {}
  base::Result<std::string> Answer(const base::Ctx& ctx, std::string_view offer) override {
    return p_->Answer(ctx, offer);
  }
  const base::Signal& Ready() const override { return p_->Ready(); }
  void Close() override { p_->Close(); }
  const base::Signal& Done() const override { return p_->Done(); }
  Error Drain(const base::Ctx& ctx) override { return p_->Drain(ctx); }
  Error Err() const override { return p_->Err(); }
  base::Result<std::string> Receive(const base::Ctx& ctx) override { return p_->Receive(ctx); }
  Error Send(std::string message) override { return p_->Send(std::move(message)); }
  Error WriteRTP(std::string_view raw) override { return p_->WriteRTP(raw); }
  Error WriteAudioRTP(std::string_view raw) override { return p_->WriteAudioRTP(raw); }

 private:
  std::shared_ptr<Peer> p_;
};

}  // namespace

Error ServeAccountSession(const base::Ctx& parent, const account::Client& client, const account::Identity& identity,
                          const rendezvous::AccountSession& session, const std::string& worker,
                          const std::string& config, const NetworkOptions& network, const SessionNotify& notify) {
  auto newPeer = [&network]() -> base::Result<std::shared_ptr<SessionPeer>> {
    auto p = Peer::NewWithNetwork(network);
    if (!p.ok()) return p.error();
    return std::shared_ptr<SessionPeer>(std::make_shared<WebRTCSessionPeer>(std::move(*p)));
  };
  return serveAccountSession(parent, client, identity, session, worker, config, newPeer, notify);
}

Error serveAccountSession(const base::Ctx& parent, const account::Client& client, const account::Identity& identity,
                          const rendezvous::AccountSession& session, const std::string& worker,
                          const std::string& config, const NewSessionPeer& newPeer, const SessionNotify& notify) {
  if (session.transport != "webrtc" || session.host.id != identity.device_id) return kErrWebRTCInvitation;
  if (auto peers = account::ValidateConnection(identity, session); !peers.ok()) return peers.error();
  auto accepted = client.AcceptConnection(parent, identity, session);
  if (!accepted.ok()) return accepted.error();
  const rendezvous::AccountSession approved = std::move(*accepted);

  base::Ctx sessionCtx = base::WithCancel(parent);
  bool answered = false;
  // Every way out from here: the signed "close", on a token that outlives the caller's.
  struct Close {
    const account::Client& client;
    const account::Identity& identity;
    const rendezvous::AccountSession& approved;
    const bool& answered;
    base::Ctx session;
    ~Close() {
      base::Ctx closing = base::WithTimeout(base::Context::Background(), kCloseSignalDeadline);
      (void)client.PublishConnection(closing, identity, approved, answered ? 2 : 1, "close", "");
      closing->Cancel();
      session->Cancel();
    }
  } publishClose{client, identity, approved, answered, sessionCtx};

  auto created = newPeer();
  if (!created.ok()) return created.error();
  std::shared_ptr<SessionPeer> peer = std::move(*created);
  struct ClosePeer {
    SessionPeer& peer;
    ~ClosePeer() { peer.Close(); }
  } closePeer{*peer};

  std::thread monitor([&] { monitorLease(sessionCtx, client, identity, approved, *peer); });
  base::Ctx handshake = base::WithTimeout(sessionCtx, kHandshakeBudget);
  // Runs before the peer is closed and the "close" is published.
  struct StopMonitor {
    base::Ctx handshake, session;
    std::thread& monitor;
    ~StopMonitor() {
      handshake->Cancel();
      session->Cancel();
      monitor.join();
    }
  } stopMonitor{handshake, sessionCtx, monitor};

  // A call still under way when the budget runs out fails as a lost connection; the session reports that
  // the budget ran out (which of the two a loaded machine gives must not depend on timing).
  auto overBudget = [&](Error err) {
    Error ended = handshake->Err();
    return base::Is(ended, base::kErrDeadlineExceeded) ? ended : err;
  };
  std::string offer;
  for (;;) {
    auto fetched = client.FetchConnection(handshake, identity, approved, 0);
    if (!fetched.ok()) return overBudget(fetched.error());
    if (fetched->closed) return kErrViewerClosedInvitation;
    if (fetched->signals.empty()) {
      if (Error err = base::SleepFor(*handshake, kOfferPollPause)) return err;
      continue;
    }
    if (fetched->signals.size() != 1 || fetched->signals[0].kind != "offer") return kErrSignedOffer;
    offer = fetched->signals[0].sdp;
    break;
  }

  auto answer = peer->Answer(handshake, offer);
  if (!answer.ok()) return answer.error();
  if (Error err = client.PublishConnection(handshake, identity, approved, 1, "answer", *answer)) {
    return overBudget(err);
  }
  answered = true;

  switch (base::Select({&peer->Ready(), &peer->Done(), handshake.get()})) {
    case 0:
      break;
    case 1:
      return peer->Err();
    default:
      return handshake->Err();
  }

  if (notify) notify("connected");
  return ServeWorker(sessionCtx, *peer, worker, config);
}

}  // namespace tw::browser
