#include "control/host_session.h"

#include "base/net.h"
#include "control/message_channel.h"
#include "control/stream_worker.h"

namespace tw::control {

using agent::UdpPortHandover;

IceSettings hostICEConfig(const HostOptions& options, uint16_t port) {
  IceSettings s;
  s.controlling = false;
  s.port = port;
  if (options.public_ip.empty()) {
    s.stun = options.stun;
  } else {
    s.public_ip = options.public_ip;
  }
  return s;
}

base::Error serveHostSession(const base::Ctx& ctx, const account::Client& client, const account::Identity& id,
                             const rendezvous::AccountSession& session, const HostOptions& options,
                             const HostSessionOptions& tuning) {
  // The port is taken first so that one held by another program fails with the system's own error;
  // libnice cannot run over a socket it did not create, so it binds the port again once ours lets go
  // (agent/port_handover.h retries when someone else took it in between).
  std::shared_ptr<IceAgent> agent;
  UdpPortHandover handover{.port = static_cast<uint16_t>(options.ice_port)};
  handover.seams = tuning.port_seams;
  auto port = agent::HandOverUdpPort(
      std::move(handover),
      [&](uint16_t p) -> base::Error {
        IceSettings settings = hostICEConfig(options, p);
        settings.local_addresses = tuning.local_addresses;
        auto made = IceAgent::New(settings);
        if (!made.ok()) return made.error();
        base::Error err = (*made)->Gather(ctx, tuning.gather_limit, kErrHostGatherTimeout);
        if (err) {
          (*made)->Close();
          return err;
        }
        agent = std::move(*made);
        return {};
      },
      kErrIceGatherStart);
  if (!port.ok()) return port.error();
  struct CloseAgent {
    std::shared_ptr<IceAgent>& a;
    ~CloseAgent() { a->Close(); }
  } closeAgent{agent};

  auto creds = agent->LocalCredentials();
  if (!creds.ok()) return creds.error();
  std::vector<std::string> candidates = agent->LocalCandidates();
  if (candidates.empty()) return kErrHostCandidates;
  std::string description = "a=ice-ufrag:" + creds->first + "\r\na=ice-pwd:" + creds->second + "\r\n";
  for (const auto& c : candidates) description += "a=candidate:" + c + "\r\n";
  if (description.size() > kMaxHostDescription) return kErrHostDescription;

  auto transport = NewTransportIdentity();
  if (!transport.ok()) return transport.error();
  base::Ctx connect = base::WithTimeout(ctx, tuning.connect_limit);
  auto channel = ConnectControl(connect, client, id, session, agent, description, *transport, tuning.connect);
  connect->Cancel();
  if (!channel.ok()) return channel.error();
  struct CloseChannel {
    std::shared_ptr<ControlChannel>& c;
    ~CloseChannel() { (void)c->Close(); }  // teardown: the session's result is already decided
  } closeChannel{*channel};

  if (options.notify) options.notify("connected");
  auto messages = MessageChannel::NewMessageChannel(ctx, *channel);
  return ServeStreamWorker(ctx, *messages, options.worker, options.config);
}

SessionHandler nativeSessionHandler(account::Client client, HostOptions options, HostSessionOptions tuning) {
  return [client = std::move(client), options = std::move(options), tuning = std::move(tuning)](
             const base::Ctx& ctx, const account::Identity& id, const rendezvous::AccountSession& session) {
    return serveHostSession(ctx, client, id, session, options, tuning);
  };
}

}  // namespace tw::control
