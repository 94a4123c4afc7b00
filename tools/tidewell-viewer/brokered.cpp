// The brokered mode of the viewer: reaches a host through the account service as an enrolled viewer
// device. It opens a native session, connects the pinned control channel (the viewer's side of the native
// control connection), sends the service selection and the stream request over the reliable message
// channel, and receives the agent's sealed media straight over the agent's ICE route. When that direct
// route fails before the media flows (ICE, DTLS, a set-up that runs out of time), the session is given up
// at the service and the same host is tried once through the HTTPS relay (relayed.cpp), if it offers it.
#include "brokered.h"

#include <fstream>
#include <iostream>
#include <thread>

#include <nlohmann/json.hpp>

#include "account/broker.h"
#include "account/client.h"
#include "account/identity.h"
#include "agent/control_type.h"
#include "agent_answer.h"
#include "base/io.h"
#include "control/ice_agent.h"
#include "control/message_channel.h"
#include "control/native_connect.h"
#include "control/transport_identity.h"
#include "media/viewer_media.h"
#include "relayed.h"
#include "session_end.h"
#include "sound.h"
#include "viewer_account.h"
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
  // Set at the first call and the same from then on, since a function's static is initialised
  // once, even with several threads. The call that opens main thus fixes the origin.
  static const base::TimePoint start = base::Clock::now();
  return start;
}

json firstKeyFrameMs(const media::ViewerMedia& v) {
  auto at = v.firstKeyFrameAt();
  if (!at) return nullptr;
  // Counting microseconds and dividing by 1000.0 keeps the fraction: 1,234,567 µs gives 1234.567,
  // where a cast straight to milliseconds would give 1234.
  return std::chrono::duration_cast<std::chrono::microseconds>(*at - startedAt()).count() / 1000.0;
}

int fail(const std::string& msg) {
  std::cerr << "tidewell-viewer: " << msg << "\n";
  return 1;
}

void progress(const std::string& msg) { std::cerr << "tidewell-viewer: " << msg << "\n"; }

// Reads message after message until one settles the wait: it has the key, it is an error line, or
// the receive itself fails. Messages that come before it are consumed and lost to later readers,
// so this suits only a moment when nothing else is expected.
base::Result<json> awaitKey(control::MessageChannel& ch, const base::Ctx& ctx, const std::string& key) {
  for (;;) {
    auto m = ch.Receive(ctx);
    if (!m.ok()) return m.error();
    // With exceptions off, text that is not JSON parses to a discarded value, which is no object
    // and is skipped like an array or a number.
    json v = json::parse(*m, nullptr, false);
    if (!v.is_object()) continue;
    if (auto err = agentLineError(v)) return base::Error(std::string(ended::kAgentPrefix) + *err);
    if (v.contains(key)) return v;
  }
}

base::Result<json> requestStream(control::MessageChannel& ch, const base::Ctx& ctx, const BrokeredOptions& o,
                                 const std::string& transport) {
  json req = {{"version", 1}, {"width", o.width}, {"height", o.height},
              {"fps", o.fps}, {"kbps", o.kbps},   {"transport", transport}};
  if (!o.monitor.empty()) req["monitor"] = o.monitor;
  if (o.clipboard) req["clipboard"] = true;
  if (o.audio) req["audio"] = true;
  json selection = agent::controlMessage(agent::ControlType::kStream);
  selection["version"] = 1;
  if (base::Error err = ch.Send(selection.dump())) return err;
  if (base::Error err = ch.Send(req.dump())) return err;
  auto resp = awaitKey(ch, ctx, "videoKey");
  if (!resp.ok()) return base::Error("no stream response: " + resp.error().message());
  return resp;
}

// Returns a reference to one of its arguments, not a copy: root and o must outlive the use of the
// result.
const base::Ctx& setupContext(const base::Ctx& root, const BrokeredOptions& o) { return o.stop ? o.stop : root; }

// One thread does the work by turns: it receives media for a short slice, then looks after typing,
// pings and the ways a session can break. A break sets sessionError and leaves the loop; the end
// of the time and a stop leave it empty, which is what marks a clean end below.
std::string runViewerSession(const base::Ctx& root, control::MessageChannel& ch, const control::ControlChannel* control,
                             media::ViewerMedia& v, const BrokeredOptions& o, const std::string& route,
                             const std::function<std::string()>& mediaError) {
  const auto end = base::Clock::now() + std::chrono::seconds(o.seconds);
  auto nextPing = base::Clock::now() + SessionWatch::kPingEvery;
  std::string sessionError;
  bool typed = o.type.empty();
  SessionWatch watch(ch, route == "https");
  AgentLineReader lines(ch, root);
  bool arriving = false;
  while (base::Clock::now() < end && !(o.stop && o.stop->Cancelled())) {
    // The count lies a million datagrams ahead, so in practice the time limit ends the call. That
    // limit is 500 ms or what is left of the session: with 200 ms to go it waits 200 ms. The slice
    // also bounds how late a ping, a stop or an error is noticed.
    v.Receive(v.received() + 1000000,
              std::min<std::chrono::milliseconds>(
                  500ms, std::chrono::duration_cast<std::chrono::milliseconds>(end - base::Clock::now())));
    if (!arriving && v.received() > 0) {
      progress("video arriving");
      arriving = true;
    }
    if (!typed && v.received() > 0) {
      json text = agent::controlMessage(agent::ControlType::kText);
      text["text"] = o.type;
      (void)ch.Send(text.dump());
      typed = true;
    }
    if (base::Clock::now() >= nextPing) {
      (void)ch.Send(agent::controlMessage(agent::ControlType::kPing).dump());
      // Steps from the due time, not from now, so late turns do not add up: a ping due at 4 s and
      // sent at 4.3 s is followed by one due at 6 s.
      nextPing += SessionWatch::kPingEvery;
    }
    // Looked at before the channel's end, because an agent may report an error and then hang up,
    // and its own words tell more than a closed channel.
    if (auto err = lines.Error()) {
      sessionError = *err;
      break;
    }
    if (ch.Done().Fired()) {
      sessionError = lines.EndReason(control);
      break;
    }
    if (auto silent = watch.Check(base::Clock::now())) {
      sessionError = *silent;
      break;
    }
    if (mediaError) {
      if (std::string e = mediaError(); !e.empty()) {
        sessionError = e;
        break;
      }
    }
  }
  if (sessionError.empty()) {
    (void)ch.Send(agent::controlMessage(agent::ControlType::kClose).dump());
    // Hangs on root rather than o.stop: a signal is one of the clean ends that lead here, and a
    // context already cancelled would leave "close" no time to reach the host.
    auto drain = base::WithTimeout(root, 3s);
    (void)ch.Drain(drain);
  }
  return sessionError;
}

json recordingReport(const std::string& out, media::ViewerMedia& v, const json& resp) {
  std::ofstream f(out, std::ios::binary);
  f << v.h264().annexB();
  f.close();
  // The width and height are those the agent answered with, not those asked for. resp is const, so
  // both keys must be there: nlohmann's const operator[] does not supply a missing one.
  json report = {{"datagrams", v.received()},
                 {"gapless", v.sequenceGapless()},
                 {"keyFrames", v.h264().keyFrames()},
                 {"bytes", v.h264().annexB().size()},
                 {"width", resp["width"]},
                 {"height", resp["height"]},
                 {"out", out},
                 {"firstKeyFrameMs", firstKeyFrameMs(v)}};
  if (v.audio()) report["audioDatagrams"] = v.audioReceived();
  return report;
}

int reportViewerSession(const BrokeredOptions& o, media::ViewerMedia& v, const json& resp,
                        const std::string& sessionError, const std::string& route) {
  json report = recordingReport(o.out, v, resp);
  if (!route.empty()) report["route"] = route;
  if (!sessionError.empty()) report["sessionError"] = sessionError;
  std::cout << report.dump() << "\n";
  std::cout.flush();
  printEnd(!sessionError.empty()           ? std::string_view(sessionError)
           : o.stop && o.stop->Cancelled() ? ended::kSignalled
                                           : ended::kTimeUp);
  // Success needs at least one datagram and no error, so a run stopped by a signal after video
  // came exits 0, while a quiet one that merely ran out of time exits 1.
  return v.received() > 0 && sessionError.empty() ? 0 : 1;
}

int serveOutput(const base::Ctx& root, control::MessageChannel& ch, const control::ControlChannel* control,
                media::ViewerMedia& v, const json& resp, const BrokeredOptions& o, const std::string& route,
                const std::function<std::string()>& mediaError) {
  std::unique_ptr<Sound> sound;  // fed while the media is received below, so it outlives that
  if (o.audio) {
    auto attached = AttachSound(v, resp, o.audio_out);
    if (!attached.ok()) {
      std::fprintf(stderr, "tidewell-viewer: %s\n", attached.error().message().c_str());
      return 1;
    }
    sound = std::move(*attached);
  }
  if (o.window) return runChannelWindow(root, ch, control, v, resp, o, route);
  return reportViewerSession(o, v, resp, runViewerSession(root, ch, control, v, o, route, mediaError), route);
}

namespace {

// Tells the service that the viewer gave the session up, so that it reads as closed to the host: "close"
// as the viewer's second signal after its offer, or its first when the offer never went out.
void abandonSession(const account::Client& client, const account::Identity& id,
                    const rendezvous::AccountSession& session) {
  // Made from a fresh background context, as the set-up's own may have expired or been cancelled
  // by the very failure that leads here. Both tries share the 3 s, and a failure of the second is
  // let go.
  auto ctx = base::WithTimeout(base::Context::Background(), 3s);
  if (client.PublishConnection(ctx, id, session, 2, "close", "")) {
    (void)client.PublishConnection(ctx, id, session, 1, "close", "");
  }
}

// A refusal by the account (not the route): the host is not ours, or this viewer lost its access.
bool refused(const base::Error& err) {
  // Steers the fallback: the relay goes through the same account, so it cannot help where the
  // account itself said no.
  account::StatusCategory c = account::StatusCategoryOf(err);
  return c == account::StatusCategory::kDenied || c == account::StatusCategory::kGone;
}

// error must not be empty: runViewer takes an empty one to mean that the session ran, and would
// return the status without a word.
Attempt stopped(std::string error, bool routeFailed) { return Attempt{1, std::move(error), routeFailed}; }

}  // namespace

// Opens the session, connects the control channel, asks for the stream and connects the media,
// under time limits of 20, 40 and 30 s, the last covering both final stages. The flag given to
// stopped is the choice to get right at an exit: true lets runViewer try the relay, false ends the
// run with this error.
Attempt runDirect(const base::Ctx& root, const account::Client& client, const account::Identity& identity,
                  const std::string& host, const BrokeredOptions& o) {
  const base::Ctx& setup = setupContext(root, o);
  auto openCtx = base::WithTimeout(setup, 20s);
  auto session = client.OpenConnection(openCtx, identity, host, "");
  if (!session.ok()) {
    if (auto refused = hostRefusal(session.error(), o.host_name, client.UnixNow())) return stopped(*refused, false);
    return stopped("cannot open a session with the host: " + errorWords(session.error()), false);
  }
  progress("session opened, waiting for the host");

  // Covers gathering and connecting together: if gathering takes 8 s, 32 s remain for the control
  // connection.
  auto connectCtx = base::WithTimeout(setup, 40s);
  auto control = gatheredAgent(connectCtx, o);
  if (!control.ok()) {
    abandonSession(client, identity, *session);
    return stopped(control.error().message(), true);
  }
  auto transport = control::NewTransportIdentity();
  if (!transport.ok()) return stopped(transport.error().message(), false);
  auto channel =
      control::ConnectControl(connectCtx, client, identity, *session, control->first, control->second, *transport);
  // Cancelled on success as well, so whatever must outlive the set-up may not depend on this
  // context; the message channel is created on root.
  connectCtx->Cancel();
  if (!channel.ok()) {
    control->first->Close();
    abandonSession(client, identity, *session);
    return stopped("cannot connect to the host: " + channel.error().message(), !refused(channel.error()));
  }
  progress("connected to the host");

  // Every way out closes the channel: a session given up here ends at the host at once.
  auto messages = control::MessageChannel::NewMessageChannel(root, *channel);
  struct CloseMessages {
    std::shared_ptr<control::MessageChannel>& m;
    ~CloseMessages() { m->Close(); }
  } closeMessages{messages};
  auto& ch = *messages;
  // One 30 s budget for the agent's answer, the second gathering and the media connection.
  auto waitCtx = base::WithTimeout(setup, 30s);
  auto resp = requestStream(ch, waitCtx, o, "ice");
  if (!resp.ok()) return stopped(resp.error().message(), false);
  if (!resp->contains("sdp") || !(*resp)["sdp"].is_string()) return stopped("the agent offered no ICE route", true);
  if (auto checked = checkStreamAnswer(*resp, AnswerRoute::kIce); !checked.ok()) {
    return stopped(checked.error().message(), false);
  }

  // The media route: a second ICE agent of ours, paired with the agent's own candidates.
  auto mediaAgent = gatheredAgent(waitCtx, o);
  if (!mediaAgent.ok()) return stopped(mediaAgent.error().message(), true);
  std::shared_ptr<control::IceAgent> media = mediaAgent->first;
  struct CloseMedia {
    std::shared_ptr<control::IceAgent>& a;
    ~CloseMedia() { a->Close(); }
  } closeMedia{media};
  json ice = agent::controlMessage(agent::ControlType::kIce);
  ice["sdp"] = mediaAgent->second;
  if (base::Error err = ch.Send(ice.dump())) return stopped(err.message(), false);
  auto remote = control::iceDescription(*media, (*resp)["sdp"].get<std::string>());
  if (!remote.ok()) return stopped("agent ICE description: " + remote.error().message(), false);
  // ICE checks are authenticated with the other side's ufrag and password, so these are set before
  // Connect starts.
  if (base::Error err = media->SetRemote(remote->ufrag, remote->pwd)) return stopped(err.message(), true);
  auto conn = media->Connect(waitCtx);
  if (!conn.ok()) return stopped("no media route to the agent: " + conn.error().message(), true);
  std::shared_ptr<control::IceConn> route = std::move(*conn);
  // Each lambda holds its own shared_ptr to the connection, which keeps it alive as long as the
  // media uses it. The read gets no context, so its deadline alone limits it, and runViewerSession
  // notices a stop between slices.
  auto v = media::ViewerMedia::Over(
      *resp, {[route](std::string_view d) { return route->WriteDatagram(d); },
              [route](base::TimePoint deadline) { return route->ReadDatagram(nullptr, deadline); }});
  if (!v.ok()) return stopped(v.error().message(), false);
  progress("media route up, receiving");

  int status = serveOutput(root, ch, channel->get(), **v, *resp, o, "", {});
  messages->Close();
  // The error stays empty even when status is 1: a session that broke after its media flowed is
  // not tried again through the relay.
  return Attempt{status, "", false};
}

int runViewer(const BrokeredOptions& options) {
  BrokeredOptions o = options;
  const base::Ctx stop = o.stop ? o.stop : base::Context::Background();
  auto identity = readyIdentity(o.account_state, o.portal, o.name, o.development, stop);
  if (!identity.ok()) return fail(errorWords(identity.error()));
  // Uses the origin kept with the identity, as o.portal may be empty once the viewer is enrolled.
  auto client = account::Client::New(identity->origin, o.development);
  if (!client.ok()) return fail(client.error().message());
  // Not a child of stop, so a signal leaves the message channel up long enough to send "close".
  auto root = base::WithCancel(base::Context::Background());
  auto host = resolveHost(base::WithTimeout(stop, 20s), *client, *identity, o.host, &o.host_name);
  if (!host.ok()) return fail(stop->Cancelled() ? std::string(ended::kSignalled) : errorWords(host.error()));
  if (o.window) o.window->SetTitle(windowTitle(o.host_name));

  auto openRelayed = [&]() { return client->OpenConnection(base::WithTimeout(stop, 20s), *identity, *host, "https"); };
  if (o.route == Route::kRelay) {
    auto session = openRelayed();
    if (!session.ok()) {
      if (auto refused = hostRefusal(session.error(), o.host_name, client->UnixNow())) return fail(*refused);
      return fail("cannot open an HTTPS session with the host: " + errorWords(session.error()));
    }
    Attempt relayed = runRelayed(root, *client, *identity, *session, o);
    return relayed.error.empty() ? relayed.status : fail(relayed.error);
  }

  Attempt direct = runDirect(root, *client, *identity, *host, o);
  if (direct.error.empty()) return direct.status;
  // Must come before the fallback test: a signal can make a set-up step fail in a way marked as a
  // route failure, and the relay would then start after the person asked to stop.
  if (stop->Cancelled()) return fail(std::string(ended::kSignalled) + " (" + direct.error + ")");
  if (!direct.route_failed || o.route == Route::kDirect) return fail(direct.error);
  // The direct route failed where the relay could carry the session: once more through the relay, when
  // the host offers it (the service opens "https" sessions only with hosts that advertise the route).
  auto session = openRelayed();
  // A relay that cannot be opened is a side note on the way to the direct route's error, which is
  // what the run ends with. A refusal of the host is the exception and replaces that error.
  if (!session.ok()) {
    if (auto refused = hostRefusal(session.error(), o.host_name, client->UnixNow())) {
      return fail(*refused);
    } else if (account::StatusCategoryOf(session.error()) == account::StatusCategory::kConflict) {
      progress("the host offers no HTTPS relay route to fall back on");
    } else {
      progress("cannot open an HTTPS session with the host: " + session.error().message());
    }
    return fail(direct.error);
  }
  progress("the direct route failed (" + direct.error + "); trying the host through the HTTPS relay");
  Attempt relayed = runRelayed(root, *client, *identity, *session, o);
  if (relayed.error.empty()) return relayed.status;
  return fail(relayed.error + " (after the direct route failed: " + direct.error + ")");
}

int enrollViewer(const std::string& origin, const std::string& state, const std::string& name, bool development,
                 const base::Ctx& stop) {
  auto client = account::Client::New(origin, development);
  if (!client.ok()) return fail(client.error().message());
  auto id = enrollIdentity(*client, state, name, stop);
  return id.ok() ? 0 : fail(id.error().message());
}

}  // namespace tw::viewer
