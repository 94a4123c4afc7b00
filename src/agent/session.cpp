#include "agent/session.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "agent/control.h"
#include "agent/datagram.h"
#include "agent/encoder.h"
#include "agent/ice_route.h"
#include "agent/protocol.h"
#include "agent/request.h"
#include "agent/send_loop.h"
#include "base/base64.h"
#include "base/crypto.h"
#include "base/line_reader.h"
#include "base/net.h"
#include "base/process.h"
#include "base/sync.h"
#include "desktop/desktop.h"

namespace tw::agent {

using namespace std::chrono_literals;

inline constexpr base::Kind kErrRequestTimeout{"SSH capture request timed out"};
inline constexpr base::Kind kErrNoFFmpeg{
    "FFmpeg is not installed or not on PATH; install a build with libx264 and desktop capture"};
inline constexpr base::Kind kErrNoWindows{
    "single-window capture is not available on this platform in this agent build"};
inline constexpr base::Kind kErrSelectionTimeout{"window selection timed out"};
inline constexpr base::Kind kErrBind{"cannot bind Stream UDP port (another session may be active)"};
inline constexpr base::Kind kErrNoHello{"UDP path unavailable; allow the configured UDP port"};

inline constexpr char kAgentName[] = "tidewell-cpp";
// How long the sound's FFmpeg has to deliver its first packet before the session goes on without sound.
inline constexpr auto kFirstSoundLimit = 5s;
inline constexpr size_t kPacketBuffer = 1600;

namespace {

// Everything one session owns. Members are released by Session::cleanup in the protocol's order; the
// destructor only joins what cleanup could not reach.
class Session {
 public:
  Session(const base::Ctx& parent, const Config& cfg, base::Reader& in, Output& out, const DesktopFactory& open)
      : parent_(parent),
        ctx_(base::WithCancel(parent)),
        cfg_(cfg),
        in_(in),
        out_(out),
        openDesktop_(open),
        lines_(in) {}
  ~Session() { cleanup(); }

  base::Error run();

 private:
  // Reads one line into the request on a one-shot task and waits for it, cancellation or the limit.
  // Returns none with *cancelled set when the session ended first.
  base::Error readRequestLine(std::chrono::seconds limit, const base::Kind& timeoutErr, bool* cancelled);
  base::Error checkRequest();
  base::Error selectWindow(bool* cancelled);
  void fitToWindow();
  base::Error waitForHello(bool* cancelled);
  void openClipboard();
  // Starts the sound's FFmpeg when the request asks for sound and waits for its first packet (or its exit):
  // audioOn_ says which came. Without sound the session goes on, and standard error gets one line why.
  void startSound(const std::string& ffmpeg);
  // Drops what waits on the encoder socket (sound captured before the viewer's route was ready), so the
  // viewer's first sound is current.
  void drainEncoderSocket();
  // Clipboard lines wait until the stream is announced; the latest text found before then is sent first.
  void startClipboardLines();
  void cleanup();

  // An ICE failure caused by the caller stopping the session is no failure of the session.
  base::Error unlessStopped(base::Error err) const { return parent_->Cancelled() ? base::Error() : err; }

  base::Ctx parent_;
  base::Ctx ctx_;
  const Config& cfg_;
  base::Reader& in_;
  Output& out_;
  const DesktopFactory& openDesktop_;
  base::LineReader lines_;
  Request req_;

  std::unique_ptr<desktop::Desktop> desktop_;
  std::unique_ptr<desktop::Clipboard> clipboard_;  // only when the request asked for it and the platform has one
  base::Mutex clipMu_;
  bool clipLive_ GUARDED_BY(clipMu_) = false;
  std::optional<std::string> clipHeld_ GUARDED_BY(clipMu_);
  std::unique_ptr<base::UdpSocket> sock_;
  std::unique_ptr<IceRoute> ice_;
  std::unique_ptr<base::UdpSocket> encSock_;
  std::thread closer_;
  std::string sid_;
  std::optional<Aead> video_;
  std::optional<Aead> hello_;

  ControlQueue controls_{kControlQueueCapacity};
  base::Chan<base::Error> readerErr_{1};
  base::Chan<base::Error> controlErr_{1};
  base::Signal controlsDone_;
  Activity activity_;
  std::thread lineTask_;  // the request reader, then the selection reader, then the control reader
  std::thread controlTask_;
  std::thread lossTask_;  // reports a desktop that is gone while no input arrives to find out
  Encoder encoder_;
  Encoder audio_;
  bool audioOn_ = false;
  base::UdpAddr viewer_;
  char buf_[kPacketBuffer];
  bool cleaned_ = false;
};

base::Error Session::readRequestLine(std::chrono::seconds limit, const base::Kind& timeoutErr, bool* cancelled) {
  if (lineTask_.joinable()) lineTask_.join();
  base::Chan<base::Error> result(1);
  lineTask_ = std::thread([this, &result] {
    base::RecordDecoder dec;
    bindRequest(dec, &req_);
    result.TrySend(readJSON(lines_, dec));
  });
  base::Error err;
  switch (result.Recv(ctx_.get(), &err, base::Clock::now() + limit)) {
    case base::RecvStatus::kOk:
      lineTask_.join();
      return err;
    case base::RecvStatus::kCancelled:
      *cancelled = true;
      break;
    default:
      err = timeoutErr;
      break;
  }
  // The reader is still blocked on the input: stop it so it does not outlive the session.
  in_.Interrupt();
  lineTask_.join();
  return err;
}

base::Error Session::checkRequest() { return agent::checkRequest(req_, cfg_.localMedia); }

base::Error Session::selectWindow(bool* cancelled) {
  desktop::WindowDesktop* wd = desktop_->Windows();
  if (!wd) return kErrNoWindows;
  auto list = wd->List();
  if (!list.ok()) return list.error();
  nlohmann::ordered_json windows = nlohmann::ordered_json::array();
  for (const auto& w : *list) {
    nlohmann::ordered_json e;
    e["token"] = w.token;
    e["title"] = cleanTitle(w.title);
    e["width"] = w.width;
    e["height"] = w.height;
    windows.push_back(std::move(e));
  }
  nlohmann::ordered_json msg;
  msg["encodingOptions"] = 1;
  msg["windowResize"] = true;
  msg["windows"] = std::move(windows);
  if (base::Error err = out_.emit(msg)) return err;

  if (base::Error err = readRequestLine(120s, kErrSelectionTimeout, cancelled); err || *cancelled) return err;
  auto choice = windowChoice(req_, cfg_.localMedia);
  if (!choice.ok()) return choice.error();
  return wd->SelectWindow(choice->token, choice->width, choice->height);
}

void Session::fitToWindow() {
  auto [w, h] = desktop_->Size();
  fitToSource(req_, w, h);
}

base::Error Session::waitForHello(bool* cancelled) {
  const auto deadline = base::Clock::now() + 20s;
  bool found = false;
  while (base::Clock::now() < deadline && !ctx_->Cancelled()) {
    sock_->SetReadDeadline(base::Clock::now() + 200ms);
    base::UdpAddr from;
    auto n = sock_->RecvFrom(buf_, sizeof buf_, &from);
    if (!n.ok()) {
      if (ctx_->Cancelled()) break;
      continue;
    }
    if (acceptHello(*hello_, sid_, std::string_view(buf_, *n))) {
      viewer_ = from;
      found = true;
      break;
    }
  }
  sock_->SetReadDeadline(std::nullopt);
  if (found) return base::Error();
  if (ctx_->Cancelled()) {
    *cancelled = true;
    return base::Error();
  }
  return kErrNoHello;
}

void Session::startClipboardLines() {
  base::MutexLock lk(clipMu_);
  clipLive_ = true;
  if (clipHeld_) (void)out_.emit(nlohmann::json{{"clipboard", *clipHeld_}});
  clipHeld_.reset();
}

void Session::openClipboard() {
  if (!req_.clipboard) return;
  // The other side's text goes out as its own line; the text is the person's and never logged.
  auto clip = desktop_->OpenClipboard([this](std::string text) {
    // A host reads the agent's lines up to kMaxLine: a longer one would end the session there, so a copy
    // whose line would not fit is not sent (the viewer keeps its own clipboard).
    if (base::EncodeCompact(nlohmann::json{{"clipboard", text}}).size() + 1 > kMaxLine) return;
    base::MutexLock lk(clipMu_);
    if (clipLive_) {
      (void)out_.emit(nlohmann::json{{"clipboard", text}});
    } else {
      clipHeld_ = std::move(text);
    }
  });
  // Without a clipboard the session goes on; the response then says so by lacking "clipboard".
  if (clip.ok()) clipboard_ = std::move(*clip);
}

void Session::startSound(const std::string& ffmpeg) {
  if (!req_.audio) return;
  Encoder::Command cmd;
  cmd.path = ffmpeg;
  cmd.args = audioArgs(encSock_->LocalPort(), audioRate(req_));
  const char* trace = std::getenv("TIDEWELL_WINDOW_TRACE");
  cmd.trace = trace && std::string_view(trace) == "1";
  const char* why = "FFmpeg could not be started";
  if (!audio_.start(ctx_, std::move(cmd), out_)) {
    why = "the sound server did not answer, or FFmpeg's pulse input did not open";
    const auto deadline = base::Clock::now() + kFirstSoundLimit;
    while (!ctx_->Cancelled()) {
      if (audio_.done().TryRecv()) {
        audio_.markTaken();
        break;
      }
      if (base::Clock::now() >= deadline) {
        why = "nothing came from the sound server within 5 seconds";
        audio_.kill();
        break;
      }
      encSock_->SetReadDeadline(std::min(deadline, base::Clock::now() + 100ms));
      auto n = encSock_->Recv(buf_, sizeof buf_);
      if (n.ok() && packetKind(std::string_view(buf_, *n), false, true) == kKindAudio) {
        audioOn_ = true;
        break;
      }
    }
    encSock_->SetReadDeadline(std::nullopt);
  }
  if (!audioOn_ && !ctx_->Cancelled()) {
    std::fprintf(stderr, "tidewell-stream-server: no sound: %s; the session goes on with video only\n", why);
  }
}

void Session::drainEncoderSocket() {
  std::array<base::DatagramSlot, kBurstSlots> slots;
  encSock_->SetReadDeadline(base::Clock::now());
  // Bounded: the sound adds a packet every 20 ms, far slower than this empties the queue.
  for (int i = 0; i < 256; ++i) {
    for (auto& slot : slots) slot = {buf_, sizeof buf_};
    if (!encSock_->RecvBatch(slots).ok()) break;
  }
  encSock_->SetReadDeadline(std::nullopt);
}

base::Error Session::run() {
  // Step 2: the request.
  bool cancelled = false;
  if (base::Error err = readRequestLine(30s, kErrRequestTimeout, &cancelled); err || cancelled) return err;
  if (base::Error err = checkRequest()) return err;

  auto ffmpeg = base::LookPath(cfg_.ffmpeg);
  if (!ffmpeg.ok()) return kErrNoFFmpeg;

  auto desk = openDesktop_(desktop::Options{cfg_.display});
  if (!desk.ok()) return desk.error();
  desktop_ = std::move(*desk);

  std::vector<desktop::MonitorInfo> monitors;
  if (req_.source == "window") {
    if (base::Error err = selectWindow(&cancelled); err || cancelled) return err;
    fitToWindow();
  } else {
    if (!req_.monitor.empty()) {
      if (base::Error err = desktop_->SelectMonitor(req_.monitor)) return err;
    }
    if (req_.monitors) monitors = desktop_->Monitors();
  }

  auto sock = cfg_.localMedia ? base::UdpSocket::Bind("127.0.0.1", 0)
                              : base::UdpSocket::Bind("0.0.0.0", static_cast<uint16_t>(cfg_.udpPort));
  if (!sock.ok()) return kErrBind;
  sock_ = std::move(*sock);
  const uint16_t sessionPort = sock_->LocalPort();

  if (req_.transport == "ice") {
    auto route = newICERoute(ctx_, sock_, cfg_);
    if (!route.ok()) return unlessStopped(route.error());
    ice_ = std::move(*route);
    if (req_.diagnostics) ice_->observeState(out_);
  }

  auto enc = base::UdpSocket::Bind("127.0.0.1", 0);
  if (!enc.ok()) return enc.error();
  encSock_ = std::move(*enc);
  closer_ = std::thread([this] {
    ctx_->Done().Wait();
    if (sock_) sock_->Close();
    encSock_->Close();
  });

  auto sid = base::RandomString(kSessionIdSize);
  if (!sid.ok()) return sid.error();
  auto videoKey = base::RandomString(32);
  if (!videoKey.ok()) return videoKey.error();
  auto helloKey = base::RandomString(32);
  if (!helloKey.ok()) return helloKey.error();
  sid_ = *sid;
  auto va = aead(*videoKey);
  if (!va.ok()) return va.error();
  auto ha = aead(*helloKey);
  if (!ha.ok()) return ha.error();
  video_.emplace(std::move(*va));
  hello_.emplace(std::move(*ha));

  startSound(*ffmpeg);
  openClipboard();
  auto [sw, sh] = desktop_->Size();
  int64_t udpPort = cfg_.publicUDPPort != 0 && !cfg_.localMedia ? cfg_.publicUDPPort : sessionPort;
  nlohmann::json resp = {
      {"version", 1},
      {"encodingOptions", 1},
      {"udpPort", udpPort},
      {"session", base::Base64StdEncode(sid_)},
      {"videoKey", base::Base64StdEncode(*videoKey)},
      {"helloKey", base::Base64StdEncode(*helloKey)},
      {"width", req_.width},
      {"height", req_.height},
      {"fps", req_.fps},
      {"platform", std::string(desktop::PlatformName())},
      {"agent", kAgentName},
      {"source", req_.source},
      {"sourceWidth", sw},
      {"sourceHeight", sh},
      {"transport", ice_ ? "ice" : "udp"},
  };
  // Only a viewer that asked sees the member: the response stays as it was for every other one.
  if (req_.monitors && req_.source != "window") {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& m : monitors) {
      list.push_back(
          {{"name", m.name}, {"x", m.x}, {"y", m.y}, {"width", m.width}, {"height", m.height}, {"primary", m.primary}});
    }
    resp["monitors"] = std::move(list);
  }
  if (clipboard_) resp["clipboard"] = true;
  if (req_.audio) resp["audio"] = audioOn_;
  if (ice_) {
    resp["sdp"] = ice_->sdp();
    resp["maxDatagram"] = 1200;
  }
  if (base::Error err = out_.emit(resp)) return err;

  const size_t maxControlLine = req_.clipboard ? kMaxClipboardLine : kMaxLine;
  lines_.RaiseMax(maxControlLine + 1);
  lineTask_ =
      std::thread([this, maxControlLine] { runControlReader(ctx_, lines_, controls_, readerErr_, maxControlLine); });

  SendBurst sendVideo;
  if (ice_) {
    if (base::Error err = ice_->Connect(ctx_, controls_)) return unlessStopped(err);
    if (base::Error err = ice_->Authenticate(ctx_, *hello_, sid_)) return unlessStopped(err);
    sendVideo = [this](std::span<const std::string_view> burst) {
      base::BatchSent r;
      for (; r.sent < burst.size(); ++r.sent) {
        auto n = ice_->Write(burst[r.sent]);
        if (!n.ok()) {
          r.err = n.error();
          break;
        }
      }
      return r;
    };
  } else {
    if (base::Error err = waitForHello(&cancelled); err || cancelled) return err;
    // Nobody reads the session socket after the HELLO; connecting it to the viewer lets the kernel keep
    // the route instead of looking it up for every datagram.
    if (base::Error err = sock_->Connect(viewer_)) return err;
    sendVideo = [this](std::span<const std::string_view> burst) {
      return sendSkippingRefused(burst,
                                 [this](std::span<const std::string_view> rest) { return sock_->SendBatch(rest); });
    };
  }

  Encoder::Command cmd;
  cmd.path = *ffmpeg;
  if (req_.diagnostics) cmd.args = diagnosticPrefix();
  for (auto& a : encoderArgs(*desktop_, encSock_->LocalPort(), req_, audioOn_ ? audioRate(req_) : 0)) {
    cmd.args.push_back(std::move(a));
  }
  if (desktop::WindowDesktop* wd = desktop_->Windows()) {
    auto frames = wd->Frames(ctx_, static_cast<int>(req_.fps));
    if (!frames.ok()) return frames.error();
    cmd.input = std::move(*frames);
  }
  cmd.diagnostics = req_.diagnostics;
  const char* trace = std::getenv("TIDEWELL_WINDOW_TRACE");
  cmd.trace = trace && std::string_view(trace) == "1";
  if (audioOn_) drainEncoderSocket();
  if (base::Error err = encoder_.start(ctx_, std::move(cmd), out_)) return err;

  activity_.touch();
  controlTask_ = std::thread([this] {
    runControlTask(ctx_, controls_, *desktop_, req_, activity_, out_, controlErr_, controlsDone_, clipboard_.get());
  });
  lossTask_ = std::thread([this] {
    if (base::Error err = desktop_->WatchLoss(*ctx_)) {
      controlErr_.TrySend(err);
      ctx_->Cancel();
    }
  });
  if (base::Error err = out_.emit(nlohmann::json{{"streaming", true}})) return err;
  startClipboardLines();

  SendLoop loop{ctx_,    *encSock_, encoder_,          readerErr_,      controlErr_,         activity_,
                *video_, sid_,      req_.bandwidthKiB, ice_ != nullptr, std::move(sendVideo)};
  if (audioOn_) loop.audio = &audio_;
  return loop.run();
}

void Session::cleanup() {
  if (cleaned_) return;
  cleaned_ = true;
  ctx_->Cancel();
  if (controlTask_.joinable()) controlTask_.join();
  if (lossTask_.joinable()) lossTask_.join();
  if (clipboard_) clipboard_->Close();
  clipboard_.reset();
  encoder_.wait();
  audio_.wait();
  if (closer_.joinable()) closer_.join();
  encSock_.reset();
  if (ice_) ice_->Close();
  ice_.reset();
  sock_.reset();
  if (desktop_) desktop_->Close();
  desktop_.reset();
  // The control reader may still be blocked on the input; it is the last task of the session.
  if (lineTask_.joinable()) {
    in_.Interrupt();
    lineTask_.join();
  }
}

}  // namespace

base::Error serveWith(const base::Ctx& parent, const Config& cfg, base::Reader& in, Output& out,
                      const DesktopFactory& openDesktop) {
  Session s(parent, cfg, in, out, openDesktop);
  return s.run();
}

base::Error serve(const base::Ctx& parent, const Config& cfg, base::Reader& in, Output& out) {
  static const DesktopFactory platform = [](const desktop::Options& o) { return desktop::NewDesktop(o); };
  return serveWith(parent, cfg, in, out, platform);
}

}  // namespace tw::agent
