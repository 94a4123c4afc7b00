// The HTTPS control route: the control channel of a native session that travels over the account service's
// packet relay instead of ICE (session transport "https").
//
// The two peers exchange a signed offer and answer through the account service whose description holds no
// ICE data, only the route line "a=tidewell-route:https-v1" and the certificate binding lines; then DTLS with
// the pinned certificates runs over a buffered packet connection on the session's control lane. The channel's
// stop closes the packet connection (not the lane), and each lease renewal also renews the lane.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "account/client.h"
#include "account/identity.h"
#include "base/context.h"
#include "base/error.h"
#include "base/packet_conn.h"
#include "control/control_channel.h"
#include "control/datagram_transport.h"
#include "control/transport_identity.h"
#include "rendezvous/signal.h"

namespace tw::control {

inline constexpr base::Kind kErrNativeHTTPSSession{"explicit native HTTPS session required"};
inline constexpr base::Kind kErrHTTPSBinding{"invalid HTTPS certificate binding"};
inline constexpr base::Kind kErrHTTPSPeerRoute{"signed peer route does not match HTTPS session"};

inline constexpr std::string_view kHTTPSRouteLine = "a=tidewell-route:https-v1";
inline constexpr auto kHTTPSOfferRetry = std::chrono::milliseconds(100);
inline constexpr auto kDescriptionPollPause = std::chrono::milliseconds(250);

// Datagrams over a packet connection with one peer (a relay lane), for DTLS. Owns the connection.
class PacketDatagramTransport : public DatagramTransport {
 public:
  PacketDatagramTransport(std::shared_ptr<base::PacketConn> conn, base::NetAddr peer)
      : conn_(std::move(conn)), peer_(std::move(peer)) {}
  base::Result<std::string> ReadDatagram(const base::Context* ctx, std::optional<base::TimePoint> deadline) override;
  base::Error WriteDatagram(std::string_view datagram) override;
  void Close() override { (void)conn_->Close(); }  // the interface's Close reports nothing

 private:
  std::shared_ptr<base::PacketConn> conn_;
  base::NetAddr peer_;
};

// Sets up the control channel of an "https" session (no viewer kind) in the role the identity has in it:
// the host accepts the session, waits for the viewer's signed offer and answers; the viewer publishes its
// offer (retrying HTTP409 every 100 ms) and waits for the answer. Bounded by ctx and the session's expiry.
// On success the channel owns the DTLS connection and the relay packet connection.
base::Result<std::shared_ptr<ControlChannel>> ConnectHTTPSControl(const base::Ctx& ctx, const account::Client& client,
                                                                  const account::Identity& identity,
                                                                  const rendezvous::AccountSession& session,
                                                                  const TransportIdentity& transport,
                                                                  ControlChannelOptions options = {});

}  // namespace tw::control
