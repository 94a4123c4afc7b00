// Soak: 200 stream sessions back to back against one Xvfb, through the interactive agent (--serve-local),
// which is the process that outlives sessions. Each session is a real one: request, HELLO, real FFmpeg
// video, "close". The interactive agent's descriptors and threads must come back to what they were after
// warm-up, its memory must not keep growing, and the test process's own descriptors and threads must not
// grow either. The figures are printed (bench/README.md keeps a run of them).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "agent/bridge.h"
#include "support/agent_process.h"
#include "support/media_viewer.h"
#include "support/proc_stats.h"
#include "support/xvfb.h"

namespace tw::test {
namespace {

using namespace std::chrono_literals;
using base::Clock;
using nlohmann::json;

// The printed rows and checks fall at session 10, then 20, 40 and so on up to 200, so a leak shows
// as a trend and not only at the end.
constexpr int kSessions = 200;
// The baseline is read at the end of this session, so sessions 11 to 200 are the 190 measured
// against it.
constexpr int kWarmUp = 10;
constexpr int kEvery = 20;

TEST(Soak, TwoHundredBridgeSessionsLeaveNothingBehind) {
  auto x = Xvfb::Start(1280, 720);
  ASSERT_TRUE(x.ok()) << x.error().message();
  TempDir dir;
  const std::string config = dir.Write("config.json", json{{"udpPort", FreeUdpPort()}}.dump());
  const std::string bridge = dir.path() + "/Tidewell/stream-bridge.json";
  // The agent gets a TMPDIR of its own, so the emptiness check at the end sees only what the agent
  // and its children left there.
  const std::string tmp = dir.path() + "/tmp";
  std::filesystem::create_directory(tmp);
  auto started = AgentProcess::Start({{"--serve-local", "--config", config, "--bridge-file", bridge},
                                      {"DISPLAY=" + (*x)->display(), "TMPDIR=" + tmp}});
  ASSERT_TRUE(started.ok()) << started.error().message();
  auto& agent = *started;
  bool ready = false;
  // Both signs are needed: the notice on standard error and a bridge file that loads, since the
  // first proxy reads that file at once.
  for (auto until = Clock::now() + 10s; !ready && Clock::now() < until; std::this_thread::sleep_for(10ms)) {
    ready = agent->Stderr().find(agent::kBridgeReadyNotice) != std::string::npos && agent::loadBridge(bridge).ok();
  }
  ASSERT_TRUE(ready) << agent->Stderr();

  const json req = {{"version", 1}, {"width", 640}, {"height", 360}, {"fps", 30}, {"kbps", 1000}};
  // Both are filled in at session kWarmUp and read only from that session on; the i >= kWarmUp
  // test below keeps it so.
  ProcStats base, self0;
  std::printf("%8s %6s %8s %8s %10s %10s %9s %10s\n", "session", "fds", "sockets", "threads", "rss KiB", "vm KiB",
              "test fds", "test thr");
  // Collects three strings a session, 600 in all, which must not turn up in the agent's standard
  // error.
  std::vector<std::string> secrets;
  const auto soakStart = Clock::now();
  for (int i = 1; i <= kSessions; ++i) {
    SCOPED_TRACE("session " + std::to_string(i));
    // The proxy is started with an empty DISPLAY, so it has no screen of its own to capture and
    // the video has to come from the agent behind the bridge file.
    auto proxy = AgentProcess::Start({{"--config", config, "--bridge-file", bridge}, {"DISPLAY="}});
    ASSERT_TRUE(proxy.ok()) << proxy.error().message();
    ASSERT_FALSE((*proxy)->Send(req));
    auto resp = (*proxy)->ReadJSON(15s);
    ASSERT_TRUE(resp.ok() && resp->contains("videoKey"))
        << (resp.ok() ? resp->dump() : resp.error().message()) << agent->Stderr();
    for (const char* k : {"session", "videoKey", "helloKey"}) secrets.push_back((*resp)[k].get<std::string>());
    auto viewer = MediaViewer::FromResponse(*resp);
    ASSERT_TRUE(viewer.ok()) << viewer.error().message();
    ASSERT_FALSE((*viewer)->SendHello());
    auto streaming = (*proxy)->ReadJSON(15s);
    ASSERT_TRUE(streaming.ok()) << streaming.error().message() << agent->Stderr();
    ASSERT_EQ(*streaming, json({{"streaming", true}}));
    ASSERT_GE((*viewer)->Receive(5, 15s), 5u) << "no video";
    // Counted while video is arriving, so no child means the video has another source and two mean
    // an earlier FFmpeg is still there.
    ASSERT_EQ(ChildrenOf(agent->pid()).size(), 1u) << "one FFmpeg for the session";
    ASSERT_FALSE((*proxy)->Send({{"type", "close"}}));
    auto end = (*proxy)->ReadLine(10s);
    // After "close" the proxy must end its output: another line fails the test, and so does an
    // error other than end of file.
    ASSERT_TRUE(!end.ok() && base::Is(end.error(), base::kErrEOF)) << (end.ok() ? *end : end.error().message());
    auto st = (*proxy)->Wait(10s);
    ASSERT_TRUE(st.has_value());
    ASSERT_EQ(st->code, 0) << (*proxy)->Stderr();
    EXPECT_EQ((*proxy)->Stderr(), "") << "the proxy writes nothing on standard error";
    // Both are released before the figures are read in this same iteration; otherwise their
    // descriptors would count against the test process.
    proxy->reset();
    viewer->reset();
    ASSERT_TRUE(WaitNoChildren(agent->pid(), 10s)) << "FFmpeg outlived session " << i;

    if (i == kWarmUp) {
      // The counts are compared for equality, so a baseline read during the teardown would be too
      // high and fail the later, lower readings.
      std::this_thread::sleep_for(300ms);
      base = StatsOf(agent->pid());
      self0 = StatsOf(::getpid());
    }
    if (i >= kWarmUp && (i % kEvery == 0 || i == kWarmUp || i == kSessions)) {
      ProcStats s = WaitSettled(agent->pid(), base.fds, base.threads, 5s);
      ProcStats self = WaitSettled(::getpid(), self0.fds, self0.threads, 2s);
      std::printf("%8d %6d %8d %8d %10ld %10ld %9d %10d\n", i, s.fds, s.sockets, s.threads, s.rssKiB, s.vmKiB, self.fds,
                  self.threads);
      std::fflush(stdout);
      // These expectations do not end the run, so the later rows are still printed and show
      // whether a difference grows or stays constant.
      EXPECT_EQ(s.fds, base.fds) << "descriptors of the interactive agent";
      EXPECT_EQ(s.sockets, base.sockets) << "sockets of the interactive agent";
      EXPECT_EQ(s.threads, base.threads) << "threads of the interactive agent";
      EXPECT_EQ(self.fds, self0.fds) << "descriptors of the test process";
      EXPECT_EQ(self.threads, self0.threads) << "threads of the test process";
      // Allocator caches settle within a few MiB; 4 MiB over 190 sessions fails a leak of 22 KiB a session.
      EXPECT_LT(s.rssKiB - base.rssKiB, 4096) << "memory of the interactive agent keeps growing";
    }
  }
  const double secs = std::chrono::duration<double>(Clock::now() - soakStart).count();
  std::printf("%d sessions in %.1f s (%.2f s each)\n", kSessions, secs, secs / kSessions);

  // The agent has to exit by itself on SIGTERM with code 0; its standard error is read after the
  // exit so that shutdown messages are searched too.
  agent->Signal(SIGTERM);
  auto st = agent->Wait(10s);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->code, 0) << agent->Stderr();
  const std::string err = agent->Stderr();
  for (const auto& s : secrets) ASSERT_EQ(err.find(s), std::string::npos) << "a session secret on standard error";
  EXPECT_TRUE(std::filesystem::is_empty(tmp)) << "temporary files left behind";
  EXPECT_FALSE(std::filesystem::exists(bridge)) << "the bridge file outlived the agent";
}

}  // namespace
}  // namespace tw::test
