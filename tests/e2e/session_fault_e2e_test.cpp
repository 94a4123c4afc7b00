// Faults of the programs around a native session, with the real portal, solvane-host, stream agent and
// tidewell-viewer (tests/support/host_rig): the host killed or stopped mid-session, the portal stopped for
// 20 s, and enrollments while the portal's store is full. Each case checks what both sides print, that
// no agent or FFmpeg of the session is left, that the portal's database still holds its devices, and that
// the next session works.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "account/identity.h"
#include "support/host_rig.h"
#include "support/proc_stats.h"

namespace tw::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

const std::string kReady = "Account host: ready";
const std::string kClosed = "Account host: session-closed";

// What the viewer prints when its host vanishes under a running session (killed) or stops answering
// (stopped): a report of the video it got and its exit status. Today a killed host goes unnoticed: the viewer
// ends at its --seconds with exit status 0 and no sessionError; a stopped one ends the session when a
// control message is not delivered in time.
void expectViewerLostItsHost(AgentProcess& viewer, const json& report) {
  EXPECT_GT(report.value("datagrams", 0), 0) << report.dump();
  auto st = viewer.Wait(10s);
  ASSERT_TRUE(st.has_value()) << viewer.Stderr();
  // Killed or stopped, the host stops acknowledging; the viewer tells the two apart no better than that.
  EXPECT_EQ(st->Text(), "exit status 1") << report.dump() << "\n" << viewer.Stderr();
  EXPECT_EQ(report.value("sessionError", "").rfind("host gone", 0), 0u) << report.dump();
  EXPECT_NE(viewer.Stderr().find("tidewell-viewer: session ended: host gone"), std::string::npos) << viewer.Stderr();
}

class SessionFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    rig = std::make_unique<HostRig>();
    host = rig->StartHost();
    ASSERT_TRUE(host);
  }

  // A native session whose video runs; its agent and FFmpeg are noted for the end check.
  std::unique_ptr<AgentProcess> streamingViewer(int seconds) {
    auto s = rig->StartStreaming(*host, seconds);
    EXPECT_TRUE(s.viewer);
    agent = s.agent;
    encoder = s.encoder;
    return std::move(s.viewer);
  }

  void expectSessionProcessesGone(std::chrono::milliseconds limit = 20s) {
    for (pid_t p : {agent, encoder}) {
      if (p <= 0) continue;
      EXPECT_TRUE(WaitGone(p, limit)) << "process " << p << " of the session outlived it";
    }
  }

  // The portal's database opens and still holds both devices.
  void expectDevicesKept() {
    Web web(rig->Portal().Origin(), rig->Portal().CAFile());
    for (const auto* id : {&rig->HostIdentity(), &rig->ViewerIdentity()}) {
      EXPECT_EQ(web.Call("/api/account/status", json::object(), id->credential).status, 200) << id->device_id;
    }
  }

  // The (possibly new) host serves the next session and stops cleanly; no secret in anything written.
  void expectNextSessionAndCleanStop(AgentProcess& h, const std::string& outputs) {
    rig->CleanSession(h);
    EXPECT_TRUE(WaitNoChildren(h.pid(), 15s)) << "an agent outlived the next session";
    h.Signal(SIGTERM);
    auto st = h.Wait(15s);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->Text(), "exit status 0") << h.Stderr();
    EXPECT_EQ(rig->FindSecret(h.Stderr() + outputs + rig->Portal().Stderr()), "");
  }

  std::unique_ptr<HostRig> rig;
  std::unique_ptr<AgentProcess> host;
  pid_t agent = -1, encoder = -1;
};

TEST_F(SessionFaults, HostKilledMidSessionLeavesNoAgentAndTheNextHostServes) {
  auto viewer = streamingViewer(20);
  ASSERT_TRUE(viewer);
  std::this_thread::sleep_for(2s);  // video reaches the viewer
  host->Signal(SIGKILL);
  auto st = host->Wait(10s);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->Text(), "signal: killed");
  // The agent sees its host go and ends the session with its encoder.
  expectSessionProcessesGone();
  json report = HostRig::ReportOf(*viewer, 60s);
  expectViewerLostItsHost(*viewer, report);
  expectDevicesKept();
  auto next = rig->StartHost();
  ASSERT_TRUE(next);
  expectNextSessionAndCleanStop(*next, report.dump() + viewer->Stderr() + host->Stderr());
}

TEST_F(SessionFaults, HostStoppedMidSessionEndsItAndServesTheNextOnceContinued) {
  auto viewer = streamingViewer(60);
  ASSERT_TRUE(viewer);
  std::this_thread::sleep_for(2s);
  ASSERT_EQ(::kill(host->pid(), SIGSTOP), 0);
  json report = HostRig::ReportOf(*viewer, 90s);
  ::kill(host->pid(), SIGCONT);
  std::printf("host stopped: viewer report %s\n", report.dump().c_str());
  expectViewerLostItsHost(*viewer, report);
  EXPECT_TRUE(HostRig::WaitFor(*host, kClosed, 30s)) << host->Stderr();
  expectSessionProcessesGone();
  ASSERT_FALSE(host->Wait(0ms).has_value()) << "the host went down: " << host->Stderr();
  expectDevicesKept();
  expectNextSessionAndCleanStop(*host, report.dump() + viewer->Stderr());
}

TEST_F(SessionFaults, PortalStoppedTwentySecondsTheSessionRunsItsTime) {
  auto viewer = streamingViewer(40);
  ASSERT_TRUE(viewer);
  std::this_thread::sleep_for(2s);
  const pid_t portal = rig->Portal().pid();
  ASSERT_EQ(::kill(portal, SIGSTOP), 0);
  std::this_thread::sleep_for(20s);  // the fault itself: the portal answers nothing for 20 s
  ASSERT_EQ(::kill(portal, SIGCONT), 0);
  json report = HostRig::ReportOf(*viewer, 60s);
  std::printf("portal stopped: viewer report %s\n", report.dump().c_str());
  EXPECT_FALSE(report.contains("sessionError")) << report.dump();
  EXPECT_TRUE(report.value("gapless", false)) << report.dump();
  auto vst = viewer->Wait(10s);
  ASSERT_TRUE(vst.has_value());
  EXPECT_EQ(vst->Text(), "exit status 0") << viewer->Stderr();
  EXPECT_TRUE(HostRig::WaitFor(*host, kClosed, 20s)) << host->Stderr();
  expectSessionProcessesGone();
  expectDevicesKept();
  expectNextSessionAndCleanStop(*host, report.dump() + viewer->Stderr());
}

// A computer enrolling while the portal's store is full is refused with a message and enrolls once there
// is room; the devices enrolled before stay, and their session works.
TEST(EnrollmentFaults, AFullStoreRefusesAnEnrollmentAndKeepsTheDevicesEnrolledBefore) {
  {
    accounttest::TempDir probe;
    if (std::string why = TmpfsRefusal(probe.path()); !why.empty()) {
      GTEST_SKIP() << "cannot mount a small tmpfs here, so no full file system for the store: " << why;
    }
  }
  HostRig rig({}, {}, /*storeOnTmpfs=*/true);
  auto enroll = [&](const std::string& name) {
    auto p = AgentProcess::Start({.args = {"--account-login", "--account-url", rig.Portal().Origin(), "--account-state",
                                           rig.Dir() + "/" + name + ".json", "--account-name", name}});
    EXPECT_TRUE(p.ok()) << p.error().message();
    return p.ok() ? std::move(*p) : nullptr;
  };
  FillStore(rig.Portal().pid(), rig.StoreDir());
  auto refused = enroll("Spare");
  ASSERT_TRUE(refused);
  auto st = refused->Wait(60s);
  ASSERT_TRUE(st.has_value()) << refused->Stderr();
  EXPECT_EQ(st->Text(), "exit status 1") << refused->Stderr();
  EXPECT_NE(refused->Stderr().find("account login unavailable (HTTP500)"), std::string::npos) << refused->Stderr();
  // Only the key is kept (saved before the portal is asked), for the next login to reuse.
  auto kept = account::Load(rig.Dir() + "/Spare.json");
  ASSERT_TRUE(kept.ok()) << kept.error().message();
  EXPECT_EQ(kept->credential, "");
  ASSERT_TRUE(Alive(rig.Portal().pid())) << "the portal went down over its full store: " << rig.Portal().Stderr();
  EmptyStore(rig.Portal().pid(), rig.StoreDir());
  auto enrolled = enroll("Spare");
  ASSERT_TRUE(enrolled);
  st = enrolled->Wait(60s);
  ASSERT_TRUE(st.has_value()) << enrolled->Stderr();
  EXPECT_EQ(st->Text(), "exit status 0") << enrolled->Stderr();
  auto spare = account::Load(rig.Dir() + "/Spare.json");
  ASSERT_TRUE(spare.ok()) << spare.error().message();
  EXPECT_NE(spare->credential, "");
  Web web(rig.Portal().Origin(), rig.Portal().CAFile());
  for (const account::Identity* id :
       {&rig.HostIdentity(), &rig.ViewerIdentity(), static_cast<const account::Identity*>(&*spare)}) {
    EXPECT_EQ(web.Call("/api/account/status", json::object(), id->credential).status, 200) << id->device_id;
  }
  auto host = rig.StartHost();
  ASSERT_TRUE(host);
  rig.CleanSession(*host);
  host->Signal(SIGTERM);
  auto hst = host->Wait(15s);
  ASSERT_TRUE(hst.has_value());
  EXPECT_EQ(hst->Text(), "exit status 0") << host->Stderr();
  EXPECT_EQ(rig.FindSecret(refused->Stderr() + enrolled->Stderr() + host->Stderr() + rig.Portal().Stderr()), "");
}

}  // namespace
}  // namespace tw::test
