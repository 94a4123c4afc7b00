/*
 * Builds an authenticated control channel between the two devices of an account session.
 * ConnectControl trades descriptions through the account service, feeds the peer's ICE lines to
 * the agent, waits for a route and runs a DTLS handshake pinned to the peer's transport identity
 * over it. The viewer publishes an offer and waits for the answer; the host accepts, waits for the
 * offer and answers. One context, ending at the session's expiry, bounds all these steps.
 */
#include "control/native_connect.h"

#include "account/broker.h"
#include "control/dtls_conn.h"

namespace tw::control {

namespace {

// Waits pause, or until ctx ends (its error).
base::Error pauseFor(const base::Ctx& ctx, base::Clock::duration pause) {
  if (base::Select({ctx.get()}, base::Clock::now() + pause) == 0) return ctx->Err();
  return {};
}

}  // namespace

// Turns a wall-clock time into one on base::Clock by its distance from nowUnix: 1060 with a now of
// 1000 gives 60 seconds ahead. A time already past gives a point in the past.
base::TimePoint steadyAtUnix(int64_t unix, int64_t nowUnix) {
  return base::Clock::now() + std::chrono::seconds(unix - nowUnix);
}

// Polls until the first signal arrives, and that signal must be of the wanted kind. A fetch error
// or a closed session ends the wait at once; otherwise only ctx limits it.
base::Result<std::string> waitDescription(const base::Ctx& ctx, const account::Client& client,
                                          const account::Identity& id, const rendezvous::AccountSession& session,
                                          std::string_view kind, base::Clock::duration pause) {
  uint64_t cursor = 0;
  for (;;) {
    auto fetched = client.FetchConnection(ctx, id, session, cursor);
    if (!fetched.ok()) return fetched.error();
    if (fetched->closed) return kErrSessionClosed;
    if (!fetched->signals.empty()) {
      const rendezvous::Signal& first = fetched->signals.front();
      if (first.kind != kind) return kErrUnexpectedSignal;
      return first.sdp;
    }
    cursor = fetched->cursor;
    if (base::Error err = pauseFor(ctx, pause)) return err;
  }
}

// Candidates go into the agent as they are read, so an error further down leaves the earlier ones
// there.
base::Result<RemoteICE> iceDescription(IceAgent& agent, std::string_view description) {
  RemoteICE out;
  bool haveUfrag = false, havePwd = false;
  size_t candidates = 0;
  size_t pos = 0;
  while (pos <= description.size()) {
    size_t nl = description.find('\n', pos);
    // A last line without a newline runs to the end of the text. For "x\n" the second pass sees an
    // empty line at position 2, then pos becomes 3 and the loop ends.
    if (nl == std::string_view::npos) nl = description.size();
    std::string_view line = description.substr(pos, nl - pos);
    pos = nl + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("a=ice-ufrag:")) {
      if (haveUfrag) return kErrDuplicateICEUsername;
      out.ufrag = std::string(line.substr(12));
      // An empty value does not count as present, so a later non-empty line is still accepted.
      haveUfrag = !out.ufrag.empty();
    } else if (line.starts_with("a=ice-pwd:")) {
      if (havePwd) return kErrDuplicateICEPassword;
      out.pwd = std::string(line.substr(10));
      havePwd = !out.pwd.empty();
    } else if (line.starts_with("a=candidate:")) {
      if (base::Error err = agent.AddRemoteCandidate(line.substr(12))) return err;
      // Also counts candidates the agent dropped as unusable; SetRemote fails if none was kept.
      candidates++;
    }
  }
  if (!haveUfrag || !havePwd || candidates == 0) return kErrIncompleteICE;
  return out;
}

base::Result<std::shared_ptr<ControlChannel>> ConnectControl(
    const base::Ctx& parent, const account::Client& client, const account::Identity& id,
    const rendezvous::AccountSession& given, std::shared_ptr<IceAgent> agent, std::string_view localDescription,
    const TransportIdentity& transport, const ConnectOptions& options) {
  if (!given.transport.empty()) return kErrNativeTransport;
  if (auto peers = account::sessionPeers(id, given); !peers.ok()) return peers.error();
  auto bound = transport.bind(localDescription);
  if (!bound.ok()) return bound.error();
  const bool viewer = id.device_id == given.viewer.id;

  // Covers the setup only: Release cancels it on every return, and the finished channel is not
  // given it.
  base::Ctx ctx = base::WithDeadline(parent, steadyAtUnix(given.expires, client.UnixNow()));
  struct Release {
    base::Ctx& c;
    ~Release() { c->Cancel(); }
  } release{ctx};
  // An expired session stops here, before anything is accepted or published.
  if (base::Error err = ctx->Err()) return err;

  rendezvous::AccountSession session = given;
  base::Result<std::string> remote = std::string();
  if (!viewer) {
    auto approved = client.AcceptConnection(ctx, id, session);
    if (!approved.ok()) return approved.error();
    // The host goes on with the session returned by the approval, not the one passed in.
    session = *approved;
    remote = waitDescription(ctx, client, id, session, "offer", options.poll_pause);
  } else {
    for (;;) {
      base::Error err = client.PublishConnection(ctx, id, session, 1, "offer", *bound);
      if (!err) break;
      // Only a conflict is retried, after retry_pause and until ctx ends; other errors are final.
      if (account::StatusCategoryOf(err) != account::StatusCategory::kConflict) return err;
      if (base::Error waited = pauseFor(ctx, options.retry_pause)) return waited;
    }
    remote = waitDescription(ctx, client, id, session, "answer", options.poll_pause);
  }
  if (!remote.ok()) return remote.error();

  // The peer's identity is read first, so a description without a valid one adds no candidates to
  // the agent.
  auto peer = transportPeer(*remote);
  if (!peer.ok()) return peer.error();
  auto ice = iceDescription(*agent, *remote);
  if (!ice.ok()) return ice.error();
  // The remote side is set before the answer goes out, so the host answers the viewer's first checks.
  if (base::Error err = agent->SetRemote(ice->ufrag, ice->pwd)) return err;
  if (!viewer) {
    if (base::Error err = client.PublishConnection(ctx, id, session, 1, "answer", *bound)) return err;
  }
  auto conn = agent->Connect(ctx);
  if (!conn.ok()) return conn.error();

  auto config = pinnedDTLSConfig(transport, *peer);
  if (!config.ok()) {
    (*conn)->Close();
    return config.error();
  }
  // The roles must be opposite: the viewer opens the handshake and the host answers it.
  auto dtls = DtlsConn::New(viewer ? DtlsRole::kClient : DtlsRole::kServer, *config, std::move(*conn));
  if (!dtls.ok()) return dtls.error();  // New closed the ICE connection, and with it the agent
  if (base::Error err = (*dtls)->Handshake(*ctx)) {
    (*dtls)->Close();
    return err;
  }
  return ControlChannel::newControlChannel(accountLeaseBroker(client), id, session, std::move(*dtls), nullptr, nullptr,
                                           options.channel);
}

}  // namespace tw::control
