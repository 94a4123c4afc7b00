#include "relayed.h"

#include <fstream>
#include <iostream>
#include <thread>

#include <nlohmann/json.hpp>

#include "account/client.h"
#include "account/identity.h"
#include "base/chan.h"
#include "control/https_control.h"
#include "control/message_channel.h"
#include "control/transport_identity.h"
#include "media/viewer_media.h"
#include "relay/endpoint.h"
#include "window.h"

namespace tw::viewer {

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Pulls the media lane into a bounded queue on a thread of its own, so that the media reader can wait with a
// deadline while one /receive is held open by the relay.
class LaneReader {
 public:
  LaneReader(std::shared_ptr<relay::Endpoint> lane, base::Ctx ctx) : lane_(std::move(lane)), ctx_(std::move(ctx)) {
    thread_ = std::thread([this] { run(); });
  }
  ~LaneReader() {
    ctx_->Cancel();
    thread_.join();
  }
  base::Result<std::string> Next(base::TimePoint deadline) {
    std::string d;
    switch (queue_.Recv(ctx_.get(), &d, deadline)) {
      case base::RecvStatus::kOk:
        return d;
      case base::RecvStatus::kTimeout:
        return base::Error(base::kErrTimeout);
      default:
        return failure_ ? failure_ : base::Error(base::kErrClosed);
    }
  }

 private:
  void run() {
    while (!ctx_->Err()) {
      auto batch = lane_->ReceiveBatch(ctx_);
      if (!batch.ok()) {
        failure_ = batch.error();
        break;
      }
      for (auto& d : *batch) {
        if (!queue_.Send(*ctx_, std::move(d))) break;
      }
    }
    queue_.Close();
  }

  std::shared_ptr<relay::Endpoint> lane_;
  base::Ctx ctx_;
  base::Chan<std::string> queue_{256};
  base::Error failure_;  // written before the queue closes, read after
  std::thread thread_;
};

}  // namespace

int runRelayed(const BrokeredOptions& o) {
  auto identity = account::Load(o.account_state);
  if (!identity.ok()) return fail("cannot read the viewer identity: " + identity.error().message());
  auto client = account::Client::New(identity->origin, o.development);
  if (!client.ok()) return fail(client.error().message());

  auto root = base::WithCancel(base::Context::Background());
  auto openCtx = base::WithTimeout(root, 20s);
  auto session = client->OpenConnection(openCtx, *identity, o.host, "https");
  if (!session.ok()) return fail("cannot open an HTTPS session with the host: " + session.error().message());
  progress("HTTPS session opened, waiting for the host");

  auto transport = control::NewTransportIdentity();
  if (!transport.ok()) return fail(transport.error().message());
  auto connectCtx = base::WithTimeout(root, 40s);
  auto channel = control::ConnectHTTPSControl(connectCtx, *client, *identity, *session, *transport);
  connectCtx->Cancel();
  if (!channel.ok()) return fail("cannot connect to the host through the relay: " + channel.error().message());
  progress("connected to the host through the relay");

  auto messages = control::MessageChannel::NewMessageChannel(root, *channel);
  auto& ch = *messages;
  json req = {{"version", 1}, {"width", o.width}, {"height", o.height},
              {"fps", o.fps}, {"kbps", o.kbps},   {"transport", "https"}};
  if (base::Error err = ch.Send(R"({"type":"stream","version":1})")) return fail(err.message());
  if (base::Error err = ch.Send(req.dump())) return fail(err.message());
  auto waitCtx = base::WithTimeout(root, 30s);
  auto resp = awaitKey(ch, waitCtx, "videoKey");
  if (!resp.ok()) return fail("no stream response: " + resp.error().message());
  if ((*resp).value("transport", "") != "https") return fail("the host offered no relayed media");

  auto lane = relay::MediaLane(session->id);
  if (!lane.ok()) return fail(lane.error().message());
  auto endpoint = relay::NewEndpoint(client->Origin(), *lane, identity->credential, &client->HTTP());
  if (!endpoint.ok()) return fail(endpoint.error().message());
  std::shared_ptr<relay::Endpoint> mediaLane = std::move(*endpoint);
  auto reader = std::make_unique<LaneReader>(mediaLane, base::WithCancel(root));
  auto v = media::ViewerMedia::Over(
      *resp, {[mediaLane, root](std::string_view d) { return mediaLane->SendBatch(root, {std::string(d)}); },
              [&reader](base::TimePoint deadline) { return reader->Next(deadline); }});
  if (!v.ok()) return fail(v.error().message());
  progress("media lane up, receiving");

  if (o.window) {
    int status = runChannelWindow(root, ch, **v, *resp, o, "https");
    reader.reset();
    messages->Close();
    mediaLane->ReleaseIdleConnections();
    return status;
  }
  std::string sessionError = runViewerSession(root, ch, **v, o);
  reader.reset();
  messages->Close();
  mediaLane->ReleaseIdleConnections();

  return reportViewerSession(o, **v, *resp, sessionError, "https");
}

}  // namespace tw::viewer
