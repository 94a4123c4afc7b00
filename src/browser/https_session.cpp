#include "browser/https_session.h"

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/json.h"
#include "base/sync.h"
#include "browser/peer.h"
#include "control/https_control.h"
#include "control/stream_worker.h"
#include "control/transport_identity.h"
#include "media/receiver.h"
#include "relay/forward.h"

namespace tw::browser {

using base::Error;

namespace {

// The value of a request limit: the given integer when it is 1..max, else max.
nlohmann::json capped(const nlohmann::json& object, const char* key, int64_t max) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return max;
  int64_t v = 0;
  if (it->is_number_unsigned()) {
    uint64_t u = it->get<uint64_t>();
    if (u > static_cast<uint64_t>(max)) return max;
    v = static_cast<int64_t>(u);
  } else {
    v = it->get<int64_t>();
  }
  if (v <= 0 || v > max) return max;
  return v;
}

}  // namespace

base::Result<std::string> rewriteHTTPSRequest(std::string_view message) {
  if (!validMessage(message)) return Error(kErrHTTPSStreamRequest);
  nlohmann::json object = nlohmann::json::parse(message, nullptr, false);
  if (!object.is_object()) return Error(kErrHTTPSStreamRequest);
  auto transport = object.find("transport");
  if (transport == object.end()) return std::string(message);
  if (!transport->is_string() || transport->get<std::string>() != "https") return Error(kErrHTTPSRouteMismatch);
  object["transport"] = "udp";
  object["fps"] = capped(object, "fps", kHTTPSMaxFps);
  object["kbps"] = capped(object, "kbps", kHTTPSMaxKbps);
  object["bandwidthKiB"] = capped(object, "bandwidthKiB", kHTTPSMaxBandwidthKiB);
  object["compression"] = "bitrate";
  object.erase("crf");
  return base::EncodeCompact(object);
}

base::Result<SanitizedHTTPSWorkerLine> sanitizeHTTPSWorkerResponse(std::string_view raw) {
  auto clean = sanitizeWorkerResponse(raw);
  if (!clean.ok()) return clean.error();
  SanitizedHTTPSWorkerLine out{std::move(clean->line), std::move(clean->ready)};
  if (!out.ready) return out;
  nlohmann::json object = nlohmann::json::parse(out.line, nullptr, false);
  if (!object.is_object()) return Error(kErrSanitizedWorkerResponse);
  object["transport"] = "https";
  object["maxDatagram"] = kHTTPSMaxDatagram;
  object["session"] = base::Base64StdEncode(out.ready->Session);
  object["videoKey"] = base::Base64StdEncode(out.ready->Video);
  object["helloKey"] = base::Base64StdEncode(out.ready->Hello);
  out.line = base::EncodeCompact(object);
  return out;
}

httpsWorkerAdapter::httpsWorkerAdapter(std::shared_ptr<control::StreamWorkerPeer> channel, base::Ctx ctx,
                                       std::shared_ptr<relay::Endpoint> endpoint)
    : channel_(std::move(channel)), ctx_(std::move(ctx)), endpoint_(std::move(endpoint)) {}

httpsWorkerAdapter::~httpsWorkerAdapter() {
  ctx_->Cancel();
  (void)WaitForwarder();
}

bool httpsWorkerAdapter::started() const {
  base::MutexLock lk(mu_);
  return started_;
}

base::Result<std::string> httpsWorkerAdapter::Receive(const base::Ctx& ctx) {
  auto message = channel_->Receive(ctx);
  if (!message.ok()) return message.error();
  return rewriteHTTPSRequest(*message);
}

Error httpsWorkerAdapter::Send(std::string raw) {
  auto clean = sanitizeHTTPSWorkerResponse(raw);
  if (!clean.ok()) return clean.error();
  if (!clean->ready) return channel_->Send(std::move(clean->line));
  const workerReady ready = *clean->ready;
  // The agent sends sound only to a viewer that asked for it, and then says so in this response.
  const nlohmann::json answer = nlohmann::json::parse(clean->line, nullptr, false);
  const bool audio = answer.is_object() && answer.value("audio", nlohmann::json()) == true;
  auto receiver = media::NewReceiver(ready.Session, ready.Video, ready.Hello);
  if (!receiver.ok()) return receiver.error();
  {
    base::MutexLock lk(mu_);
    if (started_) return kErrDuplicateHTTPSWorkerMedia;
    // The viewer has the session response before any media can flow.
    if (Error err = channel_->Send(std::move(clean->line))) return err;
    started_ = true;
    forwarder_ = std::thread([this, hello = (*receiver)->Hello(), port = ready.Port, audio] {
      base::UdpAddr agent{0x7f000001, static_cast<uint16_t>(port)};
      Error err = relay::ForwardLocalStream(ctx_, endpoint_, &agent, hello, audio);
      ctx_->Cancel();
      pumpDone_.TrySend(err);
    });
  }
  startedSignal_.Fire();
  return {};
}

Error httpsWorkerAdapter::WaitForwarder() {
  std::thread forwarder;
  {
    base::MutexLock lk(mu_);
    if (!started_) return {};
    forwarder.swap(forwarder_);
  }
  if (!forwarder.joinable()) return {};
  Error err;
  pumpDone_.Recv(nullptr, &err);
  forwarder.join();
  return err;
}

namespace {

// Keeps the media lane alive for as long as the account authorisation lasts: renewed on the first tick
// after the forwarding started and then after each advance of the control channel's authorisation.
void leaseMediaLane(const base::Ctx& session, control::ControlChannel& control, relay::Endpoint& endpoint,
                    const httpsWorkerAdapter& adapter, const account::Client& client) {
  switch (base::Select({&adapter.StartedSignal(), &control.Done(), session.get()})) {
    case 0:
      break;
    case 1:
      session->Cancel();
      return;
    default:
      return;
  }
  int64_t renewed = INT64_MIN;
  for (;;) {
    int which = base::Select({&control.Done(), session.get()}, base::Clock::now() + kMediaLaneTick);
    if (which == 0) {
      session->Cancel();
      return;
    }
    if (which == 1) return;
    int64_t expires = control.AuthorizationExpiresAt();
    if (expires <= client.UnixNow()) {
      session->Cancel();
      return;
    }
    if (expires > renewed) {
      base::Ctx renewing = base::WithTimeout(session, kMediaLaneRenewal);
      auto lease = endpoint.Renew(renewing);
      renewing->Cancel();
      if (!lease.ok()) {
        session->Cancel();
        return;
      }
      renewed = expires;
    }
  }
}

}  // namespace

Error ServeHTTPSAccountSession(const base::Ctx& parent, const account::Client& client,
                               const account::Identity& identity, const rendezvous::AccountSession& session,
                               const std::string& executable, const std::string& config, const HTTPSNotify& notify) {
  if (session.transport != "https" || session.host.id != identity.device_id) return kErrHTTPSInvitation;
  auto transport = control::NewTransportIdentity();
  if (!transport.ok()) return transport.error();

  base::Ctx connecting = base::WithTimeout(parent, kHTTPSControlBudget);
  auto connected = control::ConnectHTTPSControl(connecting, client, identity, session, *transport);
  connecting->Cancel();
  if (!connected.ok()) return connected.error();
  std::shared_ptr<control::ControlChannel> control = std::move(*connected);
  struct CloseControl {
    control::ControlChannel& c;
    ~CloseControl() { (void)c.Close(); }  // teardown: the session's result is already decided
  } closeControl{*control};

  auto lane = relay::MediaLane(session.id);
  if (!lane.ok()) return lane.error();
  auto created = relay::NewEndpoint(client.Origin(), *lane, identity.credential, &client.HTTP());
  if (!created.ok()) return created.error();
  std::shared_ptr<relay::Endpoint> endpoint = std::move(*created);
  struct CloseLane {
    relay::Endpoint& e;
    ~CloseLane() {
      base::Ctx closing = base::WithTimeout(base::Context::Background(), kMediaLaneCloseDeadline);
      (void)e.Close(closing);
      closing->Cancel();
      e.ReleaseIdleConnections();
    }
  } closeLane{*endpoint};

  base::Ctx sessionCtx = base::WithCancel(parent);
  struct CancelSession {
    base::Ctx c;
    ~CancelSession() { c->Cancel(); }
  } cancelSession{sessionCtx};

  std::shared_ptr<control::StreamWorkerPeer> channel = control::MessageChannel::NewMessageChannel(sessionCtx, control);
  httpsWorkerAdapter adapter(channel, sessionCtx, endpoint);
  std::thread leaser([&] { leaseMediaLane(sessionCtx, *control, *endpoint, adapter, client); });
  struct JoinLeaser {
    base::Ctx c;
    std::thread& t;
    ~JoinLeaser() {
      c->Cancel();
      if (t.joinable()) t.join();
    }
  } joinLeaser{sessionCtx, leaser};

  if (notify) notify("connected");
  Error result = control::ServeLocalStreamWorker(sessionCtx, adapter, executable, config);
  sessionCtx->Cancel();
  if (adapter.started()) {
    Error forwarded = adapter.WaitForwarder();
    if (!result || base::Is(result, base::kErrCanceled)) result = forwarded;
  }
  leaser.join();
  return result;
}

}  // namespace tw::browser
