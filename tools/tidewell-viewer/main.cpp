// The viewer for the stream agent. Local mode runs tidewell-stream-server as a child over its standard
// streams (the way an SSH client would); brokered mode (--host, with --portal to enroll at first use)
// reaches a host through the account service, directly or through its HTTPS packet relay. Either asks for
// the desktop, authenticates with the sealed HELLO and receives the sealed video: shown in a window that
// sends the person's input back, or with --out written to a file.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "agent_answer.h"
#include "base/flags.h"
#include "base/io.h"
#include "base/line_reader.h"
#include "base/process.h"
#include "base/stop_signals.h"
#include "brokered.h"
#include "media/viewer_media.h"
#include "relayed.h"
#include "session_end.h"
#include "sound.h"
#include "viewer_account.h"
#include "window.h"

using namespace std::chrono_literals;
using nlohmann::json;
using namespace tw;

namespace {

int fail(const std::string& msg) {
  std::cerr << "tidewell-viewer: " << msg << "\n";
  return 1;
}

std::string thisComputer() {
  char name[256] = {};
  // Asking for at most 255 bytes of a zeroed 256 leaves a terminating zero even when a long name
  // is cut. A failed call or an empty name gives the fallback words.
  if (::gethostname(name, sizeof name - 1) != 0 || !name[0]) return "this computer";
  return name;
}

}  // namespace

int main(int argc, char** argv) {
  viewer::startedAt();
  std::string agentPath = "tidewell-stream-server";
  std::string config;
  std::string out;
  std::string live;
  int64_t seconds = 10, width = 1280, height = 720, fps = 30, kbps = 2500;
  bool localMedia = true;
  std::string accountState, portal, host, type, enroll, name = "Tidewell viewer";
  std::string monitor;
  bool development = false, loopbackOnly = false, relay = false, noRelay = false;
  bool clipboard = false;
  bool audio = false;
  std::string audioOut;
  base::FlagSet flags("tidewell-viewer");
  flags.String("agent", &agentPath, "the stream agent executable");
  flags.String("config", &config, "agent configuration file (empty: the agent's default)");
  flags.String("out", &out, "record the H.264 stream (Annex B) to this file instead of showing the window");
  flags.String("live", &live,
               "also write the stream here as it arrives (a FIFO for a decoder), an access unit delimiter after "
               "each picture (local mode)");
  flags.Int("seconds", &seconds, "how long to receive (default 10 s with --out; the window runs until closed)");
  flags.Int("width", &width, "picture width");
  flags.Int("height", &height, "picture height");
  flags.Int("fps", &fps, "frames per second");
  flags.Int("kbps", &kbps, "bit rate in kbit/s");
  flags.String("monitor", &monitor, "show only this monitor of the remote screen, by its name");
  flags.Bool("local-media", &localMedia, "ask the agent for loopback media on an ephemeral port");
  flags.Bool("clipboard", &clipboard, "share copied text with the remote desktop (window)");
  flags.Bool("audio", &audio, "ask for the computer's sound and play it");
  flags.String("audio-out", &audioOut,
               "with the sound, write it to this WAV file (48 kHz, stereo, 16-bit) instead of playing it; implies "
               "--audio");
  flags.String("portal", &portal,
               "account service origin (https://...): reach --host through it, enrolling this computer as a viewer "
               "first when it is not yet enrolled");
  flags.String("account-state", &accountState,
               "the viewer identity file (default: tidewell/viewer.json in the per-user configuration directory, "
               "$XDG_CONFIG_HOME or ~/.config)");
  flags.String("enroll", &enroll,
               "account service origin: only enroll this computer as a viewer (into --account-state) and exit");
  flags.String("name", &name, "this viewer's name shown to the account owner when it enrolls");
  flags.String("host", &host,
               "the host to reach through the account service: its name as the account lists it, or its device id");
  flags.Bool("development-loopback", &development, "allow a plain-HTTP account service on a loopback address");
  flags.String("type", &type, "text to type on the remote desktop once the video runs (brokered mode)");
  flags.Bool("ice-loopback", &loopbackOnly, "gather ICE candidates on 127.0.0.1 only (tests on one computer)");
  flags.Bool("relay", &relay,
             "reach the host only through the account service's HTTPS packet relay (brokered mode); without it the "
             "direct route is tried first and the relay once after it fails, when the host offers the relay");
  flags.Bool("no-relay", &noRelay, "use the direct route only, never falling back to the HTTPS relay");
  flags.ParseOrExit(argc, argv);
  if (!audioOut.empty()) audio = true;
  // Before any thread: SIGINT and SIGTERM then only cancel `stop`, and every mode ends its session cleanly.
  base::BlockStopSignals();
  auto stop = base::WithCancel(base::Context::Background());
  base::StopSignals signals(stop);

  // One of the three flags is enough to pick brokered mode, so --portal alone does not start the
  // local agent but ends below at the missing --host.
  const bool brokeredMode = !host.empty() || !accountState.empty() || !portal.empty();
  if (!enroll.empty() || brokeredMode) {
    // The default place is looked up only when an identity is needed, so local mode works without
    // a configuration directory.
    if (accountState.empty()) {
      auto state = viewer::defaultViewerState();
      if (!state.ok())
        return fail("no place for the viewer identity (give --account-state): " + state.error().message());
      accountState = *state;
    }
  }
  // Comes before the mode checks and the window: with --enroll the run ends here, even when --host
  // is given too.
  if (!enroll.empty()) return viewer::enrollViewer(enroll, accountState, name, development, stop);
  if (brokeredMode) {
    if (host.empty()) return fail("--host names the host to reach (its name or device id)");
    if (relay && noRelay) return fail("--relay and --no-relay exclude each other");
    if (!live.empty()) return fail("--live is for local mode");
  }
  // Without --out the session is shown; the display is checked before anything reaches the agent.
  std::unique_ptr<viewer::ViewerWindow> window;
  if (out.empty()) {
    if (!live.empty()) return fail("--live goes with --out");
    // The default of 10 is meant for recordings. Asking whether the flag was set, not what it
    // holds, keeps an explicit --seconds 10 for a window, while no flag gives 0, which stands for
    // running until closed.
    if (!flags.Set("seconds")) seconds = 0;
    auto w = viewer::ViewerWindow::Open("Tidewell viewer");
    if (!w.ok()) return fail(w.error().message());
    window = std::move(*w);
  }
  if (brokeredMode) {
    // The options hold a plain pointer to the window, which main owns and which outlives the call.
    // The clipboard goes with a window alone, so with --out the flag has no effect here.
    viewer::BrokeredOptions brokered{.account_state = accountState,
                                     .host = host,
                                     .portal = portal,
                                     .name = name,
                                     .route = relay     ? viewer::Route::kRelay
                                              : noRelay ? viewer::Route::kDirect
                                                        : viewer::Route::kAuto,
                                     .development = development,
                                     .loopback_only = loopbackOnly,
                                     .out = out,
                                     .type = type,
                                     .seconds = seconds,
                                     .width = width,
                                     .height = height,
                                     .fps = fps,
                                     .kbps = kbps,
                                     .monitor = monitor,
                                     .audio = audio,
                                     .audio_out = audioOut,
                                     .window = window.get(),
                                     .clipboard = clipboard && window,
                                     .stop = stop};
    return viewer::runViewer(brokered);
  }

  auto path = base::LookPath(agentPath);
  if (!path.ok()) return fail("cannot find the agent: " + path.error().message());
  base::ProcessSpec cmd;
  cmd.path = *path;
  cmd.args = {"--stdio"};
  if (localMedia) cmd.args.push_back("--local-media");
  if (!config.empty()) cmd.args.insert(cmd.args.end(), {"--config", config});
  // The agent's standard input and output are the control line in both directions; its standard
  // error goes to the viewer's own, so its messages reach the person without mixing into the
  // protocol.
  cmd.in = cmd.out = base::ProcessSpec::Stdio::kPipe;
  cmd.err = base::ProcessSpec::Stdio::kInherit;
  auto proc = base::Process::Spawn(cmd);
  if (!proc.ok()) return fail(proc.error().message());
  // in and outFd own the pipe ends while the streams below get bare descriptors, so the owners
  // must stay open as long as the streams are used. After in.Reset() nothing may be written to
  // toAgent.
  base::UniqueFd in = (*proc)->TakeStdin(), outFd = (*proc)->TakeStdout();
  base::FdStream toAgent(in.get()), fromAgent(outFd.get());
  base::LineReader lines(fromAgent);
  if (clipboard) lines.RaiseMax(size_t{8} << 20);  // a clipboard line holds up to 1 MiB of text, escaped

  // The first line to the agent is the request itself; the service selection and the "transport"
  // field of requestStream belong to the brokered routes.
  json req = {{"version", 1}, {"width", width}, {"height", height}, {"fps", fps}, {"kbps", kbps}};
  if (!monitor.empty()) req["monitor"] = monitor;
  if (clipboard) req["clipboard"] = true;
  if (audio) req["audio"] = true;
  if (auto err = toAgent.Write(req.dump() + "\n")) return fail(err.message());
  // Read here, before the reader thread exists, so that lines has one reader at a time. The
  // agent's first line has to be the answer.
  auto first = lines.ReadLine();
  if (!first.ok()) return fail("agent ended before answering: " + first.error().message());
  auto answer = viewer::readStreamAnswer(*first, viewer::AnswerRoute::kLocal);
  if (!answer.ok()) return fail(answer.error().message());
  const json& resp = *answer;
  auto media = media::ViewerMedia::FromResponse(resp);
  if (!media.ok()) return fail(media.error().message());
  auto& v = **media;
  std::unique_ptr<viewer::Sound> sound;
  if (audio) {
    auto attached = viewer::AttachSound(v, resp, audioOut);
    if (!attached.ok()) return fail(attached.error().message());
    sound = std::move(*attached);
  }

  // A decoder reading a raw stream knows a picture is complete only when the next one starts; the delimiter
  // after the picture's last packet (RTP marker) tells it at once.
  base::UniqueFd liveFd;
  if (!live.empty()) {
    // Opening a FIFO for writing blocks until a reader opens the other end, so the run waits here
    // for the decoder. There is no O_CREAT: the path has to exist already.
    liveFd = base::UniqueFd(::open(live.c_str(), O_WRONLY | O_CLOEXEC));
    if (!liveFd.valid()) return fail("cannot open " + live);
    size_t written = 0;
    v.OnPacket([&, fd = liveFd.get()](std::string_view rtp) {
      const std::string& all = v.h264().annexB();
      std::string chunk = all.substr(written);
      written = all.size();
      media::RtpHeader h;
      if (media::parseRtp(rtp, &h) && h.marker) chunk += std::string("\0\0\0\1\x09\xf0", 6);
      for (size_t at = 0; at < chunk.size();) {
        ssize_t n = ::write(fd, chunk.data() + at, chunk.size() - at);
        if (n <= 0) return;  // the decoder went away; the recording goes on
        at += static_cast<size_t>(n);
      }
    });
  }

  // The agent's other lines (the streaming notice, an error) are read beside the media.
  std::mutex agentMu;
  // agentMu guards this and the next two values, which the reader thread writes and the main
  // thread's side reads. From its start on, that thread alone reads from lines.
  std::string agentError;
  bool agentGone = false;                      // its output ended
  std::optional<std::string> remoteClipboard;  // the computer's newest copied text, until the window takes it
  std::thread reader([&] {
    for (;;) {
      auto l = lines.ReadLine();
      if (!l.ok()) break;
      // Each line is tried both as an error and as clipboard text. One that is neither is read and
      // dropped, which keeps the agent from blocking on a full pipe.
      if (auto err = viewer::readAgentLine(*l)) {
        std::lock_guard lk(agentMu);
        agentError = *err;
      }
      if (auto text = viewer::agentClipboard(json::parse(*l, nullptr, false))) {
        std::lock_guard lk(agentMu);
        // Overwrites a text not yet taken, so a slow window gets the newest copy and skips those
        // between.
        remoteClipboard = std::move(*text);
      }
    }
    // Set after the loop, so by the time agentGone is true an error in the last lines is already
    // in agentError.
    std::lock_guard lk(agentMu);
    agentGone = true;
  });
  auto agentFailed = [&] {
    std::lock_guard lk(agentMu);
    return agentError;
  };

  if (window) {
    // Filled by position, so the values must follow the member order of WindowSession. The
    // transport has no room test, which means a message may always go; a slow agent holds the
    // sender back in the write itself.
    viewer::WindowSession session{&v,
                                  resp["width"].get<int>(),
                                  resp["height"].get<int>(),
                                  {[&](const std::string& m) { return toAgent.Write(m + "\n"); }, nullptr},
                                  [&]() -> std::optional<std::string> {
                                    // Three answers: a text for an error, an empty string when the
                                    // agent's output has ended without one, and nothing while the
                                    // agent runs. The error is tested first because agentGone may
                                    // be set as well by then.
                                    std::lock_guard lk(agentMu);
                                    if (!agentError.empty()) return "agent: " + agentError;
                                    if (agentGone) return std::string();
                                    return std::nullopt;
                                  },
                                  seconds,
                                  "",
                                  viewer::windowTitle(thisComputer() + " (local agent)"),
                                  stop};
    // Asking for the clipboard is not enough: the agent must have granted it with true in its
    // answer.
    if (auto c = resp.find("clipboard"); c != resp.end() && *c == true) {
      session.takeRemoteClipboard = [&]() -> std::optional<std::string> {
        std::lock_guard lk(agentMu);
        // Takes the text out as it returns it, so one copy is handed over once.
        return std::exchange(remoteClipboard, std::nullopt);
      };
    }
    viewer::WindowOutcome outcome = window->Run(session);
    in.Reset();  // after "close", the end of input
    // The order matters: the end of input lets the agent finish, its exit closes the output, and
    // that ends the reader's ReadLine. Joining before in.Reset() could wait forever.
    auto st = (*proc)->Wait();
    reader.join();
    window.reset();
    return viewer::reportWindowSession(outcome, v, session.width, session.height, {{"agentExit", st.Text()}});
  }

  // Recording runs on this thread: media for up to a second at a time, then the ping and the
  // agent's state. With 300 ms left the slice is 300 ms, so the run does not overshoot its time.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  auto nextPing = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end && !stop->Cancelled()) {
    v.Receive(v.received() + 1000000,
              std::min<std::chrono::milliseconds>(1000ms, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                              end - std::chrono::steady_clock::now())));
    if (std::chrono::steady_clock::now() >= nextPing) {
      (void)toAgent.Write("{\"type\":\"ping\"}\n");
      nextPing += 10s;
    }
    if (!agentFailed().empty()) break;
    {
      std::lock_guard lk(agentMu);
      if (agentGone) {
        // Its output ended before the viewer said "close": the session was cut short.
        if (agentError.empty()) agentError = std::string(viewer::ended::kAgentEnded) + " before its time was up";
        break;
      }
    }
  }
  (void)toAgent.Write("{\"type\":\"close\"}\n");
  in.Reset();
  // The reader still runs during this wait and empties the output, so the agent cannot block on a
  // full pipe while it exits.
  auto st = (*proc)->Wait();
  reader.join();

  json report = viewer::recordingReport(out, v, resp);
  report["agentExit"] = st.Text();
  // Read without the lock, as the reader thread has been joined.
  if (!agentError.empty()) report["agentError"] = agentError;
  std::cout << report.dump() << "\n";
  std::cout.flush();
  viewer::printEnd(!agentError.empty() ? std::string(viewer::ended::kAgentPrefix) + agentError
                   : stop->Cancelled() ? std::string(viewer::ended::kSignalled)
                                       : std::string(viewer::ended::kTimeUp));
  // The agent's exit status appears in the report but does not count here. What counts is that
  // datagrams came and that no error was noted, including one read after "close".
  return v.received() > 0 && agentError.empty() ? 0 : 1;
}
