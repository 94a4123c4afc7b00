// Faults on the HTTPS packet relay with the real programs: the real tidewell-portal --relay behind a
// TLS-terminating fault proxy (support/fault_proxy.h), the real solvane-host --https-relay with the real
// stream agent on a private Xvfb and the real FFmpeg, and the real tidewell-viewer --relay. Busy answers in
// bursts are ridden out; duplicated and stale batches never reach the picture twice or out of order; a
// replayed answer ends the session with the relay client's text; a viewer that stops acknowledging has the
// host end the session, close the media lane once and leave no process behind; so does a lane whose lease
// the relay no longer renews.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "account/identity.h"
#include "support/account_fixture.h"
#include "support/agent_process.h"
#include "support/fault_proxy.h"
#include "support/loopback_network.h"
#include "support/media_viewer.h"
#include "support/portal_process.h"
#include "support/xvfb.h"

namespace tw::test {
namespace {

const base::Error kLoopbackOnly = EnterLoopbackNetwork();

using accounttest::ScopedEnv;
using accounttest::TempDir;
using nlohmann::json;
using namespace std::chrono_literals;

bool waitFor(AgentProcess& p, const std::string& text, base::Clock::duration limit) {
  const auto end = base::Clock::now() + limit;
  while (base::Clock::now() < end) {
    if (p.Stderr().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// Every process below pid (children, grandchildren, ...).
std::set<int> descendantsOf(int pid) {
  std::set<int> out;
  std::vector<int> todo{pid};
  while (!todo.empty()) {
    int p = todo.back();
    todo.pop_back();
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(p) + "/task", ec)) {
      std::ifstream f(task.path() / "children");
      int c;
      while (f >> c) {
        if (out.insert(c).second) todo.push_back(c);
      }
    }
  }
  return out;
}

// Whose request it is, by its bearer credential.
enum class Who { kHost, kViewer, kOther };

class RelayFault : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(kLoopbackOnly) << kLoopbackOnly.message();
    auto x = Xvfb::Start(1280, 720);
    ASSERT_TRUE(x.ok()) << x.error().message();
    xvfb = std::move(*x);
    portal = PortalProcess::Start({"--dev-tls", tmp / "tls", "--auto-approve", "me@example.org", "--relay"});
    ASSERT_TRUE(portal);
    ca = std::make_unique<ScopedEnv>("SSL_CERT_FILE", portal->CAFile());
    proxy = std::make_unique<FaultProxy>(portal->Origin(), tmp / "tls");
    // The devices know the service only by the proxy's origin.
    auto devices = EnrollAutoApproved(proxy->Origin(), {{"Desk", false}, {"Laptop", true}});
    ASSERT_EQ(devices.size(), 2u);
    hostID = devices[0].id;
    viewerID = devices[1].id;
    ASSERT_EQ(hostID.origin, proxy->Origin());
    ASSERT_FALSE(account::Save(tmp / "host.json", hostID));
    ASSERT_FALSE(account::Save(tmp / "viewer.json", viewerID));
    std::ofstream(tmp / "stream-config.json") << json({{"display", xvfb->display()}}).dump();

    auto h = AgentProcess::Start(
        {.args = {"--account-state", tmp / "host.json", "--worker", std::string(TW_BIN_DIR) + "/tidewell-stream-server",
                  "--config", tmp / "stream-config.json", "--https-relay"},
         .binary = std::string(TW_BIN_DIR) + "/solvane-host"});
    ASSERT_TRUE(h.ok()) << h.error().message();
    host = std::move(*h);
    ASSERT_TRUE(waitFor(*host, "Account host: ready", 15s)) << host->Stderr();
  }

  void TearDown() override {
    if (viewer) {
      viewer->Signal(SIGCONT);
      if (!viewer->Wait(1s)) viewer->Signal(SIGKILL);
    }
    if (host) {
      host->Signal(SIGTERM);
      auto status = host->Wait(15s);
      ASSERT_TRUE(status.has_value()) << host->Stderr();
      EXPECT_EQ(status->Text(), "exit status 0") << host->Stderr();
    }
  }

  Who who(const ProxyRequest& r) const {
    const std::string auth = r.Header("Authorization");
    if (auth == "Bearer " + hostID.credential) return Who::kHost;
    if (auth == "Bearer " + viewerID.credential) return Who::kViewer;
    return Who::kOther;
  }
  static bool media(const ProxyRequest& r) { return r.lane.size() > 6 && r.lane.ends_with("-media"); }

  void startViewer(int seconds) {
    auto v = AgentProcess::Start(
        {.args = {"--account-state", tmp / "viewer.json", "--host", "Desk", "--relay", "--out", tmp / "recording.h264",
                  "--seconds", std::to_string(seconds), "--width", "640", "--height", "360"},
         .binary = std::string(TW_BIN_DIR) + "/tidewell-viewer"});
    ASSERT_TRUE(v.ok()) << v.error().message();
    viewer = std::move(*v);
  }

  // The viewer's report and exit status once it has ended by itself.
  std::pair<json, std::string> viewerEnd(std::chrono::seconds limit) {
    auto line = viewer->ReadLine(limit);
    auto status = viewer->Wait(line.ok() ? 15s : 1s);
    json report = line.ok() ? json::parse(*line, nullptr, false) : json();
    return {report, status ? status->Text() : "still running"};
  }

  void expectDecodes() {
    std::ifstream f(tmp / "recording.h264", std::ios::binary);
    auto size = DecodedSize(std::string(std::istreambuf_iterator<char>(f), {}), tmp.path());
    ASSERT_TRUE(size.ok()) << size.error().message();
    EXPECT_EQ(*size, "640x360");
  }

  TempDir tmp;
  ScopedEnv noCertDir{"SSL_CERT_DIR", std::nullopt};
  ScopedEnv xdg{"XDG_CONFIG_HOME", tmp / "xdg"};
  std::unique_ptr<Xvfb> xvfb;
  std::unique_ptr<PortalProcess> portal;
  std::unique_ptr<ScopedEnv> ca;
  std::unique_ptr<FaultProxy> proxy;
  account::Identity hostID, viewerID;
  std::unique_ptr<AgentProcess> host, viewer;
};

TEST_F(RelayFault, BusyAnswersInBurstsAreRiddenOutOnBothLanes) {
  // Of every ten sends of one stream, the 4th to 6th are answered 429, 503, 429 without reaching the relay.
  std::mutex mu;
  std::map<std::string, int> sends;
  std::map<std::string, int> busy;  // per lane kind and sender
  ScopedHook hooked(*proxy, [&](const ProxyRequest& r, const FaultProxy::Forward&) -> std::optional<ProxyAnswer> {
    if (r.op != "send") return std::nullopt;
    std::string stream = std::string(media(r) ? "media" : "control") + (who(r) == Who::kHost ? "/host" : "/viewer");
    std::lock_guard lock(mu);
    int n = ++sends[stream] % 10;
    if (n < 4 || n > 6) return std::nullopt;
    busy[stream]++;
    return ProxyAnswer{
        .status = n == 5 ? 503 : 429, .body = "{\"error\":\"busy\"}", .content_type = "application/json"};
  });
  ASSERT_NO_FATAL_FAILURE(startViewer(8));
  auto [report, status] = viewerEnd(90s);
  EXPECT_EQ(status, "exit status 0") << report << "\n" << viewer->Stderr() << "\nhost: " << host->Stderr();
  ASSERT_TRUE(report.is_object()) << viewer->Stderr();
  EXPECT_EQ(report["route"], "https");
  EXPECT_FALSE(report.contains("sessionError")) << report;
  EXPECT_TRUE(report["gapless"].get<bool>()) << report;
  EXPECT_GT(report["datagrams"].get<int>(), 20) << report;
  ASSERT_NO_FATAL_FAILURE(expectDecodes());
  std::lock_guard lock(mu);
  EXPECT_GE(busy["media/host"], 9) << "the bursts hit the media lane many times";
  EXPECT_GE(busy["control/host"], 1);
  EXPECT_GE(busy["control/viewer"], 1);
}

TEST_F(RelayFault, DuplicatedAndStaleBatchesReachThePictureOnceAndInOrder) {
  // Every send goes to the relay twice; every third also brings along, after it, a batch sent two before.
  std::mutex mu;
  std::map<std::string, std::vector<ProxyRequest>> past;
  std::map<int, int> staleStatuses;
  int duplicated = 0;
  ScopedHook hooked(*proxy,
                    [&](const ProxyRequest& r, const FaultProxy::Forward& forward) -> std::optional<ProxyAnswer> {
                      if (r.op != "send") return std::nullopt;
                      const std::string stream = r.lane + r.Header("Authorization");
                      ProxyAnswer first = forward(r);
                      ProxyAnswer again = forward(r);
                      std::optional<ProxyRequest> stale;
                      {
                        std::lock_guard lock(mu);
                        auto& sent = past[stream];
                        sent.push_back(r);
                        duplicated++;
                        if (sent.size() % 3 == 0) stale = sent[sent.size() - 3];
                      }
                      if (stale) {
                        ProxyAnswer old = forward(*stale);
                        std::lock_guard lock(mu);
                        staleStatuses[old.status]++;
                      }
                      // The client sees the answer to the repeat: a relay that took the batch twice would acknowledge
                      // more.
                      return first.status == 204 ? again : first;
                    });
  ASSERT_NO_FATAL_FAILURE(startViewer(8));
  auto [report, status] = viewerEnd(90s);
  EXPECT_EQ(status, "exit status 0") << report << "\n" << viewer->Stderr() << "\nhost: " << host->Stderr();
  ASSERT_TRUE(report.is_object()) << viewer->Stderr();
  EXPECT_FALSE(report.contains("sessionError")) << report;
  EXPECT_TRUE(report["gapless"].get<bool>()) << "no datagram came twice or out of order: " << report;
  EXPECT_GT(report["datagrams"].get<int>(), 20) << report;
  ASSERT_NO_FATAL_FAILURE(expectDecodes());
  std::lock_guard lock(mu);
  EXPECT_GT(duplicated, 20);
  EXPECT_GT(staleStatuses[204], 5) << "the relay took the stale batches as repeats";
}

TEST_F(RelayFault, AReplayedReceiveAnswerEndsTheSessionWithTheRelayClientsText) {
  // Once the viewer has had some video, one media receive of the viewer is answered with the answer to its
  // previous receive, which it has already taken.
  std::mutex mu;
  std::optional<ProxyAnswer> previous;
  int answered = 0;
  bool replayed = false;
  ScopedHook hooked(*proxy,
                    [&](const ProxyRequest& r, const FaultProxy::Forward& forward) -> std::optional<ProxyAnswer> {
                      if (r.op != "receive" || !media(r) || who(r) != Who::kViewer) return std::nullopt;
                      {
                        std::lock_guard lock(mu);
                        if (!replayed && answered >= 10 && previous) {
                          replayed = true;
                          return previous;
                        }
                      }
                      ProxyAnswer a = forward(r);
                      std::lock_guard lock(mu);
                      if (a.status == 200) {
                        previous = a;
                        answered++;
                      }
                      return a;
                    });
  ASSERT_NO_FATAL_FAILURE(startViewer(30));
  auto [report, status] = viewerEnd(60s);
  EXPECT_EQ(status, "exit status 1") << report << "\n" << viewer->Stderr();
  ASSERT_TRUE(report.is_object()) << viewer->Stderr();
  EXPECT_EQ(report.value("sessionError", ""), "media lane: invalid relay receive sequence") << report;
  EXPECT_TRUE(report["gapless"].get<bool>()) << "nothing of the replay was taken: " << report;
  ASSERT_NO_FATAL_FAILURE(expectDecodes());
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(replayed);
  }
  // The viewer's close ends the host's session; the host serves on.
  EXPECT_TRUE(waitFor(*host, "Account host: session-closed", 20s)) << host->Stderr();
}

TEST_F(RelayFault, AViewerThatStopsAcknowledgingHasTheHostEndTheSessionAndLeaveNothing) {
  std::mutex mu;
  std::map<int, int> hostMediaSends;  // the relay's statuses to the host's media sends
  int hostMediaCloses = 0;
  bool stopped = false;
  ScopedHook hooked(*proxy,
                    [&](const ProxyRequest& r, const FaultProxy::Forward& forward) -> std::optional<ProxyAnswer> {
                      ProxyAnswer a = forward(r);
                      if (media(r) && who(r) == Who::kHost) {
                        std::lock_guard lock(mu);
                        if (r.op == "send" && stopped) hostMediaSends[a.status]++;
                        if (r.op == "close") hostMediaCloses++;
                      }
                      return a;
                    });
  ASSERT_NO_FATAL_FAILURE(startViewer(300));
  ASSERT_TRUE(waitFor(*viewer, "receiving", 60s)) << viewer->Stderr() << "\nhost: " << host->Stderr();
  ASSERT_TRUE(waitFor(*host, "Account host: connected", 5s)) << host->Stderr();
  std::this_thread::sleep_for(2s);
  const std::set<int> during = descendantsOf(host->pid());
  ASSERT_FALSE(during.empty()) << "the session's agent runs under the host";
  {
    std::lock_guard lock(mu);
    stopped = true;
  }
  viewer->Signal(SIGSTOP);
  const auto stoppedAt = base::Clock::now();

  // Two things end it, whichever comes first, both before the agent's one-minute silence rule would: the
  // relay's queue towards the stopped viewer fills (256 datagrams: about 30 s of a still desktop at the
  // relay's 8 frames a second) and answers 429, and the host's retries run out within 2 s; or the viewer's
  // half of the session's lease (30 s from its last renewal) runs out at the portal.
  ASSERT_TRUE(waitFor(*host, "Account host: session-closed", 75s)) << host->Stderr();
  EXPECT_LT(base::Clock::now() - stoppedAt, 75s);
  std::this_thread::sleep_for(1s);
  for (int pid : during) {
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid))) << "process " << pid << " outlived it";
  }
  EXPECT_TRUE(descendantsOf(host->pid()).empty());
  {
    std::lock_guard lock(mu);
    if (hostMediaSends[429] == 0) std::cerr << "the lease ran out before the relay's queue was full\n";
    EXPECT_EQ(hostMediaCloses, 1) << "the host closes the media lane once on its way out";
  }
  // The host serves on; the viewer, let go again, learns that its session is over.
  EXPECT_FALSE(host->Wait(1s).has_value()) << host->Stderr();
  viewer->Signal(SIGCONT);
  auto [report, status] = viewerEnd(40s);
  EXPECT_EQ(status, "exit status 1") << report << "\n" << viewer->Stderr();
  ASSERT_TRUE(report.is_object()) << viewer->Stderr();
  EXPECT_TRUE(report.contains("sessionError")) << report;
}

// A lane whose lease the relay no longer grants (it answers a renewal 410, as for a lane that has run out)
// ends the host's session promptly, whichever lane it is: the media lane's lease task or the control
// channel's authorisation renewal stops it.
class LaneLeaseLost : public RelayFault, public ::testing::WithParamInterface<bool /*media lane*/> {};

TEST_P(LaneLeaseLost, EndsTheSessionAndClosesTheMediaLaneOnce) {
  const bool mediaLane = GetParam();
  std::mutex mu;
  bool armed = false;
  std::optional<base::TimePoint> refusedAt;
  int hostMediaCloses = 0;
  ScopedHook hooked(*proxy, [&](const ProxyRequest& r, const FaultProxy::Forward&) -> std::optional<ProxyAnswer> {
    if (who(r) != Who::kHost) return std::nullopt;
    std::lock_guard lock(mu);
    if (r.op == "close" && media(r)) hostMediaCloses++;
    if (r.op == "renew" && media(r) == mediaLane && armed) {
      if (!refusedAt) refusedAt = base::Clock::now();
      return ProxyAnswer{.status = 410, .body = "{\"error\":\"lane_gone\"}", .content_type = "application/json"};
    }
    return std::nullopt;
  });
  ASSERT_NO_FATAL_FAILURE(startViewer(120));
  ASSERT_TRUE(waitFor(*viewer, "receiving", 60s)) << viewer->Stderr() << "\nhost: " << host->Stderr();
  const std::set<int> during = descendantsOf(host->pid());
  {
    std::lock_guard lock(mu);
    armed = true;
  }
  ASSERT_TRUE(waitFor(*host, "Account host: session-closed", 30s)) << host->Stderr();
  {
    std::lock_guard lock(mu);
    ASSERT_TRUE(refusedAt.has_value()) << "the host renewed that lane";
    EXPECT_LT(base::Clock::now() - *refusedAt, 8s) << "the session ends soon after the refused renewal";
  }
  auto [report, status] = viewerEnd(30s);
  EXPECT_EQ(status, "exit status 1") << report << "\n" << viewer->Stderr();
  ASSERT_TRUE(report.is_object()) << viewer->Stderr();
  EXPECT_TRUE(report.contains("sessionError")) << report;
  ASSERT_NO_FATAL_FAILURE(expectDecodes());
  std::this_thread::sleep_for(1s);
  for (int pid : during) {
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid))) << "process " << pid << " outlived it";
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(hostMediaCloses, 1);
}

INSTANTIATE_TEST_SUITE_P(Lanes, LaneLeaseLost, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "MediaLane" : "ControlLane"; });

}  // namespace
}  // namespace tw::test
