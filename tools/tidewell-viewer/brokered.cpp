// The brokered mode of the viewer: reaches a host through the account service as an enrolled viewer
// device. It opens a native session, connects the pinned control channel (the viewer's side of the native
// control connection), sends the service selection and the stream request over the reliable message
// channel, and receives the agent's sealed media straight over the agent's ICE route.
#include "brokered.h"

#include <fstream>
#include <iostream>
#include <thread>

#include <nlohmann/json.hpp>

#include "account/client.h"
#include "account/identity.h"
#include "base/io.h"
#include "control/ice_agent.h"
#include "control/message_channel.h"
#include "control/native_connect.h"
#include "control/transport_identity.h"
#include "media/viewer_media.h"
#include "window.h"

namespace tw::viewer {

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

control::IceSettings viewerICE(const BrokeredOptions& o) {
  control::IceSettings s;
  s.controlling = true;
  if (o.loopback_only) s.local_addresses = {"127.0.0.1"};
  return s;
}

// A gathered controlling agent and its description.
base::Result<std::pair<std::shared_ptr<control::IceAgent>, std::string>> gatheredAgent(const base::Ctx& ctx,
                                                                                       const BrokeredOptions& o) {
  auto agent = control::IceAgent::New(viewerICE(o));
  if (!agent.ok()) return agent.error();
  if (base::Error err = (*agent)->Gather(ctx, 10s, base::Error("ICE gathering timed out"))) return err;
  auto d = (*agent)->LocalDescription();
  if (!d.ok()) return d.error();
  return std::make_pair(*agent, *d);
}

}  // namespace

base::TimePoint startedAt() {
  static const base::TimePoint start = base::Clock::now();
  return start;
}

json firstKeyFrameMs(const media::ViewerMedia& v) {
  auto at = v.firstKeyFrameAt();
  if (!at) return nullptr;
  return std::chrono::duration_cast<std::chrono::microseconds>(*at - startedAt()).count() / 1000.0;
}

int fail(const std::string& msg) {
  std::cerr << "tidewell-viewer: " << msg << "\n";
  return 1;
}

void progress(const std::string& msg) { std::cerr << "tidewell-viewer: " << msg << "\n"; }

base::Result<json> awaitKey(control::MessageChannel& ch, const base::Ctx& ctx, const std::string& key) {
  for (;;) {
    auto m = ch.Receive(ctx);
    if (!m.ok()) return m.error();
    json v = json::parse(*m, nullptr, false);
    if (!v.is_object()) continue;
    if (v.contains(key)) return v;
    if (v.contains("error") && v["error"].is_string()) return base::Error("agent: " + v["error"].get<std::string>());
  }
}

std::string runViewerSession(const base::Ctx& root, control::MessageChannel& ch, media::ViewerMedia& v,
                             const BrokeredOptions& o) {
  const auto end = base::Clock::now() + std::chrono::seconds(o.seconds);
  auto nextPing = base::Clock::now() + 10s;
  std::string sessionError;
  bool typed = o.type.empty();
  while (base::Clock::now() < end) {
    v.Receive(v.received() + 1000000,
              std::min<std::chrono::milliseconds>(
                  500ms, std::chrono::duration_cast<std::chrono::milliseconds>(end - base::Clock::now())));
    if (!typed && v.received() > 0) {
      (void)ch.Send(json({{"type", "text"}, {"text", o.type}}).dump());
      typed = true;
    }
    if (base::Clock::now() >= nextPing) {
      (void)ch.Send(R"({"type":"ping"})");
      nextPing += 10s;
    }
    if (ch.Done().Fired()) {
      sessionError = ch.Err().message();
      break;
    }
  }
  if (sessionError.empty()) {
    (void)ch.Send(R"({"type":"close"})");
    auto drain = base::WithTimeout(root, 3s);
    (void)ch.Drain(drain);
  }
  return sessionError;
}

int reportViewerSession(const BrokeredOptions& o, media::ViewerMedia& v, const json& resp,
                        const std::string& sessionError, const std::string& route) {
  std::ofstream f(o.out, std::ios::binary);
  f << v.h264().annexB();
  f.close();
  json report = {{"datagrams", v.received()},
                 {"gapless", v.sequenceGapless()},
                 {"keyFrames", v.h264().keyFrames()},
                 {"bytes", v.h264().annexB().size()},
                 {"width", resp["width"]},
                 {"height", resp["height"]},
                 {"out", o.out}};
  report["firstKeyFrameMs"] = firstKeyFrameMs(v);
  if (!route.empty()) report["route"] = route;
  if (!sessionError.empty()) report["sessionError"] = sessionError;
  std::cout << report.dump() << "\n";
  return v.received() > 0 && sessionError.empty() ? 0 : 1;
}

int runBrokered(const BrokeredOptions& o) {
  auto identity = account::Load(o.account_state);
  if (!identity.ok()) return fail("cannot read the viewer identity: " + identity.error().message());
  auto client = account::Client::New(identity->origin, o.development);
  if (!client.ok()) return fail(client.error().message());

  auto root = base::WithCancel(base::Context::Background());
  auto openCtx = base::WithTimeout(root, 20s);
  auto session = client->OpenConnection(openCtx, *identity, o.host, "");
  if (!session.ok()) return fail("cannot open a session with the host: " + session.error().message());
  progress("session opened, waiting for the host");

  auto connectCtx = base::WithTimeout(root, 40s);
  auto control = gatheredAgent(connectCtx, o);
  if (!control.ok()) return fail(control.error().message());
  auto transport = control::NewTransportIdentity();
  if (!transport.ok()) return fail(transport.error().message());
  auto channel =
      control::ConnectControl(connectCtx, *client, *identity, *session, control->first, control->second, *transport);
  connectCtx->Cancel();
  if (!channel.ok()) {
    control->first->Close();
    return fail("cannot connect to the host: " + channel.error().message());
  }
  progress("connected to the host");

  auto messages = control::MessageChannel::NewMessageChannel(root, *channel);
  auto& ch = *messages;
  json req = {{"version", 1}, {"width", o.width}, {"height", o.height},
              {"fps", o.fps}, {"kbps", o.kbps},   {"transport", "ice"}};
  if (base::Error err = ch.Send(R"({"type":"stream","version":1})")) return fail(err.message());
  if (base::Error err = ch.Send(req.dump())) return fail(err.message());
  auto waitCtx = base::WithTimeout(root, 30s);
  auto resp = awaitKey(ch, waitCtx, "videoKey");
  if (!resp.ok()) return fail("no stream response: " + resp.error().message());
  if (!(*resp)["sdp"].is_string()) return fail("the agent offered no ICE route");

  // The media route: a second ICE agent of ours, paired with the agent's own candidates.
  auto mediaAgent = gatheredAgent(waitCtx, o);
  if (!mediaAgent.ok()) return fail(mediaAgent.error().message());
  std::shared_ptr<control::IceAgent> media = mediaAgent->first;
  struct CloseMedia {
    std::shared_ptr<control::IceAgent>& a;
    ~CloseMedia() { a->Close(); }
  } closeMedia{media};
  if (base::Error err = ch.Send(json({{"type", "ice"}, {"sdp", mediaAgent->second}}).dump()))
    return fail(err.message());
  auto remote = control::iceDescription(*media, (*resp)["sdp"].get<std::string>());
  if (!remote.ok()) return fail("agent ICE description: " + remote.error().message());
  if (base::Error err = media->SetRemote(remote->ufrag, remote->pwd)) return fail(err.message());
  auto conn = media->Connect(waitCtx);
  if (!conn.ok()) return fail("no media route to the agent: " + conn.error().message());
  std::shared_ptr<control::IceConn> route = std::move(*conn);
  auto v = media::ViewerMedia::Over(
      *resp, {[route](std::string_view d) { return route->WriteDatagram(d); },
              [route](base::TimePoint deadline) { return route->ReadDatagram(nullptr, deadline); }});
  if (!v.ok()) return fail(v.error().message());
  progress("media route up, receiving");

  if (o.window) {
    int status = runChannelWindow(root, ch, **v, *resp, o, "");
    messages->Close();
    return status;
  }
  std::string sessionError = runViewerSession(root, ch, **v, o);
  messages->Close();

  return reportViewerSession(o, **v, *resp, sessionError, "");
}

int enrollViewer(const std::string& origin, const std::string& state, const std::string& name, bool development) {
  auto client = account::Client::New(origin, development);
  if (!client.ok()) return fail(client.error().message());
  auto id = account::Load(state);
  if (!id.ok()) {
    if (!base::Is(id.error(), account::kErrNotExist)) return fail("cannot read " + state + ": " + id.error().message());
    id = account::NewIdentity(client->Origin());
    if (!id.ok()) return fail(id.error().message());
    if (base::Error err = account::Save(state, *id)) return fail("cannot save " + state + ": " + err.message());
  }
  if (id->origin != client->Origin()) return fail(state + " belongs to another account service");
  if (!id->credential.empty()) return fail("this viewer is already enrolled");

  auto ctx = base::WithTimeout(base::Context::Background(), 10min);
  auto pending = client->Begin(ctx, *id, name, /*viewer=*/true, /*host=*/false);
  if (!pending.ok()) return fail("cannot start the enrollment: " + pending.error().message());
  std::cerr << "tidewell-viewer: open " << pending->url << " and confirm the code " << pending->user_code << "\n";
  int64_t delay = pending->interval;
  for (uint64_t sequence = 1;; ++sequence) {
    if (base::Error err = base::SleepFor(*ctx, std::chrono::seconds(delay))) return fail("the enrollment timed out");
    auto poll = client->Poll(ctx, *id, *pending, sequence);
    if (!poll.ok()) return fail("enrollment refused: " + poll.error().message());
    if (poll->session) {
      id->device_id = poll->session->device_id;
      id->credential = poll->session->credential;
      id->email = poll->session->email;
      if (base::Error err = account::Save(state, *id)) return fail("cannot save " + state + ": " + err.message());
      progress("enrolled as a viewer of " + id->email);
      return 0;
    }
    delay = poll->interval;
  }
}

}  // namespace tw::viewer
