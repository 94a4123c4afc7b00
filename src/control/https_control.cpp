#include "control/https_control.h"

#include <algorithm>

#include "account/broker.h"
#include "control/native_connect.h"
#include "relay/endpoint.h"
#include "relay/packet_conn.h"
#include "rendezvous/connectivity.h"

namespace tw::control {

using base::Error;

namespace {
// A read waits at most this long before it looks at its token again: the packet connection knows only
// deadlines.
constexpr auto kReadSlice = std::chrono::milliseconds(100);
}  // namespace

base::Result<std::string> PacketDatagramTransport::ReadDatagram(const base::Context* ctx,
                                                                std::optional<base::TimePoint> deadline) {
  char buf[2048];
  for (;;) {
    if (ctx && ctx->Err()) return ctx->Err();
    auto now = base::Clock::now();
    if (deadline && now >= *deadline) return Error(base::kErrTimeout);
    std::optional<base::TimePoint> slice;
    if (ctx) slice = now + kReadSlice;
    if (deadline) slice = slice ? std::min(*slice, *deadline) : *deadline;
    if (Error err = conn_->SetReadDeadline(slice)) return err;
    size_t n = 0;
    base::NetAddr from;
    Error err = conn_->ReadFrom(buf, sizeof buf, &n, &from);
    if (base::Is(err, base::kErrTimeout)) continue;
    // A record that does not fit is not a DTLS record of ours; DTLS drops what it cannot read.
    if (base::Is(err, base::kErrShortBuffer)) continue;
    if (err) return err;
    return std::string(buf, n);
  }
}

Error PacketDatagramTransport::WriteDatagram(std::string_view datagram) {
  auto n = conn_->WriteTo(datagram, peer_);
  return n.ok() ? Error() : n.error();
}

base::Result<std::shared_ptr<ControlChannel>> ConnectHTTPSControl(
    const base::Ctx& parent, const account::Client& client, const account::Identity& identity,
    const rendezvous::AccountSession& given, const TransportIdentity& transport, ControlChannelOptions options) {
  if (given.transport != "https" || !given.viewer_kind.empty()) return Error(kErrNativeHTTPSSession);
  if (auto peers = account::sessionPeers(identity, given); !peers.ok()) return peers.error();
  auto bound = transport.bind(kHTTPSRouteLine);
  if (!bound.ok()) return bound.error();
  if (!rendezvous::HTTPSDescription(*bound)) return Error(kErrHTTPSBinding);

  auto untilExpiry = std::chrono::seconds(given.expires - client.UnixNow());
  base::Ctx ctx =
      base::WithTimeout(parent, std::max<base::Clock::duration>(untilExpiry, base::Clock::duration::zero()));
  struct Release {
    base::Ctx c;
    ~Release() { c->Cancel(); }
  } release{ctx};

  bool viewer = identity.device_id == given.viewer.id;
  rendezvous::AccountSession session = given;
  std::string remote;
  if (!viewer) {
    auto approved = client.AcceptConnection(ctx, identity, session);
    if (!approved.ok()) return approved.error();
    session = *approved;
    auto offer = waitDescription(ctx, client, identity, session, "offer", kDescriptionPollPause);
    if (!offer.ok()) return offer.error();
    remote = std::move(*offer);
  } else {
    for (;;) {
      Error err = client.PublishConnection(ctx, identity, session, 1, "offer", *bound);
      if (!err) break;
      if (account::StatusCategoryOf(err) != account::StatusCategory::kConflict) return err;
      if (Error waited = base::SleepFor(*ctx, kHTTPSOfferRetry)) return waited;
    }
    auto answer = waitDescription(ctx, client, identity, session, "answer", kDescriptionPollPause);
    if (!answer.ok()) return answer.error();
    remote = std::move(*answer);
  }
  if (!rendezvous::HTTPSDescription(remote)) return Error(kErrHTTPSPeerRoute);
  auto peer = transportPeer(remote);
  if (!peer.ok()) return peer.error();
  if (!viewer) {
    if (Error err = client.PublishConnection(ctx, identity, session, 1, "answer", *bound)) return err;
  }

  auto endpoint = relay::NewEndpoint(client.Origin(), session.id, identity.credential, &client.HTTP());
  if (!endpoint.ok()) return endpoint.error();
  auto conn = relay::NewBufferedPacketConn(*endpoint);
  if (!conn.ok()) {
    (*endpoint)->ReleaseIdleConnections();
    return conn.error();
  }
  std::shared_ptr<relay::BufferedPacketConn> packets = std::move(*conn);
  auto config = pinnedDTLSConfig(transport, *peer);
  if (!config.ok()) {
    (void)packets->Close();  // the setup error is the one to report
    return config.error();
  }
  auto dtls = DtlsConn::New(viewer ? DtlsRole::kClient : DtlsRole::kServer, *config,
                            std::make_unique<PacketDatagramTransport>(packets, relay::PacketAddress()));
  if (!dtls.ok()) {
    (void)packets->Close();  // the setup error is the one to report
    return dtls.error();
  }
  if (Error err = (*dtls)->Handshake(*ctx)) {
    (*dtls)->Close();
    (void)packets->Close();  // the setup error is the one to report
    return err;
  }
  auto cleanup = [packets] { (void)packets->Close(); };  // the channel has ended: nothing to report to
  auto renew = [packets](const base::Ctx& c) { return packets->RenewAuthorization(c); };
  return ControlChannel::newControlChannel(accountLeaseBroker(client), identity, session, std::move(*dtls), cleanup,
                                           renew, options);
}

}  // namespace tw::control
