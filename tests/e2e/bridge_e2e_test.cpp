// The real tidewell-stream-server as the interactive agent (--serve-local) under Xvfb, reached through a
// second real run in stdio mode that proxies its standard streams over the loopback bridge.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "agent/bridge.h"
#include "base/base64.h"
#include "base/net.h"
#include "support/agent_process.h"
#include "support/media_viewer.h"
#include "support/xvfb.h"

namespace tw::test {
namespace {

using namespace std::chrono_literals;
using base::Clock;
using nlohmann::json;

json request(int w = 640, int h = 360) {
  return {{"version", 1}, {"width", w}, {"height", h}, {"fps", 30}, {"kbps", 1500}};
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

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

json errorLine(std::string_view text) { return {{"error", std::string(text)}}; }

class BridgeE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto x = Xvfb::Start(1280, 720);
    ASSERT_TRUE(x.ok()) << x.error().message();
    xvfb_ = std::move(*x);
    config_ = dir_.Write("config.json", json{{"udpPort", FreeUdpPort()}}.dump());
    bridge_ = dir_.path() + "/Tidewell/stream-bridge.json";
  }

  // The interactive agent, once it has announced itself and published the bridge file.
  std::unique_ptr<AgentProcess> startInteractive() {
    auto a = AgentProcess::Start(
        {{"--serve-local", "--config", config_, "--bridge-file", bridge_}, {"DISPLAY=" + xvfb_->display()}});
    EXPECT_TRUE(a.ok()) << a.error().message();
    if (!a.ok()) return nullptr;
    for (auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(10ms)) {
      if ((*a)->Stderr().find(agent::kBridgeReadyNotice) != std::string::npos && agent::loadBridge(bridge_).ok()) {
        return std::move(*a);
      }
      if ((*a)->Wait(0ms)) break;
    }
    ADD_FAILURE() << "interactive agent not ready: " << (*a)->Stderr();
    return nullptr;
  }

  // A stdio run as an SSH client starts it: no display of its own, only the bridge file.
  std::unique_ptr<AgentProcess> startStdio(const std::string& bridgeFile) {
    auto a = AgentProcess::Start({{"--config", config_, "--bridge-file", bridgeFile}, {"DISPLAY="}});
    EXPECT_TRUE(a.ok()) << a.error().message();
    return a.ok() ? std::move(*a) : nullptr;
  }
  std::unique_ptr<AgentProcess> startProxy() { return startStdio(bridge_); }

  // The proxy's single output line and exit status for a run that fails before any session.
  void expectProxyFailure(const std::string& bridgeFile, std::string_view text) {
    auto p = startStdio(bridgeFile);
    ASSERT_TRUE(p);
    auto line = p->ReadJSON(10s);
    ASSERT_TRUE(line.ok()) << line.error().message() << p->Stderr();
    EXPECT_EQ(*line, errorLine(text));
    auto st = p->Wait(10s);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->code, 1);
  }

  TempDir dir_;
  std::unique_ptr<Xvfb> xvfb_;
  std::string config_;
  std::string bridge_;
};

TEST_F(BridgeE2E, WholeSessionThroughTheProxyEndsByHalfClose) {
  auto agent = startInteractive();
  ASSERT_TRUE(agent);
  auto proxy = startProxy();
  ASSERT_TRUE(proxy);

  ASSERT_FALSE(proxy->Send(request()));
  auto resp = proxy->ReadJSON(10s);
  ASSERT_TRUE(resp.ok()) << resp.error().message() << agent->Stderr();
  EXPECT_EQ((*resp)["version"], 1);
  EXPECT_EQ((*resp)["platform"], "linux");
  EXPECT_EQ((*resp)["sourceWidth"], 1280) << "the interactive agent's desktop";
  auto viewer = MediaViewer::FromResponse(*resp);
  ASSERT_TRUE(viewer.ok()) << viewer.error().message();
  ASSERT_FALSE((*viewer)->SendHello());
  auto streaming = proxy->ReadJSON(15s);
  ASSERT_TRUE(streaming.ok()) << streaming.error().message() << agent->Stderr();
  EXPECT_EQ(*streaming, json({{"streaming", true}}));
  EXPECT_GE((*viewer)->Receive(30, 15s), 30u);
  EXPECT_TRUE((*viewer)->sequenceGapless());
  EXPECT_EQ(childrenOf(agent->pid()).size(), 1u) << "FFmpeg runs under the interactive agent";

  // A second client while the session runs is turned away, and the session goes on.
  expectProxyFailure(bridge_, agent::kErrBridgeRefused.text);
  const size_t before = (*viewer)->received();
  EXPECT_GT((*viewer)->Receive(before + 10, 10s), before);

  // End of standard input: the proxy half-closes, the session ends without an error line, the agent
  // closes the connection and the proxy exits 0.
  proxy->CloseStdin();
  auto last = proxy->ReadLine(10s);
  EXPECT_TRUE(!last.ok() && base::Is(last.error(), base::kErrEOF)) << (last.ok() ? *last : last.error().message());
  auto st = proxy->Wait(10s);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->code, 0);

  // The interactive agent stays up with its session cleaned away, and stops cleanly on SIGTERM.
  for (auto until = Clock::now() + 10s; !childrenOf(agent->pid()).empty() && Clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(childrenOf(agent->pid()).empty()) << "FFmpeg ended with the session";
  EXPECT_FALSE(agent->Wait(0ms).has_value());
  agent->Signal(SIGTERM);
  auto ast = agent->Wait(10s);
  ASSERT_TRUE(ast.has_value());
  EXPECT_EQ(ast->code, 0) << agent->Stderr();
  EXPECT_FALSE(std::filesystem::exists(bridge_));
}

TEST_F(BridgeE2E, SessionErrorsAndStopReachTheProxy) {
  auto agent = startInteractive();
  ASSERT_TRUE(agent);

  // The same bad request line, straight to a direct stdio session and through the proxy.
  auto direct = startStdio(dir_.path() + "/no-bridge.json");
  ASSERT_TRUE(direct);
  ASSERT_FALSE(direct->WriteLine("{\"version\":"));
  auto want = direct->ReadJSON(10s);
  ASSERT_TRUE(want.ok()) << want.error().message();
  ASSERT_TRUE(want->contains("error")) << want->dump();
  EXPECT_EQ(direct->Wait(10s)->code, 1);

  auto proxy = startProxy();
  ASSERT_TRUE(proxy);
  ASSERT_FALSE(proxy->WriteLine("{\"version\":"));
  auto got = proxy->ReadJSON(10s);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, *want);
  auto end = proxy->ReadLine(5s);
  EXPECT_TRUE(!end.ok() && base::Is(end.error(), base::kErrEOF)) << "one error line, then the end";
  auto st = proxy->Wait(10s);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->code, 1) << "a failed session exits 1 through the proxy as it does directly";

  // Stopping the interactive agent during a session ends the proxied session without an error line.
  auto second = startProxy();
  ASSERT_TRUE(second);
  ASSERT_FALSE(second->Send(request()));
  auto resp = second->ReadJSON(10s);
  ASSERT_TRUE(resp.ok()) << resp.error().message() << agent->Stderr();
  ASSERT_TRUE(resp->contains("udpPort"));
  agent->Signal(SIGTERM);
  auto ast = agent->Wait(10s);
  ASSERT_TRUE(ast.has_value());
  EXPECT_EQ(ast->code, 0) << agent->Stderr();
  auto after = second->ReadLine(10s);
  EXPECT_TRUE(!after.ok() && base::Is(after.error(), base::kErrEOF)) << (after.ok() ? *after : "");
  auto pst = second->Wait(10s);
  ASSERT_TRUE(pst.has_value());
  EXPECT_EQ(pst->code, 0);
  EXPECT_FALSE(std::filesystem::exists(bridge_));
}

TEST_F(BridgeE2E, RejectsWrongTokensSlowClientsAndASecondAgent) {
  auto agent = startInteractive();
  ASSERT_TRUE(agent);
  auto st = agent::loadBridge(bridge_);
  ASSERT_TRUE(st.ok()) << st.error().message();
  const std::string published = readFile(bridge_);

  // Slow clients first, so that their 3-second handshake limit runs while the rest is checked.
  auto silent = base::TcpConn::Dial(st->address, nullptr, Clock::now() + 3s);
  auto slow = base::TcpConn::Dial(st->address, nullptr, Clock::now() + 3s);
  ASSERT_TRUE(silent.ok() && slow.ok());
  ASSERT_FALSE((*slow)->Write(st->token.substr(0, 31)));

  // A bridge file with the right address and another token.
  std::string wrong = st->tokenText;
  wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
  const std::string forged = dir_.Write("forged.json", json{{"address", st->address}, {"token", wrong}}.dump());
  expectProxyFailure(forged, agent::kErrBridgeRefused.text);

  // A second interactive agent for the same user fails and leaves the first one's file alone.
  auto twin = AgentProcess::Start(
      {{"--serve-local", "--config", config_, "--bridge-file", bridge_}, {"DISPLAY=" + xvfb_->display()}});
  ASSERT_TRUE(twin.ok());
  auto twinLine = (*twin)->ReadJSON(10s);
  ASSERT_TRUE(twinLine.ok()) << twinLine.error().message();
  EXPECT_EQ(*twinLine, errorLine(agent::kErrBridgeExists.text));
  EXPECT_EQ((*twin)->Wait(10s)->code, 1);
  EXPECT_EQ(readFile(bridge_), published);

  for (auto* c : {&*silent, &*slow}) {
    (*c)->SetReadDeadline(Clock::now() + 6s);
    char b;
    auto n = (*c)->Read(&b, 1);
    ASSERT_FALSE(n.ok()) << "a reply byte to a client without the full token";
    EXPECT_TRUE(base::Is(n.error(), base::kErrEOF)) << n.error().message();
  }

  // The agent went on serving throughout.
  auto proxy = startProxy();
  ASSERT_TRUE(proxy);
  ASSERT_FALSE(proxy->WriteLine("[]"));
  auto line = proxy->ReadJSON(10s);
  ASSERT_TRUE(line.ok()) << line.error().message();
  EXPECT_TRUE(line->contains("error")) << line->dump();
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(10s)->code, 0);
}

TEST_F(BridgeE2E, StaleAndInvalidBridgeFiles) {
  std::string closedPort;
  {
    auto l = base::TcpListener::Listen("127.0.0.1", 0);
    ASSERT_TRUE(l.ok());
    closedPort = (*l)->Address();
  }
  const std::string token = base::Base64StdEncode(std::string(32, 't'));
  struct Case {
    const char* name;
    std::string content;
    std::string_view want;
  };
  const Case cases[] = {
      {"agent gone", json{{"address", closedPort}, {"token", token}}.dump(), agent::kErrBridgeNotRunning.text},
      {"host name", json{{"address", "localhost:4000"}, {"token", token}}.dump(), agent::kErrBridgeLoopback.text},
      {"short token", json{{"address", closedPort}, {"token", "AAAA"}}.dump(), agent::kErrBridgeToken.text},
      {"not JSON", "127.0.0.1:4000", agent::kErrBridgeFile.text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectProxyFailure(dir_.Write("case.json", c.content), c.want);
  }

  // A stale file left by an agent that did not stop normally blocks the next start and is not touched.
  std::filesystem::create_directories(dir_.path() + "/Tidewell");
  const std::string stale = json{{"address", closedPort}, {"token", token}}.dump();
  std::ofstream(bridge_) << stale;
  auto a = AgentProcess::Start(
      {{"--serve-local", "--config", config_, "--bridge-file", bridge_}, {"DISPLAY=" + xvfb_->display()}});
  ASSERT_TRUE(a.ok());
  auto line = (*a)->ReadJSON(10s);
  ASSERT_TRUE(line.ok()) << line.error().message() << (*a)->Stderr();
  EXPECT_EQ(*line, errorLine(agent::kErrBridgeExists.text));
  EXPECT_EQ((*a)->Wait(10s)->code, 1);
  EXPECT_EQ(readFile(bridge_), stale);
}

}  // namespace
}  // namespace tw::test
