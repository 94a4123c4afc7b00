// Faults of the programs around a browser session, with Debian's Chromium as the viewer on the real portal
// and solvane-host (tests/support/host_rig, tests/support/browser_page): the portal killed (-9) and started
// again on its database, and the host killed (-9) or stopped (SIGSTOP), mid-session. Each case checks what the page and
// the host show, that no agent or FFmpeg of the session is left, that the portal's database still holds its devices,
// and that the next session works.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "support/browser_page.h"
#include "support/host_rig.h"
#include "support/proc_stats.h"

namespace tw::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

const std::string kClosed = "Account host: session-closed";

class BrowserFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    rig = std::make_unique<HostRig>();
    // Chromium's candidates are on loopback.
    host = rig->StartHost({"--development-loopback"});
    ASSERT_TRUE(host);
    auto link = RunPortalToEnd(
        {"--db", rig->Dir() + "/portal.db", "--origin", rig->Portal().Origin(), "--sign-in-link", "me@example.org"});
    ASSERT_EQ(link.code, 0) << link.err;
    auto page = BrowserPage::OpenURL(
        link.out.substr(0, link.out.find('\n')),
        {"--ignore-certificate-errors-spki-list=" + SpkiPin(rig->Dir() + "/tls/server.pem")}, 170s);
    ASSERT_TRUE(page.ok()) << page.error().message();
    page_ = std::move(*page);
  }

  // Opens the viewer page on the host and waits for decoded video; notes the session's agent and FFmpeg.
  void connect() {
    ASSERT_TRUE(page_->Goto(rig->Portal().Origin() + "/viewer?host=" + rig->HostIdentity().device_id).ok());
    wait("window.tidewellViewer.phase === 'connected'", 60s);
    wait("window.tidewellViewer.stats && window.tidewellViewer.stats.framesDecoded > 10", 30s);
    agent = HostRig::AgentOf(host->pid());
    ASSERT_GT(agent, 0) << "no stream agent under the host";
    encoder = HostRig::EncoderOf(agent);
    ASSERT_GT(encoder, 0) << "no FFmpeg under the agent";
  }

  void wait(const std::string& expr, std::chrono::milliseconds limit) {
    base::Error err = page_->Wait(expr, limit);
    auto state = page_->Eval("JSON.stringify(window.tidewellViewer)");
    ASSERT_FALSE(err) << expr << ": " << err.message() << "\nstate: " << (state.ok() ? state->dump() : "?")
                      << "\nhost: " << host->Stderr() << "\n"
                      << page_->Log();
  }

  void expectPageSays(const std::string& text) {
    auto state = page_->Eval("window.tidewellViewer.state");
    ASSERT_TRUE(state.ok()) << state.error().message();
    EXPECT_EQ(*state, text) << page_->Log();
  }

  long framesDecoded() {
    auto v = page_->Eval("window.tidewellViewer.stats ? window.tidewellViewer.stats.framesDecoded : 0");
    return v.ok() && v->is_number() ? v->get<long>() : -1;
  }

  void expectSessionProcessesGone() {
    for (pid_t p : {agent, encoder}) {
      if (p <= 0) continue;
      EXPECT_TRUE(WaitGone(p, 20s)) << "process " << p << " of the session outlived it";
    }
  }

  // The portal's database opens and still holds both devices of the rig.
  void expectDevicesKept() {
    Web web(rig->Portal().Origin(), rig->Portal().CAFile());
    for (const auto* id : {&rig->HostIdentity(), &rig->ViewerIdentity()}) {
      EXPECT_EQ(web.Call("/api/account/status", json::object(), id->credential).status, 200) << id->device_id;
    }
  }

  void TearDown() override { page_.reset(); }

  std::unique_ptr<HostRig> rig;
  std::unique_ptr<AgentProcess> host;
  std::unique_ptr<BrowserPage> page_;
  pid_t agent = -1, encoder = -1;
};

TEST_F(BrowserFaults, PortalKilledAndRestartedTheVideoGoesOnAndTheNextSessionWorks) {
  ASSERT_NO_FATAL_FAILURE(connect());
  rig->KillPortal(SIGKILL);
  const long before = framesDecoded();
  // The media path does not pass through the portal: the picture keeps coming while it is gone.
  wait("window.tidewellViewer.stats.framesDecoded > " + std::to_string(before + 30), 30s);
  rig->StartPortal();
  expectDevicesKept();
  wait("window.tidewellViewer.phase === 'connected'", 1s);
  // Leaving the page ends the session on the host.
  ASSERT_TRUE(page_->Goto("about:blank").ok());
  EXPECT_TRUE(HostRig::WaitFor(*host, kClosed, 60s)) << host->Stderr();
  expectSessionProcessesGone();
  ASSERT_FALSE(host->Wait(0ms).has_value()) << "the host went down: " << host->Stderr();
  rig->CleanSession(*host);
  host->Signal(SIGTERM);
  auto st = host->Wait(15s);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->Text(), "exit status 0") << host->Stderr();
  EXPECT_EQ(rig->FindSecret(host->Stderr() + rig->Portal().Stderr() + page_->Log()), "");
}

TEST_F(BrowserFaults, HostKilledThePageEndsAndTheNextHostServes) {
  ASSERT_NO_FATAL_FAILURE(connect());
  host->Signal(SIGKILL);
  auto st = host->Wait(10s);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->Text(), "signal: killed");
  expectSessionProcessesGone();
  // The page sees its peer go and says the session ended.
  wait("window.tidewellViewer.phase === 'ended'", 60s);
  expectPageSays("Not connected");
  expectDevicesKept();
  auto next = rig->StartHost({"--development-loopback"});
  ASSERT_TRUE(next);
  host = std::move(next);
  ASSERT_NO_FATAL_FAILURE(connect());
  ASSERT_TRUE(page_->Goto("about:blank").ok());
  EXPECT_TRUE(HostRig::WaitFor(*host, kClosed, 60s)) << host->Stderr();
  host->Signal(SIGTERM);
  auto end = host->Wait(15s);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->Text(), "exit status 0") << host->Stderr();
  EXPECT_EQ(rig->FindSecret(host->Stderr() + rig->Portal().Stderr() + page_->Log()), "");
}

TEST_F(BrowserFaults, HostStoppedThePageEndsAndTheHostServesTheNextOnceContinued) {
  ASSERT_NO_FATAL_FAILURE(connect());
  ASSERT_EQ(::kill(host->pid(), SIGSTOP), 0);
  const auto stopped = base::Clock::now();
  wait("window.tidewellViewer.phase === 'ended'", 90s);
  std::printf(
      "host stopped: the page ended after %lld s\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(base::Clock::now() - stopped).count()));
  ASSERT_EQ(::kill(host->pid(), SIGCONT), 0);
  expectPageSays("Not connected");
  EXPECT_TRUE(HostRig::WaitFor(*host, kClosed, 60s)) << host->Stderr();
  expectSessionProcessesGone();
  ASSERT_FALSE(host->Wait(0ms).has_value()) << "the host went down: " << host->Stderr();
  expectDevicesKept();
  ASSERT_NO_FATAL_FAILURE(connect());
  ASSERT_TRUE(page_->Goto("about:blank").ok());
  EXPECT_TRUE(HostRig::WaitCount(*host, kClosed, 2, 60s)) << host->Stderr();
  host->Signal(SIGTERM);
  auto end = host->Wait(15s);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->Text(), "exit status 0") << host->Stderr();
  EXPECT_EQ(rig->FindSecret(host->Stderr() + rig->Portal().Stderr() + page_->Log()), "");
}

}  // namespace
}  // namespace tw::test
