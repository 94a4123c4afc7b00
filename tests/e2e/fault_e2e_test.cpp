// Faults around the real tidewell-stream-server: its FFmpeg killed or stopped, its X server killed, a viewer
// that vanishes, a flood of garbage and replays at the session port, a pointer flood with keys in between,
// and an identity save on a full file system. Every case checks the documented end (error line and exit
// status), that nothing of the session is left (FFmpeg, the session port, temporary files), and that the
// session keys appear in no line but the session response and nowhere on standard error.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <regex>
#include <thread>

#include "account/identity.h"
#include "agent/bridge.h"
#include "agent/datagram.h"
#include "agent/send_loop.h"
#include "base/base64.h"
#include "base/crypto.h"
#include "desktop/x11/x_connection.h"
#include "media/receiver.h"
#include "support/account_fixture.h"
#include "support/agent_process.h"
#include "support/media_viewer.h"
#include "support/proc_stats.h"
#include "support/x_client.h"
#include "support/xvfb.h"

namespace tw::test {
namespace {

using namespace std::chrono_literals;
using base::Clock;
using nlohmann::json;
namespace fs = std::filesystem;

json request(int w = 640, int h = 360, bool diagnostics = false) {
  return {{"version", 1}, {"width", w}, {"height", h}, {"fps", 30}, {"kbps", 1500}, {"diagnostics", diagnostics}};
}

json errorLine(std::string_view text) { return {{"error", std::string(text)}}; }

bool diagnostic(const json& line) {
  return line.contains("encoder") || line.contains("inputAck") || line.contains("iceState");
}

// Every output line of an agent, read on a thread of its own so that waiting for one line with a limit
// never spoils the reader for the next.
class Lines {
 public:
  explicit Lines(AgentProcess& a) : agent_(a) {
    thread_ = std::thread([this] {
      for (;;) {
        auto line = agent_.ReadLine(std::chrono::hours(1));
        std::lock_guard lk(mu_);
        if (!line.ok()) {
          ended_ = true;
          cv_.notify_all();
          return;
        }
        lines_.push_back(*line);
        cv_.notify_all();
      }
    });
  }
  ~Lines() {
    {
      std::unique_lock lk(mu_);
      if (!cv_.wait_for(lk, 15s, [&] { return ended_; })) agent_.Signal(SIGKILL);
    }
    thread_.join();
  }

  // The next line that is no diagnostic line (those are kept in all()), or nullopt at the end or the limit.
  std::optional<json> Next(std::chrono::milliseconds limit = 15s) {
    std::unique_lock lk(mu_);
    const auto until = Clock::now() + limit;
    for (;;) {
      while (next_ < lines_.size()) {
        json j = json::parse(lines_[next_++], nullptr, false);
        if (!j.is_object()) return json{{"not JSON", lines_[next_ - 1]}};
        if (!diagnostic(j)) return j;
      }
      if (ended_ || !cv_.wait_until(lk, until, [&] { return ended_ || next_ < lines_.size(); })) {
        if (next_ >= lines_.size()) return std::nullopt;
      }
    }
  }
  // Whether a line holding key arrives (among all lines, diagnostics included) within the limit, counting
  // only lines after the first `from`.
  bool WaitFor(const std::string& key, size_t from, std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] {
      for (size_t i = from; i < lines_.size(); ++i) {
        if (lines_[i].find("\"" + key + "\"") != std::string::npos) return true;
      }
      return false;
    });
  }
  size_t Count() {
    std::lock_guard lk(mu_);
    return lines_.size();
  }
  size_t CountWith(const std::string& key, size_t from = 0) {
    std::lock_guard lk(mu_);
    size_t n = 0;
    for (size_t i = from; i < lines_.size(); ++i) n += lines_[i].find("\"" + key + "\"") != std::string::npos;
    return n;
  }
  std::vector<std::string> All() {
    std::lock_guard lk(mu_);
    return {lines_.begin(), lines_.end()};
  }
  bool WaitEnd(std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return ended_; });
  }

 private:
  AgentProcess& agent_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  size_t next_ = 0;
  bool ended_ = false;
  std::thread thread_;
};

// The secrets of a session response, in every form they could leak in.
std::vector<std::string> secretsOf(const json& resp) {
  std::vector<std::string> out;
  for (const char* k : {"session", "videoKey", "helloKey"}) {
    if (!resp.contains(k)) continue;
    const std::string b64 = resp[k].get<std::string>();
    out.push_back(b64);
    auto raw = base::Base64StdDecode(b64);
    if (raw.ok()) {
      out.push_back(base::Base64RawURLEncode(*raw));
      out.push_back(base::HexEncode(*raw));
    }
  }
  return out;
}

class FaultE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto x = Xvfb::Start(1280, 720);
    ASSERT_TRUE(x.ok()) << x.error().message();
    xvfb_ = std::move(*x);
    tmp_ = dir_.path() + "/tmp";
    fs::create_directory(tmp_);
    port_ = FreeUdpPort();
  }

  std::unique_ptr<AgentProcess> startAgent(json cfg = json::object()) {
    cfg["udpPort"] = port_;
    std::string path = dir_.Write("config.json", cfg.dump());
    auto a = AgentProcess::Start({{"--stdio", "--config", path, "--bridge-file", dir_.path() + "/no-bridge.json"},
                                  {"DISPLAY=" + xvfb_->display(), "TMPDIR=" + tmp_}});
    EXPECT_TRUE(a.ok()) << a.error().message();
    return a.ok() ? std::move(*a) : nullptr;
  }

  // Sends the request and the HELLO; returns the response once streaming has begun (null on failure).
  json startStreaming(AgentProcess& agent, Lines& lines, std::unique_ptr<MediaViewer>& viewer, json req = request()) {
    EXPECT_FALSE(agent.Send(req));
    auto resp = lines.Next(15s);
    EXPECT_TRUE(resp && resp->contains("videoKey")) << (resp ? resp->dump() : "no response") << agent.Stderr();
    if (!resp || !resp->contains("videoKey")) return json();
    auto v = MediaViewer::FromResponse(*resp);
    EXPECT_TRUE(v.ok()) << v.error().message();
    if (!v.ok()) return json();
    viewer = std::move(*v);
    EXPECT_FALSE(viewer->SendHello());
    auto streaming = lines.Next(15s);
    EXPECT_EQ(streaming, json({{"streaming", true}})) << agent.Stderr();
    if (streaming != json({{"streaming", true}})) return json();
    return *resp;
  }

  // The one FFmpeg of a running session.
  pid_t encoderOf(AgentProcess& agent) {
    auto c = ChildrenOf(agent.pid());
    EXPECT_EQ(c.size(), 1u) << "one FFmpeg per session";
    return c.empty() ? -1 : *c.begin();
  }

  // The documented end: the error line (or none when want is empty), then the end of output, then the exit
  // status; afterwards nothing of the session is left and no secret leaked.
  void expectEnd(AgentProcess& agent, Lines& lines, const json& resp, std::string_view want, int code,
                 const std::set<pid_t>& encoders, std::chrono::milliseconds limit = 15s) {
    auto line = lines.Next(limit);
    if (want.empty()) {
      EXPECT_FALSE(line.has_value()) << "no error line: " << line->dump();
    } else {
      ASSERT_TRUE(line.has_value()) << "no error line; stderr: " << agent.Stderr();
      EXPECT_EQ(*line, errorLine(want));
      auto after = lines.Next(5s);
      EXPECT_FALSE(after.has_value()) << "one error line, then the end: " << after->dump();
    }
    auto st = agent.Wait(10s);
    ASSERT_TRUE(st.has_value()) << "the agent did not exit";
    EXPECT_EQ(st->code, code) << agent.Stderr();
    expectNothingLeft(agent, lines, resp, encoders);
  }

  void expectNothingLeft(AgentProcess& agent, Lines& lines, const json& resp, const std::set<pid_t>& encoders) {
    for (pid_t p : encoders) EXPECT_FALSE(Alive(p)) << "FFmpeg " << p << " outlived the session";
    auto again = base::UdpSocket::Bind("0.0.0.0", port_);
    EXPECT_TRUE(again.ok()) << "the session port is still taken";
    std::error_code ec;
    EXPECT_TRUE(fs::is_empty(tmp_, ec)) << "temporary files left in " << tmp_;
    const std::string err = agent.Stderr();
    const auto all = lines.All();
    for (const auto& s : secretsOf(resp)) {
      EXPECT_EQ(err.find(s), std::string::npos) << "a session secret on standard error";
      for (size_t i = 0; i < all.size(); ++i) {
        if (all[i].find("\"videoKey\"") != std::string::npos) continue;  // the session response
        EXPECT_EQ(all[i].find(s), std::string::npos) << "a session secret in line " << all[i];
      }
    }
  }

  // SIGKILL for the X server, then what a killed server cannot remove itself.
  void killXServer() {
    const std::string n = xvfb_->display().substr(1);
    ::kill(xvfb_->pid(), SIGKILL);
    xvfb_->Stop();  // reaps it
    std::error_code ec;
    // The socket before the lock: once the lock is gone another test may start a server on this display.
    fs::remove("/tmp/.X11-unix/X" + n, ec);
    fs::remove("/tmp/.X" + n + "-lock", ec);
  }

  TempDir dir_;
  std::string tmp_;
  uint16_t port_ = 0;
  std::unique_ptr<Xvfb> xvfb_;
};

const std::string kEncoderStopped(agent::kErrEncoderStopped.text);

TEST_F(FaultE2E, EncoderKilledMidSession) {
  auto agent = startAgent();
  ASSERT_TRUE(agent);
  Lines lines(*agent);
  std::unique_ptr<MediaViewer> viewer;
  json resp = startStreaming(*agent, lines, viewer);
  ASSERT_TRUE(viewer);
  ASSERT_GE(viewer->Receive(30, 15s), 30u);
  pid_t ffmpeg = encoderOf(*agent);
  ASSERT_GT(ffmpeg, 0);
  ASSERT_EQ(::kill(ffmpeg, SIGKILL), 0);
  expectEnd(*agent, lines, resp, kEncoderStopped, 1, {ffmpeg});
}

TEST_F(FaultE2E, EncoderStoppedMidSessionKeepsTheSessionAndStillEnds) {
  auto agent = startAgent();
  ASSERT_TRUE(agent);
  Lines lines(*agent);
  std::unique_ptr<MediaViewer> viewer;
  json resp = startStreaming(*agent, lines, viewer, request(640, 360, true));
  ASSERT_TRUE(viewer);
  ASSERT_GE(viewer->Receive(30, 15s), 30u);
  pid_t ffmpeg = encoderOf(*agent);
  ASSERT_GT(ffmpeg, 0);

  // Stopped: no video and no progress, but the session lives on and applies input.
  ASSERT_EQ(::kill(ffmpeg, SIGSTOP), 0);
  std::this_thread::sleep_for(1500ms);  // what FFmpeg sent before it stopped drains away
  viewer->Receive(viewer->received() + 10000, 300ms);
  const size_t stalled = viewer->received();
  const size_t mark = lines.Count();
  viewer->Receive(stalled + 1, 2s);
  EXPECT_EQ(viewer->received(), stalled) << "video from a stopped encoder";
  EXPECT_EQ(lines.CountWith("encoder", mark), 0u) << "progress from a stopped encoder";
  ASSERT_FALSE(agent->Send({{"type", "pointer"}, {"x", 5}, {"y", 5}, {"buttons", 0}}))
      << "the session ended; agent lines: " << ::testing::PrintToString(lines.All()) << " stderr: " << agent->Stderr();
  EXPECT_TRUE(lines.WaitFor("inputAck", mark, 5s)) << "input is applied while the encoder is stopped";
  EXPECT_FALSE(agent->Wait(0ms).has_value());

  // Continued: video and progress come back, on the same session.
  if (::kill(ffmpeg, SIGCONT) != 0) {
    auto next = lines.Next(3s);
    FAIL() << "FFmpeg is gone; then: " << (next ? next->dump() : "nothing")
           << "; agent lines: " << ::testing::PrintToString(lines.All()) << " stderr: " << agent->Stderr();
  }
  EXPECT_GT(viewer->Receive(stalled + 30, 10s), stalled) << "video after SIGCONT";
  EXPECT_TRUE(lines.WaitFor("encoder", lines.Count(), 5s)) << "progress after SIGCONT";
  EXPECT_EQ(viewer->undecryptable(), 0u);

  // Stopped again, "close" still ends the session at once and takes the stopped FFmpeg with it.
  ASSERT_EQ(::kill(ffmpeg, SIGSTOP), 0);
  std::this_thread::sleep_for(200ms);
  const auto closing = Clock::now();
  ASSERT_FALSE(agent->Send({{"type", "close"}}));
  expectEnd(*agent, lines, resp, "", 0, {ffmpeg});
  EXPECT_LT(Clock::now() - closing, 5s);
}

TEST_F(FaultE2E, XServerKilledMidSession) {
  auto agent = startAgent();
  ASSERT_TRUE(agent);
  Lines lines(*agent);
  std::unique_ptr<MediaViewer> viewer;
  json resp = startStreaming(*agent, lines, viewer);
  ASSERT_TRUE(viewer);
  ASSERT_GE(viewer->Receive(30, 15s), 30u);
  pid_t ffmpeg = encoderOf(*agent);
  // A key held when the server goes: releasing it at cleanup must not hang on the lost connection.
  ASSERT_FALSE(agent->Send({{"type", "key"}, {"key", 0xFFE1}, {"down", true}}));
  std::this_thread::sleep_for(300ms);
  killXServer();
  // FFmpeg's capture goes on repeating the last picture; the agent notices its desktop is gone.
  expectEnd(*agent, lines, resp, desktop::kErrXConnectionLost.text, 1, {ffmpeg});
}

TEST_F(FaultE2E, XServerKilledWhileTheEncoderIsStoppedAndInputArrives) {
  auto agent = startAgent();
  ASSERT_TRUE(agent);
  Lines lines(*agent);
  std::unique_ptr<MediaViewer> viewer;
  json resp = startStreaming(*agent, lines, viewer);
  ASSERT_TRUE(viewer);
  ASSERT_GE(viewer->Receive(30, 15s), 30u);
  pid_t ffmpeg = encoderOf(*agent);
  ASSERT_EQ(::kill(ffmpeg, SIGSTOP), 0);  // so that the agent's own connection is the first to notice
  ASSERT_FALSE(agent->Send({{"type", "pointer"}, {"x", 10}, {"y", 10}, {"buttons", 1}}));
  std::this_thread::sleep_for(300ms);
  killXServer();
  // Input right behind the loss: the control task may meet it before the watch does; either way the
  // session ends with the loss and closes the desktop from the session task.
  (void)agent->Send({{"type", "pointer"}, {"x", 20}, {"y", 20}, {"buttons", 1}});
  (void)agent->Send({{"type", "key"}, {"key", 0x61}, {"down", true}});
  expectEnd(*agent, lines, resp, desktop::kErrXConnectionLost.text, 1, {ffmpeg});
}

TEST_F(FaultE2E, ViewerVanishingWithoutCloseEndsByTheIdleRule) {
  auto agent = startAgent();
  ASSERT_TRUE(agent);
  Lines lines(*agent);
  std::unique_ptr<MediaViewer> viewer;
  json resp = startStreaming(*agent, lines, viewer);
  ASSERT_TRUE(viewer);
  ASSERT_GE(viewer->Receive(10, 15s), 10u);
  pid_t ffmpeg = encoderOf(*agent);
  // The viewer is gone (its port answers "unreachable"), its input stream stays open and silent.
  const auto gone = Clock::now();
  viewer.reset();
  auto line = lines.Next(75s);
  const auto idle = Clock::now() - gone;
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line, errorLine(agent::kErrUnresponsive.text));
  EXPECT_GE(idle, 59s) << "the session ended before the minute was up";
  EXPECT_LT(idle, 70s);
  expectEnd(*agent, lines, resp, "", 1, {ffmpeg});
}

// The interactive agent outlives its sessions: a session whose FFmpeg is killed ends on the proxy with the
// documented line and status, and the agent is left with the descriptors and threads it had before.
TEST_F(FaultE2E, EncoderKilledInABridgedSessionLeavesTheInteractiveAgentAsItWas) {
  const std::string config = dir_.Write("bridge-config.json", json{{"udpPort", port_}}.dump());
  const std::string bridge = dir_.path() + "/Tidewell/stream-bridge.json";
  auto started = AgentProcess::Start({{"--serve-local", "--config", config, "--bridge-file", bridge},
                                      {"DISPLAY=" + xvfb_->display(), "TMPDIR=" + tmp_}});
  ASSERT_TRUE(started.ok()) << started.error().message();
  auto& agent = *started;
  bool ready = false;
  for (auto until = Clock::now() + 10s; !ready && Clock::now() < until; std::this_thread::sleep_for(10ms)) {
    ready = agent->Stderr().find(agent::kBridgeReadyNotice) != std::string::npos && agent::loadBridge(bridge).ok();
  }
  ASSERT_TRUE(ready) << agent->Stderr();

  // One session ends normally first, so that whatever a first session sets up for good is in the baseline.
  ProcStats before;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "normal session" : "FFmpeg killed");
    auto proxy = AgentProcess::Start({{"--config", config, "--bridge-file", bridge}, {"DISPLAY="}});
    ASSERT_TRUE(proxy.ok());
    Lines lines(**proxy);
    std::unique_ptr<MediaViewer> viewer;
    json resp = startStreaming(**proxy, lines, viewer);
    ASSERT_TRUE(viewer);
    ASSERT_GE(viewer->Receive(20, 15s), 20u);
    const auto encoders = ChildrenOf(agent->pid());
    ASSERT_EQ(encoders.size(), 1u) << "FFmpeg runs under the interactive agent";
    if (round == 0) {
      ASSERT_FALSE((*proxy)->Send({{"type", "close"}}));
      EXPECT_FALSE(lines.Next(10s).has_value());
      EXPECT_EQ((*proxy)->Wait(10s)->code, 0);
      ASSERT_TRUE(WaitNoChildren(agent->pid(), 10s));
      std::this_thread::sleep_for(300ms);
      before = StatsOf(agent->pid());
      continue;
    }
    ASSERT_EQ(::kill(*encoders.begin(), SIGKILL), 0);
    auto line = lines.Next(15s);
    ASSERT_TRUE(line.has_value()) << agent->Stderr();
    EXPECT_EQ(*line, errorLine(kEncoderStopped));
    auto st = (*proxy)->Wait(10s);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->code, 1) << "a failed session exits 1 through the proxy";
    EXPECT_TRUE(WaitNoChildren(agent->pid(), 10s));
    for (const auto& s : secretsOf(resp)) {
      EXPECT_EQ(agent->Stderr().find(s), std::string::npos) << "a session secret on the agent's standard error";
      EXPECT_EQ((*proxy)->Stderr().find(s), std::string::npos) << "a session secret on the proxy's standard error";
    }
  }
  ProcStats after = WaitSettled(agent->pid(), before.fds, before.threads, 5s);
  EXPECT_EQ(after.fds, before.fds) << "descriptors of the interactive agent";
  EXPECT_EQ(after.sockets, before.sockets) << "sockets of the interactive agent";
  EXPECT_EQ(after.threads, before.threads) << "threads of the interactive agent";
  EXPECT_FALSE(agent->Wait(0ms).has_value()) << "the interactive agent went down with the session";
  agent->Signal(SIGTERM);
  auto st = agent->Wait(10s);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->code, 0) << agent->Stderr();
  std::error_code ec;
  EXPECT_TRUE(fs::is_empty(tmp_, ec)) << "temporary files left in " << tmp_;
}

// A viewer that keeps what it receives, to replay it.
struct RecordingViewer {
  std::unique_ptr<base::UdpSocket> sock;
  std::unique_ptr<media::Receiver> rx;
  base::UdpAddr agent;
  std::vector<std::string> wire;  // the first datagrams as received
  size_t opened = 0, failed = 0;
  uint32_t lastSeq = 0;
  bool gapless = true;

  static std::unique_ptr<RecordingViewer> From(const json& resp) {
    auto v = std::make_unique<RecordingViewer>();
    auto sid = base::Base64StdDecode(resp["session"].get<std::string>());
    auto vk = base::Base64StdDecode(resp["videoKey"].get<std::string>());
    auto hk = base::Base64StdDecode(resp["helloKey"].get<std::string>());
    auto rx = media::Receiver::New(*sid, *vk, *hk);
    auto s = base::UdpSocket::Bind("127.0.0.1", 0);
    if (!rx.ok() || !s.ok()) return nullptr;
    v->rx = std::move(*rx);
    v->sock = std::move(*s);
    v->agent = {0x7F000001, static_cast<uint16_t>(resp["udpPort"].get<int>())};
    return v;
  }
  void Receive(size_t until, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    auto hello = Clock::now();
    char buf[2048];
    while (opened < until && Clock::now() < deadline) {
      if (opened == 0 && Clock::now() >= hello) {
        (void)sock->SendTo(rx->Hello(), agent);
        hello = Clock::now() + 300ms;
      }
      sock->SetReadDeadline(std::min(deadline, Clock::now() + 100ms));
      base::UdpAddr from;
      auto n = sock->RecvFrom(buf, sizeof buf, &from);
      if (!n.ok()) continue;
      // Only the agent's datagrams count: on a busy machine someone may still send to this port's
      // earlier owner.
      if (!(from == agent)) continue;
      std::string d(buf, *n);
      if (!rx->OpenVideo(d).ok()) {
        failed++;
        continue;
      }
      uint32_t seq = 0;
      for (int i = 12; i < 16; ++i) seq = seq << 8 | static_cast<unsigned char>(d[static_cast<size_t>(i)]);
      if (seq != lastSeq + 1) gapless = false;
      lastSeq = seq;
      opened++;
      if (wire.size() < 200) wire.push_back(std::move(d));
    }
  }
};

TEST_F(FaultE2E, GarbageAndReplayedDatagramsAtTheSessionPortChangeNothing) {
  auto agent = startAgent();
  ASSERT_TRUE(agent);
  Lines lines(*agent);
  ASSERT_FALSE(agent->Send(request()));
  auto resp = lines.Next(15s);
  ASSERT_TRUE(resp && resp->contains("videoKey")) << agent->Stderr();
  auto viewer = RecordingViewer::From(*resp);
  ASSERT_TRUE(viewer);
  auto attacker = base::UdpSocket::Bind("127.0.0.1", 0);
  ASSERT_TRUE(attacker.ok());
  const base::UdpAddr port{0x7F000001, port_};
  const std::string sid = *base::Base64StdDecode((*resp)["session"].get<std::string>());

  std::mt19937 rng(12345);
  auto garbage = [&](size_t i) {
    std::string d(rng() % 1601, '\0');
    for (auto& c : d) c = static_cast<char>(rng());
    if (i % 3 == 0 && d.size() >= 17) d.replace(0, 4, "TWU1");  // the magic, then junk
    if (i % 3 == 1 && d.size() >= 17)
      d.replace(0, 17, "TWU1" + sid + std::string("\0\0\0\0\x01", 5));  // a HELLO header
    return d;
  };
  // Before the HELLO: thousands of datagrams that are not it, and HELLOs under other keys.
  auto otherKey = agent::aead(std::string(32, 'k'));
  ASSERT_TRUE(otherKey.ok());
  for (size_t i = 0; i < 3000; ++i) {
    ASSERT_FALSE((*attacker)->SendTo(i % 10 == 0 ? agent::helloDatagram(*otherKey, sid) : garbage(i), port));
  }
  viewer->Receive(50, 15s);
  ASSERT_GE(viewer->opened, 50u) << agent->Stderr();
  EXPECT_EQ(lines.Next(5s), json({{"streaming", true}}));
  const auto encoders = ChildrenOf(agent->pid());
  ASSERT_EQ(encoders.size(), 1u);

  // While streaming: garbage, the viewer's own HELLO replayed from another address, and the session's video
  // replayed back at the agent, for two seconds; the viewer keeps receiving meanwhile.
  const auto recorded = viewer->wire;
  std::atomic<bool> stop{false};
  std::atomic<size_t> sent{0};
  std::thread flood([&] {
    size_t i = 0;
    while (!stop) {
      std::string d = i % 4 == 0 ? viewer->rx->Hello() : i % 4 == 1 ? recorded[i % recorded.size()] : garbage(i);
      (void)(*attacker)->SendTo(d, port);
      if (i % 8 == 0) (void)viewer->sock->SendTo(viewer->rx->Hello(), viewer->agent);  // a repeated HELLO
      ++i;
      sent = i;
      if (i % 64 == 0) std::this_thread::sleep_for(1ms);
    }
  });
  const auto floodEnd = Clock::now() + 2s;
  std::set<pid_t> seen;
  while (Clock::now() < floodEnd) {
    viewer->Receive(viewer->opened + 20, 200ms);
    for (pid_t p : ChildrenOf(agent->pid())) seen.insert(p);
  }
  stop = true;
  flood.join();
  EXPECT_GT(sent.load(), 10000u);
  EXPECT_EQ(seen, encoders) << "a second encoder was started";
  const size_t during = viewer->opened;
  viewer->Receive(during + 30, 10s);
  EXPECT_GE(viewer->opened, during + 30) << "video stopped after the flood";
  EXPECT_EQ(viewer->failed, 0u) << "the viewer got something other than its video";
  EXPECT_TRUE(viewer->gapless) << "video datagrams were lost or sent twice";

  // Nothing went to the replaying address, and no second session started.
  (*attacker)->SetReadDeadline(Clock::now() + 500ms);
  char b[2048];
  base::UdpAddr from;
  size_t answers = 0;
  while ((*attacker)->RecvFrom(b, sizeof b, &from).ok()) answers += from == viewer->agent;  // strays aside
  EXPECT_EQ(answers, 0u) << "the agent answered the replayer";
  EXPECT_EQ(lines.Count(), 2u) << "only the response and the streaming notice";

  // At the viewer, nothing is opened twice either.
  for (const auto& d : recorded) {
    auto again = viewer->rx->OpenVideo(d);
    ASSERT_FALSE(again.ok());
    EXPECT_TRUE(base::Is(again.error(), media::kErrReplay)) << again.error().message();
  }

  ASSERT_FALSE(agent->Send({{"type", "close"}}));
  expectEnd(*agent, lines, *resp, "", 0, encoders);
}

TEST_F(FaultE2E, PointerFloodWithKeysLosesNoKeyAndKeepsInputCurrent) {
  auto client = XClient::Open(xvfb_->display());
  ASSERT_TRUE(client.ok()) << client.error().message();
  auto agent = startAgent();
  ASSERT_TRUE(agent);
  Lines lines(*agent);
  std::unique_ptr<MediaViewer> viewer;
  json resp = startStreaming(*agent, lines, viewer, request(1280, 720));
  ASSERT_TRUE(viewer);
  const auto encoders = ChildrenOf(agent->pid());

  // 10,000 pointer moves a second for three seconds, in 1 ms batches of ten, with a key press and release
  // after every fifty moves.
  constexpr int kSeconds = 3;
  constexpr int kPerMs = 10;
  constexpr int kKeyEvery = 5;  // batches
  const int ticks = kSeconds * 1000;
  std::vector<Clock::time_point> keySent;
  std::string expected;
  std::atomic<bool> writing{true};
  std::mutex mu;
  std::vector<Clock::time_point> keyArrived;
  std::thread watch([&] {
    for (;;) {
      const bool more = writing;
      auto keys = (*client)->Keys();
      size_t presses = 0;
      for (const auto& k : keys) presses += k.press;
      {
        std::lock_guard lk(mu);
        while (keyArrived.size() < presses) keyArrived.push_back(Clock::now());
      }
      if (!more) return;
      std::this_thread::sleep_for(1ms);
    }
  });
  const auto start = Clock::now();
  int pointers = 0;
  for (int t = 0; t < ticks; ++t) {
    std::this_thread::sleep_until(start + std::chrono::milliseconds(t));
    std::string batch;
    for (int i = 0; i < kPerMs; ++i, ++pointers) {
      if (!batch.empty()) batch += '\n';
      batch +=
          json{{"type", "pointer"}, {"x", 100 + pointers % 1000}, {"y", 100 + (pointers / 7) % 500}, {"buttons", 0}}
              .dump();
    }
    if (t % kKeyEvery == kKeyEvery - 1) {
      const char letter = static_cast<char>('a' + expected.size() % 26);
      expected += letter;
      batch += '\n' + json{{"type", "key"}, {"key", letter}, {"down", true}}.dump();
      batch += '\n' + json{{"type", "key"}, {"key", letter}, {"down", false}}.dump();
      keySent.push_back(Clock::now());
    }
    ASSERT_FALSE(agent->WriteLine(batch));
  }
  const auto sendTime = Clock::now() - start;
  ASSERT_FALSE(agent->Send({{"type", "pointer"}, {"x", 777}, {"y", 444}, {"buttons", 0}}));
  const bool all = (*client)->WaitForKeys(2 * expected.size(), 15s);
  writing = false;
  watch.join();
  ASSERT_TRUE(all) << (*client)->Keys().size() << " of " << 2 * expected.size() << " key events";
  EXPECT_EQ((*client)->Text(), expected) << "keys lost or reordered";

  const double rate = pointers / std::chrono::duration<double>(sendTime).count();
  std::chrono::milliseconds worst{0};
  ASSERT_EQ(keyArrived.size(), keySent.size());
  for (size_t i = 0; i < keySent.size(); ++i) {
    worst = std::max(worst, std::chrono::duration_cast<std::chrono::milliseconds>(keyArrived[i] - keySent[i]));
  }
  std::printf("pointer flood: %d moves in %.2f s (%.0f/s), %zu keys, worst key latency %lld ms\n", pointers,
              std::chrono::duration<double>(sendTime).count(), rate, keySent.size(),
              static_cast<long long>(worst.count()));
  EXPECT_GT(rate, 5000.0) << "the agent held the flood back";
  EXPECT_LT(worst, 2s) << "input fell behind the flood";
  // The last position is applied once the flood has drained.
  bool placed = false;
  for (auto until = Clock::now() + 5s; !placed && Clock::now() < until; std::this_thread::sleep_for(10ms)) {
    auto p = QueryPointer(xvfb_->display());
    placed = p.ok() && p->x == 777 && p->y == 444;
  }
  EXPECT_TRUE(placed) << "the last pointer position was not applied";

  ASSERT_FALSE(agent->Send({{"type", "close"}}));
  expectEnd(*agent, lines, resp, "", 0, encoders);
}

// Whether this process may mount a tmpfs in a private mount namespace; the reason when not.
std::string tmpfsRefusal(const std::string& dir) {
  auto r = RunCapture("unshare --mount --propagation private sh -c 'mount -t tmpfs -o size=64k tw \"$0\"' '" + dir +
                      "' 2>&1; echo \"status $?\"");
  if (!r.ok()) return r.error().message();
  if (r->find("status 0") != std::string::npos) return "";
  return *r;
}

TEST(FaultIdentityE2E, SaveOnAFullFileSystemFailsAndLeavesTheOldIdentity) {
  accounttest::TempDir tmp;
  const std::string mnt = tmp / "mnt";
  fs::create_directory(mnt);
  if (std::string why = tmpfsRefusal(mnt); !why.empty()) {
    GTEST_SKIP() << "cannot mount a small tmpfs here, so no full file system to save on: " << why;
  }
  accounttest::ScopedEnv xdg{"XDG_CONFIG_HOME", tmp / "config"};  // the protection key, on a roomy disk
  accounttest::AccountService svc({.tls = false});

  // The agent runs in a mount namespace of its own over a full 256 KiB tmpfs holding the state directory;
  // the script then lists that directory and compares the identity file with the one it was given.
  const std::string script = R"sh(mnt=$1; given=$2; shift 2
mount -t tmpfs -o size=256k tw "$mnt" || exit 99
mkdir -m 0700 "$mnt/state"
[ -n "$given" ] && cp -p "$given" "$mnt/state/host.json"
head -c 4194304 /dev/zero > "$mnt/fill" 2>/dev/null
"$@"
rc=$?
echo "entries:$(ls -A "$mnt/state" | tr '\n' ' ')"
if [ -n "$given" ]; then cmp -s "$given" "$mnt/state/host.json" && echo same || echo changed; fi
exit $rc)sh";
  const std::string state = mnt + "/state/host.json";
  auto run = [&](const std::string& given, const std::string& action) {
    std::vector<std::string> args = {"--mount", "--propagation", "private", "sh", "-c", script, "sh", mnt, given};
    for (std::string a :
         {std::string(TW_BIN_DIR) + "/tidewell-stream-server", action, std::string("--account-url"), svc.Origin(),
          std::string("--account-state"), state, std::string("--account-development-loopback")}) {
      args.push_back(a);
    }
    auto p =
        AgentProcess::Start({args, {"XDG_CONFIG_HOME=" + tmp / "config", "TMPDIR=" + tmp.path()}, "/usr/bin/unshare"});
    EXPECT_TRUE(p.ok());
    return p.ok() ? std::move(*p) : nullptr;
  };
  const std::regex noSpace(R"(write .*/state/\.account-[0-9a-f]{16}: No space left on device\n)");

  // A first sign-in saves a fresh identity before it contacts the service: on a full disk it fails there.
  {
    auto p = run("", "--account-login");
    ASSERT_TRUE(p);
    auto entries = p->ReadLine(20s);
    ASSERT_TRUE(entries.ok()) << p->Stderr();
    auto st = p->Wait(10s);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->code, 1);
    EXPECT_TRUE(std::regex_match(p->Stderr(), noSpace)) << p->Stderr();
    EXPECT_EQ(*entries, "entries:") << "no identity and no temporary file";
    EXPECT_TRUE(svc.Requests("/api/account/start").empty()) << "sign-in started without a saved identity";
  }

  // A sign-out revokes at the service, then cannot save: the old identity stays as it was, whole.
  auto id = account::NewIdentity(svc.Origin());
  ASSERT_TRUE(id.ok());
  id->device_id = std::string(43, 'd');
  id->credential = "Cr3dential-" + std::string(32, 'x');
  id->email = "full@example.test";
  svc.Enroll(id->device_id, id->credential);
  const std::string given = tmp / "given/host.json";
  ASSERT_FALSE(account::Save(given, *id));
  {
    auto p = run(given, "--account-logout");
    ASSERT_TRUE(p);
    auto entries = p->ReadLine(20s);
    auto same = p->ReadLine(5s);
    ASSERT_TRUE(entries.ok() && same.ok()) << p->Stderr();
    auto st = p->Wait(10s);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->code, 1);
    const std::string err = p->Stderr();
    EXPECT_TRUE(std::regex_match(err, noSpace)) << err;
    EXPECT_EQ(*entries, "entries:host.json ") << "only the old identity, no temporary file";
    EXPECT_EQ(*same, "same");
    EXPECT_TRUE(svc.Revoked());
    EXPECT_EQ(err.find(id->credential), std::string::npos);
    EXPECT_EQ(err.find(id->seed), std::string::npos);
  }
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(tmp.path(), ec)) {
    EXPECT_NE(e.path().filename().string().rfind(".account-", 0), 0u) << "temporary identity file " << e.path();
  }
}

}  // namespace
}  // namespace tw::test
