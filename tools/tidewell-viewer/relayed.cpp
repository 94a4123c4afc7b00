/*
 * Runs one viewer session whose control messages and media both travel through the HTTPS relay.
 * runRelayed connects the control channel, asks the host for a stream and checks the answer, and
 * only then opens the media lane. From there a LaneReader thread moves packets from the lane into
 * a queue, ViewerMedia draws from that queue by deadline, and serveOutput supplies the final
 * status. A setup step that fails returns at once with status 1 and a message.
 */
#include "relayed.h"

#include <fstream>
#include <iostream>
#include <thread>

#include <nlohmann/json.hpp>

#include "account/client.h"
#include "account/identity.h"
#include "base/chan.h"
#include "base/sync.h"
#include "control/https_control.h"
#include "control/message_channel.h"
#include "control/transport_identity.h"
#include "agent_answer.h"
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
    // Cancel must come before join: run() can be waiting in ReceiveBatch or in Send on a full
    // queue, both under ctx_, and the join would wait with it.
    ctx_->Cancel();
    thread_.join();
  }
  // Why the lane stopped for good once it has ("" while it runs, or after a plain cancellation).
  std::string Failure() {
    // failure_ belongs to the reader thread until done_ fires, so it is not touched before that.
    if (!done_.Fired()) return "";
    return failure_ ? "media lane: " + failure_.message() : "";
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
        // This break leaves only the inner loop and discards the rest of the batch; the outer
        // loop's test of ctx_ then decides whether to go on.
        if (!queue_.Send(*ctx_, std::move(d))) break;
      }
    }
    queue_.Close();
    done_.Fire();
  }

  std::shared_ptr<relay::Endpoint> lane_;
  base::Ctx ctx_;
  base::Chan<std::string> queue_{256};
  base::Error failure_;  // written before done_ fires (and the queue closes), read after
  base::Signal done_;
  std::thread thread_;
};

}  // namespace

Attempt runRelayed(const base::Ctx& root, const account::Client& client, const account::Identity& identity,
                   const rendezvous::AccountSession& session, const BrokeredOptions& o) {
  auto stop = [](std::string msg) { return Attempt{1, std::move(msg), false}; };
  progress("HTTPS session opened, waiting for the host");

  auto transport = control::NewTransportIdentity();
  if (!transport.ok()) return stop(transport.error().message());
  const base::Ctx& setup = setupContext(root, o);
  // Both this limit and the 30 s one below derive from setup, so they can shorten the time setup
  // leaves but not extend it.
  auto connectCtx = base::WithTimeout(setup, 40s);
  auto channel = control::ConnectHTTPSControl(connectCtx, client, identity, session, *transport);
  connectCtx->Cancel();
  if (!channel.ok()) return stop("cannot connect to the host through the relay: " + channel.error().message());
  progress("connected to the host through the relay");

  auto messages = control::MessageChannel::NewMessageChannel(root, *channel);
  // Closes the messages on every early return below. The normal path also calls Close itself, so
  // there it is called twice.
  struct CloseMessages {
    std::shared_ptr<control::MessageChannel>& m;
    ~CloseMessages() { m->Close(); }
  } closeMessages{messages};
  auto& ch = *messages;
  auto waitCtx = base::WithTimeout(setup, 30s);
  auto resp = requestStream(ch, waitCtx, o, "https");
  if (!resp.ok()) return stop(resp.error().message());
  if (auto checked = checkStreamAnswer(*resp, AnswerRoute::kHttps); !checked.ok()) {
    return stop(checked.error().message());
  }

  auto lane = relay::MediaLane(session.id);
  if (!lane.ok()) return stop(lane.error().message());
  auto endpoint = relay::NewEndpoint(client.Origin(), *lane, identity.credential, &client.HTTP());
  if (!endpoint.ok()) return stop(endpoint.error().message());
  std::shared_ptr<relay::Endpoint> mediaLane = std::move(*endpoint);
  // The receive callback below keeps a reference to this local, so it must not run once reader has
  // been reset. Being declared before v, reader outlives it on the early return.
  auto reader = std::make_unique<LaneReader>(mediaLane, base::WithCancel(root));
  auto v = media::ViewerMedia::Over(
      *resp, {[mediaLane, root](std::string_view d) { return mediaLane->SendBatch(root, {std::string(d)}); },
              [&reader](base::TimePoint deadline) { return reader->Next(deadline); }});
  if (!v.ok()) return stop(v.error().message());
  progress("media lane up, receiving");

  int status =
      serveOutput(root, ch, channel->get(), **v, *resp, o, "https", [&reader] { return reader->Failure(); });
  // The reset joins the reader thread, so its receive is no longer in progress on the lane when
  // the idle connections are released.
  reader.reset();
  messages->Close();
  mediaLane->ReleaseIdleConnections();
  return Attempt{status, "", false};
}

}  // namespace tw::viewer
