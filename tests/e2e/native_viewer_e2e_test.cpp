// The native path end to end with no fake: the real tidewell-portal, the real solvane-host serving native
// sessions with the real stream agent on a private Xvfb and the real FFmpeg, and the real tidewell-viewer
// reaching it through the portal as an enrolled viewer, taking the agent's media over its ICE route.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "account/client.h"
#include "account/identity.h"
#include "support/account_fixture.h"
#include "support/agent_process.h"
#include "support/host_rig.h"
#include "support/media_viewer.h"
#include "support/portal_process.h"
#include "support/pulse_server.h"
#include "support/tone_check.h"
#include "support/x_client.h"
#include "support/xvfb.h"

namespace tw::test {
namespace {

using accounttest::ScopedEnv;
using nlohmann::json;
using namespace std::chrono_literals;

class NativeViewer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto x = Xvfb::Start(1280, 720);
    ASSERT_TRUE(x.ok()) << x.error().message();
    xvfb = std::move(*x);
    portal = PortalProcess::Start(
        {"--dev-tls", tmp.path() + "/tls", "--db", tmp.path() + "/db", "--auto-approve", "me@example.org"});
    ca = std::make_unique<ScopedEnv>("SSL_CERT_FILE", portal->CAFile());
    auto devices = EnrollAutoApproved(portal->Origin(), {{"Desk", false}, {"Laptop", true}});
    hostID = devices[0].id.device_id;
    viewerIdentity = devices[1].id;
    hostState = tmp.path() + "/host.json";
    viewerState = tmp.path() + "/viewer.json";
    ASSERT_FALSE(account::Save(hostState, devices[0].id));
    ASSERT_FALSE(account::Save(viewerState, devices[1].id));
    config = tmp.Write("stream-config.json", json({{"display", xvfb->display()}, {"udpPort", FreeUdpPort()}}).dump());
  }

  std::unique_ptr<AgentProcess> startHost(std::vector<std::string> env = {}) {
    auto p = AgentProcess::Start({.args = {"--account-state", hostState, "--worker",
                                           std::string(TW_BIN_DIR) + "/tidewell-stream-server", "--config", config},
                                  .env = std::move(env),
                                  .binary = std::string(TW_BIN_DIR) + "/solvane-host"});
    EXPECT_TRUE(p.ok()) << p.error().message();
    if (!p.ok()) return nullptr;
    EXPECT_TRUE(waitFor(**p, "Account host: ready", 15s)) << (*p)->Stderr();
    return std::move(*p);
  }
  // A viewer of 100 s of video from host, once its video arrives.
  std::unique_ptr<AgentProcess> videoArriving(AgentProcess& host) {
    auto p =
        AgentProcess::Start({.args = {"--account-state", viewerState, "--host", hostID, "--ice-loopback", "--out",
                                      tmp.path() + "/r.h264", "--seconds", "100", "--width", "640", "--height", "360"},
                             .binary = std::string(TW_BIN_DIR) + "/tidewell-viewer"});
    EXPECT_TRUE(p.ok()) << p.error().message();
    if (!p.ok()) return nullptr;
    EXPECT_TRUE(waitFor(**p, "video arriving", 60s)) << (*p)->Stderr() << "\nhost: " << host.Stderr();
    return std::move(*p);
  }
  static bool waitFor(AgentProcess& p, const std::string& text, base::Clock::duration limit) {
    const auto end = base::Clock::now() + limit;
    while (base::Clock::now() < end) {
      if (p.Stderr().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  TempDir tmp;
  std::unique_ptr<Xvfb> xvfb;
  std::unique_ptr<PortalProcess> portal;
  std::unique_ptr<ScopedEnv> ca;
  std::string hostID, hostState, viewerState, config;
  account::Identity viewerIdentity;
};

TEST_F(NativeViewer, ReachesTheHostThroughThePortalRecordsItsDesktopAndTypesOnIt) {
  auto client = XClient::Open(xvfb->display());
  ASSERT_TRUE(client.ok()) << client.error().message();
  // This viewer enrolls itself with the program (the portal approves on its own here).
  const std::string tablet = tmp.path() + "/tablet.json";
  auto enroll =
      AgentProcess::Start({.args = {"--enroll", portal->Origin(), "--account-state", tablet, "--name", "Tablet"},
                           .binary = std::string(TW_BIN_DIR) + "/tidewell-viewer"});
  ASSERT_TRUE(enroll.ok()) << enroll.error().message();
  auto enrolled = (*enroll)->Wait(40s);
  ASSERT_TRUE(enrolled.has_value()) << (*enroll)->Stderr();
  ASSERT_EQ(enrolled->Text(), "exit status 0") << (*enroll)->Stderr();
  EXPECT_NE((*enroll)->Stderr().find("confirm the code"), std::string::npos) << (*enroll)->Stderr();

  auto host = startHost();
  ASSERT_TRUE(host);
  const std::string out = tmp.path() + "/recording.h264";
  auto viewer =
      AgentProcess::Start({.args = {"--account-state", tablet, "--host", hostID, "--ice-loopback", "--out", out,
                                    "--seconds", "4", "--width", "640", "--height", "360", "--type", "native hello"},
                           .binary = std::string(TW_BIN_DIR) + "/tidewell-viewer"});
  ASSERT_TRUE(viewer.ok()) << viewer.error().message();
  auto line = (*viewer)->ReadLine(90s);
  ASSERT_TRUE(line.ok()) << "viewer: " << (*viewer)->Stderr() << "\nhost: " << host->Stderr();
  auto status = (*viewer)->Wait(10s);
  ASSERT_TRUE(status.has_value());
  json report = json::parse(*line, nullptr, false);
  ASSERT_TRUE(report.is_object()) << *line;
  EXPECT_EQ(status->Text(), "exit status 0") << *line << "\n" << (*viewer)->Stderr();
  EXPECT_GT(report["datagrams"].get<int>(), 10) << *line;
  EXPECT_TRUE(report["gapless"].get<bool>()) << *line;
  EXPECT_EQ(report["width"], 640);
  // From the viewer's start to its first whole key picture: after the session was set up, within the run.
  ASSERT_TRUE(report["firstKeyFrameMs"].is_number()) << *line;
  EXPECT_GT(report["firstKeyFrameMs"].get<double>(), 0) << *line;
  EXPECT_LT(report["firstKeyFrameMs"].get<double>(), 90000) << *line;
  auto size =
      DecodedSize(std::string(std::istreambuf_iterator<char>(*std::make_unique<std::ifstream>(out)), {}), tmp.path());
  ASSERT_TRUE(size.ok()) << size.error().message();
  EXPECT_EQ(*size, "640x360");
  // The text went over the reliable control path to the agent, which typed it into the test window.
  EXPECT_TRUE((*client)->WaitForText("native hello")) << (*client)->Text();

  // The host served the session and went back to polling.
  EXPECT_TRUE(waitFor(*host, "Account host: session-closed", 20s)) << host->Stderr();
  std::string err = host->Stderr();
  EXPECT_NE(err.find("Account host: connecting"), std::string::npos) << err;
  EXPECT_NE(err.find("Account host: connected"), std::string::npos) << err;
  host->Signal(SIGTERM);
  auto hostStatus = host->Wait(15s);
  ASSERT_TRUE(hostStatus.has_value());
  EXPECT_EQ(hostStatus->Text(), "exit status 0") << host->Stderr();
}

// The viewer's --monitor crosses the host to the agent: a screen split into two monitors, the right one shown.
TEST_F(NativeViewer, ShowsTheMonitorItNamesThroughTheHost) {
  base::Error set = xvfb->SetMonitors({{"LEFT", 0, 0, 640, 720, true}, {"RIGHT", 640, 0, 640, 720, false}});
  ASSERT_FALSE(set) << set.message();
  XClient::Spec colours;
  colours.left = 0xE02020;
  colours.right = 0x2040E0;
  auto client = XClient::Open(xvfb->display(), colours);
  ASSERT_TRUE(client.ok()) << client.error().message();
  auto host = startHost();
  ASSERT_TRUE(host);
  const std::string out = tmp.path() + "/recording.h264";
  auto viewer =
      AgentProcess::Start({.args = {"--account-state", viewerState, "--host", hostID, "--ice-loopback", "--out", out,
                                    "--seconds", "3", "--width", "320", "--height", "360", "--monitor", "RIGHT"},
                           .binary = std::string(TW_BIN_DIR) + "/tidewell-viewer"});
  ASSERT_TRUE(viewer.ok()) << viewer.error().message();
  auto line = (*viewer)->ReadLine(90s);
  ASSERT_TRUE(line.ok()) << "viewer: " << (*viewer)->Stderr() << "\nhost: " << host->Stderr();
  auto status = (*viewer)->Wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->Text(), "exit status 0") << *line << "\n" << (*viewer)->Stderr();
  auto frame = DecodedLastFrame(std::string(std::istreambuf_iterator<char>(*std::make_unique<std::ifstream>(out)), {}),
                                tmp.path());
  ASSERT_TRUE(frame.ok()) << frame.error().message();
  for (auto [x, y] : {std::pair{4, 4}, {315, 355}}) {
    EXPECT_TRUE(NearColor(frame->At(x, y), 0x2040E0)) << std::hex << frame->At(x, y);
  }
  host->Signal(SIGTERM);
  EXPECT_TRUE(host->Wait(15s).has_value());
}

// --audio through the host: the agent under it captures a private sound server playing a tone, and its
// kind 3 datagrams come over the agent's ICE route into the viewer's WAV file.
TEST_F(NativeViewer, BringsTheHostsSoundIntoItsWavFile) {
  auto pulse = PulseServer::Start();
  ASSERT_TRUE(pulse.ok()) << pulse.error().message();
  auto tone = (*pulse)->PlayTone(880);
  ASSERT_TRUE(tone.ok()) << tone.error().message();
  auto host = startHost((*pulse)->Env());
  ASSERT_TRUE(host);
  const std::string wav = tmp.path() + "/sound.wav";
  auto viewer = AgentProcess::Start(
      {.args = {"--account-state", viewerState, "--host", hostID, "--ice-loopback", "--out", tmp.path() + "/r.h264",
                "--audio-out", wav, "--seconds", "4", "--width", "640", "--height", "360", "--fps", "15"},
       .binary = std::string(TW_BIN_DIR) + "/tidewell-viewer"});
  ASSERT_TRUE(viewer.ok()) << viewer.error().message();
  auto line = (*viewer)->ReadLine(90s);
  ASSERT_TRUE(line.ok()) << "viewer: " << (*viewer)->Stderr() << "\nhost: " << host->Stderr();
  auto status = (*viewer)->Wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->Text(), "exit status 0") << *line << "\n" << (*viewer)->Stderr();
  json report = json::parse(*line, nullptr, false);
  ASSERT_TRUE(report.is_object()) << *line;
  EXPECT_GT(report.value("datagrams", 0), 10) << *line;
  EXPECT_GT(report.value("audioDatagrams", 0), 50) << *line;
  EXPECT_TRUE(report.value("gapless", false)) << *line;
  EXPECT_EQ(WavToneMismatch(wav, 880, 2), "");
  host->Signal(SIGTERM);
  EXPECT_TRUE(host->Wait(15s).has_value());
}

TEST_F(NativeViewer, AHostStoppedMidSessionEndsTheViewersSessionPromptly) {
  auto host = startHost();
  ASSERT_TRUE(host);
  auto viewer =
      AgentProcess::Start({.args = {"--account-state", viewerState, "--host", hostID, "--ice-loopback", "--out",
                                    tmp.path() + "/r.h264", "--seconds", "120", "--width", "640", "--height", "360"},
                           .binary = std::string(TW_BIN_DIR) + "/tidewell-viewer"});
  ASSERT_TRUE(viewer.ok()) << viewer.error().message();
  ASSERT_TRUE(waitFor(**viewer, "receiving", 60s)) << (*viewer)->Stderr() << "\nhost: " << host->Stderr();
  std::this_thread::sleep_for(1s);
  host->Signal(SIGTERM);
  auto hostStatus = host->Wait(15s);
  ASSERT_TRUE(hostStatus.has_value());
  EXPECT_EQ(hostStatus->Text(), "exit status 0") << host->Stderr();

  // The viewer learns it from the closed channel, long before its 120 s are over.
  auto line = (*viewer)->ReadLine(20s);
  ASSERT_TRUE(line.ok()) << (*viewer)->Stderr();
  json report = json::parse(*line, nullptr, false);
  ASSERT_TRUE(report.is_object()) << *line;
  EXPECT_TRUE(report.contains("sessionError")) << *line;
  EXPECT_GT(report["datagrams"].get<int>(), 0) << *line;
  auto status = (*viewer)->Wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->Text(), "exit status 1");
}

TEST_F(NativeViewer, AViewerRevokedMidSessionLosesItsLeaseAndTheHostGoesOn) {
  auto host = startHost();
  ASSERT_TRUE(host);
  auto viewer =
      AgentProcess::Start({.args = {"--account-state", viewerState, "--host", hostID, "--ice-loopback", "--out",
                                    tmp.path() + "/r.h264", "--seconds", "120", "--width", "640", "--height", "360"},
                           .binary = std::string(TW_BIN_DIR) + "/tidewell-viewer"});
  ASSERT_TRUE(viewer.ok()) << viewer.error().message();
  ASSERT_TRUE(waitFor(**viewer, "receiving", 60s)) << (*viewer)->Stderr() << "\nhost: " << host->Stderr();

  auto client = account::Client::New(portal->Origin(), false);
  ASSERT_TRUE(client.ok());
  ASSERT_FALSE(client->Logout(base::WithTimeout(base::Context::Background(), 10s), viewerIdentity));
  // The next renewal (within 5 s) is refused: the viewer's channel stops and its session ends.
  auto line = (*viewer)->ReadLine(20s);
  ASSERT_TRUE(line.ok()) << (*viewer)->Stderr();
  json report = json::parse(*line, nullptr, false);
  ASSERT_TRUE(report.is_object()) << *line;
  EXPECT_TRUE(report.contains("sessionError")) << *line;
  auto status = (*viewer)->Wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->Text(), "exit status 1");

  // The host's session ends with the closed channel, and the host keeps serving.
  EXPECT_TRUE(waitFor(*host, "Account host: session-closed", 30s)) << host->Stderr();
  EXPECT_FALSE(host->Wait(2s).has_value()) << host->Stderr();
}

TEST_F(NativeViewer, AViewerThatStopsAnsweringEndsTheHostsSession) {
  auto host = startHost();
  ASSERT_TRUE(host);
  auto viewer =
      AgentProcess::Start({.args = {"--account-state", viewerState, "--host", hostID, "--ice-loopback", "--out",
                                    tmp.path() + "/r.h264", "--seconds", "120", "--width", "640", "--height", "360"},
                           .binary = std::string(TW_BIN_DIR) + "/tidewell-viewer"});
  ASSERT_TRUE(viewer.ok()) << viewer.error().message();
  ASSERT_TRUE(waitFor(**viewer, "receiving", 60s)) << (*viewer)->Stderr() << "\nhost: " << host->Stderr();
  (*viewer)->Signal(SIGKILL);  // no close, no DTLS alert, no more renewals
  ASSERT_TRUE((*viewer)->Wait(5s).has_value());

  // Either the session's lease or the agent's one-minute silence rule ends it; the host serves on.
  EXPECT_TRUE(waitFor(*host, "Account host: session-closed", 90s)) << host->Stderr();
  EXPECT_FALSE(host->Wait(1s).has_value()) << host->Stderr();
}

// A session cut short at the host's end: the viewer notices within seconds (not at the 20 s delivery limit
// or at --seconds), exits 1 and names what happened in its report and in its last line on standard error.
struct CutShort {
  const char* name;
  const char* words;  // in sessionError and in "session ended: ..."
  void (*cut)(AgentProcess& host);
};
void PrintTo(const CutShort& c, std::ostream* os) { *os << c.name; }

class NativeViewerCutShort : public NativeViewer, public ::testing::WithParamInterface<CutShort> {};

TEST_P(NativeViewerCutShort, TheViewerEndsWithExit1AndSaysWhy) {
  auto host = startHost();
  ASSERT_TRUE(host);
  auto viewer = videoArriving(*host);
  ASSERT_TRUE(viewer);
  ASSERT_GT(HostRig::AgentOf(host->pid()), 0) << host->Stderr();
  const auto cutAt = base::Clock::now();
  GetParam().cut(*host);

  auto line = viewer->ReadLine(30s);
  const auto noticed = base::Clock::now() - cutAt;
  if (host->Wait(0s) == std::nullopt) ::kill(host->pid(), SIGCONT);  // a stopped host may go on now
  ASSERT_TRUE(line.ok()) << viewer->Stderr();
  EXPECT_LT(noticed, 15s) << viewer->Stderr();
  json report = json::parse(*line, nullptr, false);
  ASSERT_TRUE(report.is_object()) << *line;
  EXPECT_NE(report.value("sessionError", "").find(GetParam().words), std::string::npos)
      << *line << "\nhost: " << host->Stderr();
  EXPECT_GT(report.value("datagrams", 0), 0) << *line;
  auto status = viewer->Wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->Text(), "exit status 1");
  const std::string err = viewer->Stderr();
  const size_t last = err.find("tidewell-viewer: session ended: ");
  ASSERT_NE(last, std::string::npos) << err;
  EXPECT_NE(err.substr(last, err.find('\n', last) - last).find(GetParam().words), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, NativeViewerCutShort,
    ::testing::Values(CutShort{"HostKilled", "host gone", [](AgentProcess& h) { h.Signal(SIGKILL); }},
                      CutShort{"HostStopped", "host gone", [](AgentProcess& h) { h.Signal(SIGSTOP); }},
                      CutShort{"AgentKilled", "agent ended",
                               [](AgentProcess& h) { ::kill(HostRig::AgentOf(h.pid()), SIGKILL); }}),
    [](const auto& info) { return std::string(info.param.name); });

// SIGINT and SIGTERM end a running session cleanly: the viewer says "close", the host sees the end at once
// (not at the session's lease), and the viewer reports the session as a clean one, in words too.
class NativeViewerSignalled : public NativeViewer, public ::testing::WithParamInterface<int> {};

TEST_P(NativeViewerSignalled, EndsTheSessionAtOnceAtTheHost) {
  auto host = startHost();
  ASSERT_TRUE(host);
  auto viewer = videoArriving(*host);
  ASSERT_TRUE(viewer);
  viewer->Signal(GetParam());
  auto line = viewer->ReadLine(10s);
  ASSERT_TRUE(line.ok()) << viewer->Stderr();
  auto status = viewer->Wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->Text(), "exit status 0") << *line << "\n" << viewer->Stderr();
  json report = json::parse(*line, nullptr, false);
  EXPECT_FALSE(report.contains("sessionError")) << *line;
  EXPECT_NE(viewer->Stderr().find("tidewell-viewer: session ended: stopped by a signal"), std::string::npos)
      << viewer->Stderr();
  // Well inside the 30 s lease: the host learnt it from the viewer.
  EXPECT_TRUE(waitFor(*host, "Account host: session-closed", 10s)) << host->Stderr();
}

INSTANTIATE_TEST_SUITE_P(Signals, NativeViewerSignalled, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) { return info.param == SIGINT ? "SIGINT" : "SIGTERM"; });

}  // namespace
}  // namespace tw::test
