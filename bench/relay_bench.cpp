// The HTTPS packet relay against the direct loopback path, side by side in one run, with the real parts:
// the real tidewell-portal --relay over verified TLS on loopback, devices enrolled through the real account
// client, "https" sessions opened and accepted through the real broker, the host's own forwarder
// (relay::ForwardLocalStream) on each media lane and the viewer's own lane client (relay::Endpoint).
//
//   build/bin/relay_bench [--seconds 20] [--sessions 1,4] [--kbps 4000] [--fps 30] [--phases pump,agent,host]
//
// Phases (each prints one JSON object on standard output):
//   pump  : N sessions at once; per session one sender plays the stream agent: it waits for the viewer's
//           HELLO through the relay, then sends sealed video datagrams in frame bursts (fps frames a
//           second, one key frame a second eight times a delta frame, 1,100-byte RTP payloads, kbps in
//           all) to the forwarder and, datagram by datagram, the same stream straight to a second UDP
//           socket (the direct path). Send and arrival times are on one clock (this process), so every
//           datagram has a relayed and a direct latency.
//   agent : the real tidewell-stream-server with the real FFmpeg on a private 1280x720 Xvfb showing a
//           moving test pattern, 30 fps at kbps; its datagrams pass a tap (two loopback sockets) that
//           stamps each one as it arrives (what a direct viewer would see) and hands it on to the forwarder;
//           the viewer stamps it again when the relay delivers it.
//   host  : the whole product: solvane-host --https-relay and tidewell-viewer --relay (1280x720, 30 fps,
//           kbps asked), the portal's and the host's CPU over the viewer's steady window.
// The portal's CPU is read from /proc/<pid>/stat over each phase's steady window. The last line says whether
// the targets held (at most 50 ms added at p99 and 5 % of one core of the portal per session, nothing lost,
// the whole product's session clean); the exit status is 1 when they did not.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/client.h"
#include "account/identity.h"
#include "agent/datagram.h"
#include "base/base64.h"
#include "base/crypto.h"
#include "base/flags.h"
#include "base/net.h"
#include "base/process.h"
#include "relay/endpoint.h"
#include "relay/forward.h"
#include "support/account_fixture.h"
#include "support/agent_process.h"
#include "support/portal_process.h"
#include "support/xvfb.h"

namespace {

using namespace tw;
using namespace std::chrono_literals;
using nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

constexpr size_t kPayload = 1100;  // the agent's RTP packet size (pkt_size)
constexpr auto kWarmUp = 3s;       // left out of every figure
constexpr auto kDrain = 1500ms;    // after the last send, for the relay to deliver what it holds

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch()).count();
}

double cpuSeconds(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), {});
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::vector<std::string> v;
  std::string field;
  while (rest >> field) v.push_back(field);
  if (v.size() < 13) return 0;
  // After the command: state is field 3; utime and stime are fields 14 and 15.
  return (std::stod(v[11]) + std::stod(v[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

int threadsOf(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return 0;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  double k = (static_cast<double>(v.size()) - 1) * p;
  size_t lo = static_cast<size_t>(k), hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (v[hi] - v[lo]) * (k - lo);
}

double round3(double x) { return std::round(x * 1000) / 1000; }

json distribution(const std::vector<double>& ms) {
  return {{"count", ms.size()},
          {"medianMs", round3(percentile(ms, 0.5))},
          {"p99Ms", round3(percentile(ms, 0.99))},
          {"maxMs", round3(ms.empty() ? NAN : *std::max_element(ms.begin(), ms.end()))}};
}

// The forwarder's receive buffer (512 KiB) also for the direct viewer, so that a key frame's burst is not
// dropped on one path only.
void setBuffer(base::UdpSocket& s) {
  int size = static_cast<int>(relay::kLocalReceiveBuffer);
  ::setsockopt(s.fd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

[[noreturn]] void die(const std::string& what) {
  std::cerr << "relay_bench: " << what << "\n";
  std::exit(1);
}

template <typename T>
T must(base::Result<T> r, const std::string& what) {
  if (!r.ok()) die(what + ": " + r.error().message());
  return std::move(*r);
}

// One "https" session between an enrolled host and viewer, accepted by the host: both ends of its media
// lane, and the session lease kept alive by the keeper.
struct RelayedSession {
  rendezvous::AccountSession session;
  test::EnrolledDevice host, viewer;
  std::shared_ptr<relay::Endpoint> hostLane, viewerLane;
};

class Broker {
 public:
  Broker(const std::string& origin) : client_(must(account::Client::New(origin, false), "account client")) {}

  RelayedSession open(const test::EnrolledDevice& host, const test::EnrolledDevice& viewer) {
    auto ctx = base::WithTimeout(base::Context::Background(), 20s);
    if (!must(client_.AdvertiseNativeRoutes(ctx, host.id, true), "advertise")) die("the portal refused the route");
    RelayedSession s;
    s.host = host;
    s.viewer = viewer;
    auto pending = must(client_.OpenConnection(ctx, viewer.id, host.id.device_id, "https"), "open");
    s.session = must(client_.AcceptConnection(ctx, host.id, pending), "accept");
    std::string lane = must(relay::MediaLane(s.session.id), "media lane");
    s.hostLane = must(relay::NewEndpoint(client_.Origin(), lane, host.id.credential, &client_.HTTP()), "endpoint");
    s.viewerLane = must(relay::NewEndpoint(client_.Origin(), lane, viewer.id.credential, &client_.HTTP()), "endpoint");
    return s;
  }

  // Renews the account lease of every open session (30 s; each peer its own half, as the host's and the
  // viewer's lease monitors do) and each media lane's lease (60 s, as the lane lease task does) every 5 s.
  void keep(std::vector<RelayedSession*> sessions, const base::Ctx& ctx) {
    keeper_ = std::jthread([this, sessions, ctx] {
      while (!base::SleepFor(*ctx, 5s)) {
        for (auto* s : sessions) {
          auto c = base::WithTimeout(ctx, 5s);
          (void)client_.RenewConnection(c, s->host.id, s->session);
          (void)client_.RenewConnection(c, s->viewer.id, s->session);
          (void)s->hostLane->Renew(c);
        }
      }
    });
  }
  void stopKeeping() { keeper_ = {}; }

  const account::Client& client() const { return client_; }

 private:
  account::Client client_;
  std::jthread keeper_;
};

// Frame burst sizes for a stream of kbps at fps with one key frame a second, eight times a delta frame.
std::vector<size_t> framePlan(int64_t kbps, int fps) {
  const double perSecond = static_cast<double>(kbps) * 1000 / 8;
  const double delta = perSecond / (fps - 1 + 8);
  std::vector<size_t> plan;
  for (int i = 0; i < fps; ++i) plan.push_back(static_cast<size_t>(i == 0 ? 8 * delta : delta));
  return plan;
}

// One pumped session: the sender (standing in for the agent), the forwarder, the relayed and the direct
// receivers, and what each of them saw.
struct PumpSession {
  RelayedSession relayed;
  std::string sid = must(base::RandomString(agent::kSessionIdSize), "random");
  std::string helloKey = must(base::RandomString(32), "random"), videoKey = must(base::RandomString(32), "random");
  std::unique_ptr<base::UdpSocket> agentSide, directAgentSide, directViewer;
  std::vector<int64_t> sentNs, relayNs, directNs;  // by sequence
  std::vector<uint16_t> sizes;                     // by sequence
  base::Error forwardResult, relayError;
  std::atomic<bool> streaming{false};
  std::atomic<uint64_t> receives{0}, receivedBatches{0};  // the viewer's /receive calls, and those with datagrams
};

json runPump(int portalPid, Broker& broker, const std::vector<test::EnrolledDevice>& hosts,
             const std::vector<test::EnrolledDevice>& viewers, int n, int64_t kbps, int fps,
             std::chrono::seconds seconds) {
  const auto plan = framePlan(kbps, fps);
  size_t perSecond = 0;
  for (size_t b : plan) perSecond += (b + kPayload - 1) / kPayload;
  const size_t capacity = perSecond * (static_cast<size_t>(seconds.count()) + 2) + 16;

  std::vector<std::unique_ptr<PumpSession>> sessions;
  std::vector<RelayedSession*> kept;
  for (int i = 0; i < n; ++i) {
    auto p = std::make_unique<PumpSession>();
    p->relayed = broker.open(hosts[i], viewers[i]);
    p->agentSide = must(base::UdpSocket::Bind("127.0.0.1", 0), "bind");
    p->directAgentSide = must(base::UdpSocket::Bind("127.0.0.1", 0), "bind");
    p->directViewer = must(base::UdpSocket::Bind("127.0.0.1", 0), "bind");
    setBuffer(*p->directViewer);
    if (base::Error e = p->directAgentSide->Connect({0x7F000001, p->directViewer->LocalPort()})) die(e.message());
    p->sentNs.assign(capacity, 0);
    p->relayNs.assign(capacity, 0);
    p->directNs.assign(capacity, 0);
    p->sizes.assign(capacity, 0);
    kept.push_back(&p->relayed);
    sessions.push_back(std::move(p));
  }
  auto root = base::WithCancel(base::Context::Background());
  broker.keep(kept, root);

  std::vector<std::jthread> threads;
  const auto start = SteadyClock::now() + 1s;
  for (auto& sp : sessions) {
    PumpSession* p = sp.get();
    const base::UdpAddr worker{0x7F000001, p->agentSide->LocalPort()};
    agent::Aead helloAead = must(agent::aead(p->helloKey), "key");
    std::string hello = agent::helloDatagram(helloAead, p->sid);
    threads.emplace_back([p, root, worker, hello] {
      p->forwardResult = relay::ForwardLocalStream(root, p->relayed.hostLane, &worker, hello);
    });
    // The viewer: its HELLO through the relay, then every video datagram opened and stamped.
    threads.emplace_back([p, root, hello] {
      agent::Aead video = must(agent::aead(p->videoKey), "key");
      if (base::Error e = p->relayed.viewerLane->SendBatch(root, {hello})) {
        p->relayError = e;
        return;
      }
      while (!root->Err()) {
        auto batch = p->relayed.viewerLane->ReceiveBatch(root);
        if (!batch.ok()) {
          if (!root->Err()) p->relayError = batch.error();
          return;
        }
        const int64_t t = nowNs();
        ++p->receives;
        if (!batch->empty()) ++p->receivedBatches;
        for (const auto& d : *batch) {
          auto o = agent::openPacket(video, p->sid, d);
          if (!o.ok() || o->seq >= p->relayNs.size()) continue;
          p->relayNs[o->seq] = t;
        }
      }
    });
    threads.emplace_back([p, root] {
      agent::Aead video = must(agent::aead(p->videoKey), "key");
      char buf[1500];
      while (!root->Err()) {
        auto r = p->directViewer->Recv(buf, sizeof buf, root.get());
        if (!r.ok()) return;
        const int64_t t = nowNs();
        auto o = agent::openPacket(video, p->sid, std::string_view(buf, *r));
        if (!o.ok() || o->seq >= p->directNs.size()) continue;
        p->directNs[o->seq] = t;
      }
    });
    // The agent's side: after the HELLO, frame bursts to both paths.
    threads.emplace_back([p, root, plan, fps, seconds, start, hello] {
      char buf[1500];
      base::UdpAddr from;
      p->agentSide->SetReadDeadline(base::Clock::now() + 20s);
      auto r = p->agentSide->RecvFrom(buf, sizeof buf, &from, root.get());
      if (!r.ok() || std::string_view(buf, *r) != hello) return;
      if (p->agentSide->Connect(from)) return;
      p->streaming = true;
      agent::Aead video = must(agent::aead(p->videoKey), "key");
      std::string payload = *base::RandomString(kPayload);
      uint8_t out[kPayload + agent::kDatagramOverhead];
      uint32_t seq = 0;
      const auto interval = std::chrono::nanoseconds(1000000000 / fps);
      const int frames = static_cast<int>(seconds.count()) * fps;
      for (int f = 0; f < frames && !root->Err(); ++f) {
        std::this_thread::sleep_until(start + f * interval);
        size_t left = plan[static_cast<size_t>(f % fps)];
        while (left > 0 && seq + 1 < p->sentNs.size()) {
          size_t len = std::min(left, kPayload);
          left -= len;
          size_t n =
              agent::sealInto(video, p->sid, ++seq, agent::kKindVideo, std::string_view(payload).substr(0, len), out);
          std::string_view d(reinterpret_cast<char*>(out), n);
          p->sizes[seq] = static_cast<uint16_t>(n);
          p->sentNs[seq] = nowNs();
          (void)p->agentSide->Send(d);
          (void)p->directAgentSide->Send(d);
        }
      }
    });
  }

  // The steady window: from the warm-up to the last frame.
  std::this_thread::sleep_until(start + kWarmUp);
  const double cpu0 = cpuSeconds(portalPid), own0 = cpuSeconds(getpid());
  uint64_t batches0 = 0;
  for (auto& sp : sessions) batches0 += sp->receivedBatches;
  const auto w0 = SteadyClock::now();
  std::this_thread::sleep_until(start + seconds);
  const double cpu1 = cpuSeconds(portalPid), own1 = cpuSeconds(getpid());
  uint64_t batches1 = 0;
  for (auto& sp : sessions) batches1 += sp->receivedBatches;
  const auto w1 = SteadyClock::now();
  const int portalThreads = threadsOf(portalPid);
  std::this_thread::sleep_for(kDrain);
  root->Cancel();
  for (auto& sp : sessions) {
    sp->agentSide->Close();
    sp->directViewer->Close();
  }
  threads.clear();
  broker.stopKeeping();
  for (auto& sp : sessions) {
    auto c = base::WithTimeout(base::Context::Background(), 2s);
    (void)sp->relayed.hostLane->Close(c);
    sp->relayed.hostLane->ReleaseIdleConnections();
    sp->relayed.viewerLane->ReleaseIdleConnections();
  }

  const double window = std::chrono::duration<double>(w1 - w0).count();
  const int64_t from =
      std::chrono::duration_cast<std::chrono::nanoseconds>((start + kWarmUp).time_since_epoch()).count();
  const int64_t to = std::chrono::duration_cast<std::chrono::nanoseconds>((start + seconds).time_since_epoch()).count();
  std::vector<double> relayMs, directMs, addedMs;
  size_t sent = 0, relayed = 0, direct = 0;
  uint64_t relayBytes = 0;
  json perSession = json::array();
  for (auto& sp : sessions) {
    size_t s = 0, r = 0;
    for (size_t q = 1; q < sp->sentNs.size(); ++q) {
      int64_t t = sp->sentNs[q];
      if (t < from || t >= to) continue;
      ++s;
      if (sp->relayNs[q]) {
        ++r;
        relayBytes += sp->sizes[q];
        relayMs.push_back((sp->relayNs[q] - t) / 1e6);
      }
      if (sp->directNs[q]) {
        ++direct;
        directMs.push_back((sp->directNs[q] - t) / 1e6);
      }
      if (sp->relayNs[q] && sp->directNs[q]) addedMs.push_back((sp->relayNs[q] - sp->directNs[q]) / 1e6);
    }
    sent += s;
    relayed += r;
    perSession.push_back({{"streamed", sp->streaming.load()},
                          {"sent", s},
                          {"relayed", r},
                          {"forwarder", sp->forwardResult.message()},
                          {"viewerError", sp->relayError.message()}});
  }
  const double cpu = (cpu1 - cpu0) / window;
  return {{"phase", "pump"},
          {"sessions", n},
          {"kbpsPerSession", kbps},
          {"fps", fps},
          {"windowS", round3(window)},
          {"sentInWindow", sent},
          {"relayedInWindow", relayed},
          {"directInWindow", direct},
          {"relayDatagramsPerS", round3(relayed / window)},
          {"relayMbitPerS", round3(static_cast<double>(relayBytes) * 8 / 1e6 / window)},
          // Each batch the viewer receives is at least one /send and one /receive at the portal.
          {"viewerBatchesPerSPerSession", round3(static_cast<double>(batches1 - batches0) / window / n)},
          {"relayLatency", distribution(relayMs)},
          {"directLatency", distribution(directMs)},
          {"addedLatency", distribution(addedMs)},
          {"portalCpuPercent", round3(cpu * 100)},
          {"portalCpuPercentPerSession", round3(cpu * 100 / n)},
          {"portalThreads", portalThreads},
          // Senders, forwarders and both viewers of every session: the client side of the relay.
          {"benchCpuPercent", round3((own1 - own0) / window * 100)},
          {"perSession", perSession}};
}

std::set<int> childrenOf(int pid) {
  std::set<int> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream f(task.path() / "children");
    int c;
    while (f >> c) out.insert(c);
  }
  return out;
}

std::string cmdlineOf(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string s((std::istreambuf_iterator<char>(f)), {});
  std::replace(s.begin(), s.end(), '\0', ' ');
  return s;
}

// The value after an option in a command line ("-b:v 4000k" gives "4000k").
std::string optionOf(const std::string& cmdline, const std::string& option) {
  auto at = cmdline.find(" " + option + " ");
  if (at == std::string::npos) return "";
  auto from = at + option.size() + 2;
  return cmdline.substr(from, cmdline.find(' ', from) - from);
}

// A private 1280x720 X server showing a moving test pattern full screen.
struct MovingDesktop {
  std::unique_ptr<test::Xvfb> x;
  std::unique_ptr<base::Process> player;

  static MovingDesktop Start() {
    MovingDesktop d;
    d.x = must(test::Xvfb::Start(1280, 720), "Xvfb");
    base::ProcessSpec cmd;
    cmd.path = "/usr/bin/ffplay";
    cmd.args = {"-loglevel", "quiet", "-f",  "lavfi", "-i", "testsrc2=size=1280x720:rate=30",
                 "-noborder", "-left", "0",   "-top",  "0",  "-x",
                 "1280",      "-y",    "720", "-an"};
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back("DISPLAY=" + d.x->display());
    env.push_back("SDL_AUDIODRIVER=dummy");
    cmd.env = env;
    cmd.kill_with_parent = true;
    d.player = must(base::Process::Spawn(cmd), "ffplay");
    std::this_thread::sleep_for(1500ms);
    return d;
  }
};

// The real agent at 1280x720, fps, kbps; its datagrams stamped on arrival at a tap (the direct path's
// arrival) and again when the viewer takes them from the relay.
json runAgent(int portalPid, Broker& broker, const test::EnrolledDevice& host, const test::EnrolledDevice& viewer,
              int64_t kbps, int fps, std::chrono::seconds seconds) {
  test::TempDir dir;
  MovingDesktop desk = MovingDesktop::Start();
  json cfg = {{"udpPort", test::FreeUdpPort()}};
  std::string path = dir.Write("config.json", cfg.dump());
  auto agentProc = must(test::AgentProcess::Start({{"--stdio", "--config", path, "--bridge-file",
                                                    dir.path() + "/no-bridge.json", "--local-media"},
                                                   {"DISPLAY=" + desk.x->display()}}),
                        "agent");
  if (base::Error e = agentProc->Send({{"version", 1},
                                       {"width", 1280},
                                       {"height", 720},
                                       {"fps", fps},
                                       {"kbps", kbps},
                                       {"compression", "bitrate"}})) {
    die("agent: " + e.message());
  }
  json resp = must(agentProc->ReadJSON(10s), "agent response");
  if (!resp.contains("udpPort")) die("agent answered " + resp.dump() + agentProc->Stderr());
  const std::string sid = must(base::Base64StdDecode(resp["session"].get<std::string>()), "session");
  const std::string helloKey = must(base::Base64StdDecode(resp["helloKey"].get<std::string>()), "key");
  const std::string videoKey = must(base::Base64StdDecode(resp["videoKey"].get<std::string>()), "key");
  agent::Aead helloAead = must(agent::aead(helloKey), "key");
  const std::string hello = agent::helloDatagram(helloAead, sid);

  RelayedSession s = broker.open(host, viewer);
  auto root = base::WithCancel(base::Context::Background());
  broker.keep({&s}, root);

  // The tap: toForwarder is what the forwarder takes for the agent; toAgent faces the real agent.
  auto toForwarder = must(base::UdpSocket::Bind("127.0.0.1", 0), "bind");
  auto toAgent = must(base::UdpSocket::Bind("127.0.0.1", 0), "bind");
  setBuffer(*toAgent);
  if (base::Error e = toAgent->Connect({0x7F000001, static_cast<uint16_t>(resp["udpPort"].get<int>())}))
    die(e.message());
  const size_t capacity = static_cast<size_t>(seconds.count() + 10) * 4000;
  std::vector<int64_t> tapNs(capacity, 0), relayNs(capacity, 0);
  std::vector<uint16_t> sizes(capacity, 0);
  std::atomic<int64_t> firstVideoNs{0};
  std::mutex fwdMu;
  std::optional<base::UdpAddr> forwarder;
  base::Error forwardResult, viewerError;

  std::vector<std::jthread> threads;
  const base::UdpAddr worker{0x7F000001, toForwarder->LocalPort()};
  threads.emplace_back([&] { forwardResult = relay::ForwardLocalStream(root, s.hostLane, &worker, hello); });
  threads.emplace_back([&] {  // forwarder -> agent: the HELLOs
    char buf[1500];
    while (!root->Err()) {
      base::UdpAddr from;
      auto r = toForwarder->RecvFrom(buf, sizeof buf, &from, root.get());
      if (!r.ok()) return;
      {
        std::lock_guard lock(fwdMu);
        forwarder = from;
      }
      (void)toAgent->Send(std::string_view(buf, *r));
    }
  });
  threads.emplace_back([&] {  // agent -> forwarder: the video, stamped
    char buf[1500];
    while (!root->Err()) {
      auto r = toAgent->Recv(buf, sizeof buf, root.get());
      if (!r.ok()) return;
      const int64_t t = nowNs();
      std::string_view d(buf, *r);
      if (d.size() >= 17) {
        uint32_t seq = static_cast<uint32_t>(static_cast<uint8_t>(d[12])) << 24 |
                       static_cast<uint32_t>(static_cast<uint8_t>(d[13])) << 16 |
                       static_cast<uint32_t>(static_cast<uint8_t>(d[14])) << 8 | static_cast<uint8_t>(d[15]);
        if (seq < capacity) {
          tapNs[seq] = t;
          sizes[seq] = static_cast<uint16_t>(d.size());
        }
        int64_t none = 0;
        firstVideoNs.compare_exchange_strong(none, t);
      }
      std::optional<base::UdpAddr> to;
      {
        std::lock_guard lock(fwdMu);
        to = forwarder;
      }
      if (to) (void)toForwarder->SendTo(d, *to);
    }
  });
  threads.emplace_back([&] {  // the viewer
    agent::Aead video = must(agent::aead(videoKey), "key");
    if (base::Error e = s.viewerLane->SendBatch(root, {hello})) {
      viewerError = e;
      return;
    }
    while (!root->Err()) {
      auto batch = s.viewerLane->ReceiveBatch(root);
      if (!batch.ok()) {
        if (!root->Err()) viewerError = batch.error();
        return;
      }
      const int64_t t = nowNs();
      for (const auto& d : *batch) {
        auto o = agent::openPacket(video, sid, d);
        if (o.ok() && o->seq < capacity) relayNs[o->seq] = t;
      }
    }
  });

  auto streaming = agentProc->ReadJSON(10s);
  if (!streaming.ok() || (*streaming)["streaming"] != true) die("the agent did not stream: " + agentProc->Stderr());
  int ffmpeg = 0;
  for (int i = 0; i < 50 && !ffmpeg; ++i) {
    auto kids = childrenOf(agentProc->pid());
    if (!kids.empty()) ffmpeg = *kids.begin();
    if (!ffmpeg) std::this_thread::sleep_for(100ms);
  }
  const std::string encoder = ffmpeg ? cmdlineOf(ffmpeg) : "";
  const auto started = SteadyClock::now();
  std::this_thread::sleep_until(started + kWarmUp);
  const double cpu0 = cpuSeconds(portalPid), agent0 = cpuSeconds(agentProc->pid()), ff0 = cpuSeconds(ffmpeg);
  const int64_t from = nowNs();
  const auto w0 = SteadyClock::now();
  std::this_thread::sleep_until(started + seconds);
  const double cpu1 = cpuSeconds(portalPid), agent1 = cpuSeconds(agentProc->pid()), ff1 = cpuSeconds(ffmpeg);
  const int64_t to = nowNs();
  const auto w1 = SteadyClock::now();
  (void)agentProc->Send({{"type", "close"}});
  std::this_thread::sleep_for(kDrain);
  root->Cancel();
  toForwarder->Close();
  toAgent->Close();
  threads.clear();
  broker.stopKeeping();
  {
    auto c = base::WithTimeout(base::Context::Background(), 2s);
    (void)s.hostLane->Close(c);
  }
  agentProc->CloseStdin();
  auto exited = agentProc->Wait(10s);

  const double window = std::chrono::duration<double>(w1 - w0).count();
  std::vector<double> addedMs;
  size_t tapped = 0, relayed = 0;
  uint64_t tappedBytes = 0, relayedBytes = 0;
  for (size_t q = 1; q < capacity; ++q) {
    if (tapNs[q] < from || tapNs[q] >= to) continue;
    ++tapped;
    tappedBytes += sizes[q];
    if (relayNs[q]) {
      ++relayed;
      relayedBytes += sizes[q];
      addedMs.push_back((relayNs[q] - tapNs[q]) / 1e6);
    }
  }
  const double cpu = (cpu1 - cpu0) / window;
  return {{"phase", "agent"},
          {"sessions", 1},
          {"encoder",
           {{"size", optionOf(encoder, "-video_size")},
            {"framerate", optionOf(encoder, "-framerate")},
            {"bitrate", optionOf(encoder, "-b:v")}}},
          {"windowS", round3(window)},
          {"directDatagramsPerS", round3(tapped / window)},
          {"directMbitPerS", round3(static_cast<double>(tappedBytes) * 8 / 1e6 / window)},
          {"relayDatagramsPerS", round3(relayed / window)},
          {"relayMbitPerS", round3(static_cast<double>(relayedBytes) * 8 / 1e6 / window)},
          {"lost", tapped - relayed},
          {"addedLatency", distribution(addedMs)},
          {"portalCpuPercent", round3(cpu * 100)},
          {"agentCpuPercent", round3((agent1 - agent0) / window * 100)},
          {"ffmpegCpuPercent", round3((ff1 - ff0) / window * 100)},
          {"forwarder", forwardResult.message()},
          {"viewerError", viewerError.message()},
          {"agentExit", exited ? exited->Text() : "still running"}};
}

// The whole product: solvane-host --https-relay serving tidewell-viewer --relay through the portal.
json runHost(int portalPid, const test::EnrolledDevice& host, const test::EnrolledDevice& viewer, int64_t kbps, int fps,
             std::chrono::seconds seconds) {
  test::TempDir dir;
  accounttest::ScopedEnv xdg("XDG_CONFIG_HOME", dir.path() + "/xdg");
  MovingDesktop desk = MovingDesktop::Start();
  const std::string hostState = dir.path() + "/host.json", viewerState = dir.path() + "/viewer.json";
  if (base::Error e = account::Save(hostState, host.id)) die(e.message());
  if (base::Error e = account::Save(viewerState, viewer.id)) die(e.message());
  std::string config = dir.Write("stream-config.json", json({{"display", desk.x->display()}}).dump());
  const std::string bin = TW_BIN_DIR;
  auto hostProc =
      must(test::AgentProcess::Start({.args = {"--account-state", hostState, "--worker",
                                               bin + "/tidewell-stream-server", "--config", config, "--https-relay"},
                                      .binary = bin + "/solvane-host"}),
           "solvane-host");
  auto waitText = [](test::AgentProcess& p, const std::string& text, base::Clock::duration limit) {
    const auto end = base::Clock::now() + limit;
    while (base::Clock::now() < end) {
      if (p.Stderr().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  };
  if (!waitText(*hostProc, "Account host: ready", 15s)) die("solvane-host: " + hostProc->Stderr());
  const std::string out = dir.path() + "/recording.h264";
  auto viewerProc = must(test::AgentProcess::Start(
                             {.args = {"--account-state", viewerState, "--host", host.id.device_id, "--relay", "--out",
                                       out, "--seconds", std::to_string(seconds.count()), "--width", "1280", "--height",
                                       "720", "--fps", std::to_string(fps), "--kbps", std::to_string(kbps)},
                              .binary = bin + "/tidewell-viewer"}),
                         "tidewell-viewer");
  if (!waitText(*viewerProc, "media lane up", 60s)) {
    die("viewer: " + viewerProc->Stderr() + "\nhost: " + hostProc->Stderr());
  }
  const auto started = SteadyClock::now();
  int agentPid = 0, ffmpeg = 0;
  for (int i = 0; i < 50 && !ffmpeg; ++i) {
    for (int c : childrenOf(hostProc->pid())) {
      agentPid = c;
      auto kids = childrenOf(c);
      if (!kids.empty()) ffmpeg = *kids.begin();
    }
    if (!ffmpeg) std::this_thread::sleep_for(100ms);
  }
  const std::string encoder = ffmpeg ? cmdlineOf(ffmpeg) : "";
  std::this_thread::sleep_until(started + kWarmUp);
  const double p0 = cpuSeconds(portalPid), h0 = cpuSeconds(hostProc->pid()), a0 = cpuSeconds(agentPid),
               f0 = cpuSeconds(ffmpeg);
  const auto w0 = SteadyClock::now();
  std::this_thread::sleep_until(started + seconds - 1s);
  const double p1 = cpuSeconds(portalPid), h1 = cpuSeconds(hostProc->pid()), a1 = cpuSeconds(agentPid),
               f1 = cpuSeconds(ffmpeg);
  const auto w1 = SteadyClock::now();
  auto line = viewerProc->ReadLine(60s);
  auto status = viewerProc->Wait(10s);
  json report = line.ok() ? json::parse(*line, nullptr, false) : json();
  waitText(*hostProc, "Account host: session-closed", 20s);
  hostProc->Signal(SIGTERM);
  auto hostStatus = hostProc->Wait(15s);

  const double window = std::chrono::duration<double>(w1 - w0).count();
  const double received = std::chrono::duration<double>(SteadyClock::now() - started).count();
  double datagrams = report.is_object() ? report.value("datagrams", 0.0) : 0.0;
  double bytes = report.is_object() ? report.value("bytes", 0.0) : 0.0;
  return {{"phase", "host"},
          {"asked", {{"width", 1280}, {"height", 720}, {"fps", fps}, {"kbps", kbps}}},
          {"encoder",
           {{"size", optionOf(encoder, "-video_size")},
            {"framerate", optionOf(encoder, "-framerate")},
            {"bitrate", optionOf(encoder, "-b:v")}}},
          {"viewer", report},
          {"viewerExit", status ? status->Text() : "still running"},
          {"viewerDatagramsPerS", round3(datagrams / std::min<double>(received, seconds.count()))},
          {"viewerH264MbitPerS", round3(bytes * 8 / 1e6 / std::min<double>(received, seconds.count()))},
          {"windowS", round3(window)},
          {"portalCpuPercent", round3((p1 - p0) / window * 100)},
          {"hostCpuPercent", round3((h1 - h0) / window * 100)},
          {"agentCpuPercent", round3((a1 - a0) / window * 100)},
          {"ffmpegCpuPercent", round3((f1 - f0) / window * 100)},
          {"hostExit", hostStatus ? hostStatus->Text() : "still running"}};
}

}  // namespace

int main(int argc, char** argv) {
  int64_t seconds = 20, fps = 30;
  int64_t kbps = 4000;
  std::string sessionsList = "1,4", phases = "pump,agent,host";
  base::FlagSet flags("relay_bench");
  flags.Int("seconds", &seconds, "length of each phase's stream");
  flags.Int("fps", &fps, "frames per second");
  flags.Int("kbps", &kbps, "bit rate of each stream");
  flags.String("sessions", &sessionsList, "numbers of simultaneous sessions of the pump phase");
  flags.String("phases", &phases, "phases to run: pump, agent, host");
  flags.ParseOrExit(argc, argv);
  if (seconds < 8) die("--seconds must be at least 8");

  std::vector<int> counts;
  {
    std::stringstream ss(sessionsList);
    std::string item;
    while (std::getline(ss, item, ',')) counts.push_back(std::stoi(item));
  }
  const int most = std::max(1, *std::max_element(counts.begin(), counts.end()));
  auto has = [&](const std::string& p) { return ("," + phases + ",").find("," + p + ",") != std::string::npos; };

  test::TempDir dir;
  auto portal = test::PortalProcess::Start({"--dev-tls", dir.path() + "/tls", "--auto-approve", "bench@example.org",
                                            "--relay", "--db", dir.path() + "/portal.db"});
  accounttest::ScopedEnv ca("SSL_CERT_FILE", portal->CAFile());
  accounttest::ScopedEnv noDir("SSL_CERT_DIR", std::nullopt);

  std::vector<std::pair<std::string, bool>> wanted;
  for (int i = 0; i <= most + 1; ++i) {
    wanted.push_back({"host " + std::to_string(i), false});
    wanted.push_back({"viewer " + std::to_string(i), true});
  }
  auto devices = test::EnrollAutoApproved(portal->Origin(), wanted);
  std::vector<test::EnrolledDevice> hosts, viewers;
  for (size_t i = 0; i < devices.size(); i += 2) {
    hosts.push_back(devices[i]);
    viewers.push_back(devices[i + 1]);
  }
  Broker broker(portal->Origin());

  // Targets, for a 4 Mbit/s stream: at most 50 ms added at p99, at most 5 % of one core of the portal per
  // session, nothing lost on the way.
  bool met = true;
  auto check = [&](const json& r) {
    bool lost = r.contains("lost") ? r["lost"] != 0 : r["relayedInWindow"] != r["sentInWindow"];
    if (r["addedLatency"]["p99Ms"].get<double>() > 50 || lost ||
        r.value("portalCpuPercentPerSession", r.value("portalCpuPercent", 0.0)) > 5) {
      met = false;
    }
  };
  if (has("pump")) {
    for (int n : counts) {
      json r =
          runPump(portal->pid(), broker, hosts, viewers, n, kbps, static_cast<int>(fps), std::chrono::seconds(seconds));
      std::cout << r.dump() << std::endl;
      check(r);
    }
  }
  if (has("agent")) {
    json r = runAgent(portal->pid(), broker, hosts[most], viewers[most], kbps, static_cast<int>(fps),
                      std::chrono::seconds(seconds));
    std::cout << r.dump() << std::endl;
    check(r);
  }
  if (has("host")) {
    // Sessions of a host are served one at a time: the host phase has a pair of its own.
    json r = runHost(portal->pid(), hosts[most + 1], viewers[most + 1], kbps, static_cast<int>(fps),
                     std::chrono::seconds(seconds));
    std::cout << r.dump() << std::endl;
    if (r["viewerExit"] != "exit status 0" || !r["viewer"].is_object() ||
        r["viewer"].value("gapless", false) == false) {
      met = false;
    }
  }
  std::cout << json({{"targetsMet", met}}).dump() << std::endl;
  return met ? 0 : 1;
}
