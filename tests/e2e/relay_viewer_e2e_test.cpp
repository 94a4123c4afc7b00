// The relay path of the real programs with no fake: tidewell-portal --relay, solvane-host --https-relay with
// the real stream agent on a private Xvfb and the real FFmpeg, and tidewell-viewer --relay, a viewer that
// reaches the host only through the portal's HTTPS packet relay. The recording decodes, typed text arrives
// at an X test window, and the host serves on.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <thread>

#include "account/identity.h"
#include "support/account_fixture.h"
#include "support/agent_process.h"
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

bool waitFor(AgentProcess& p, const std::string& text, base::Clock::duration limit) {
  const auto end = base::Clock::now() + limit;
  while (base::Clock::now() < end) {
    if (p.Stderr().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

TEST(RelayViewer, SeesAndDrivesTheDesktopThroughTheRelay) {
  TempDir tmp;
  auto x = Xvfb::Start(1280, 720);
  ASSERT_TRUE(x.ok()) << x.error().message();
  auto window = XClient::Open((*x)->display());
  ASSERT_TRUE(window.ok()) << window.error().message();
  auto portal = PortalProcess::Start({"--dev-tls", tmp.path() + "/tls", "--auto-approve", "me@example.org", "--relay"});
  ScopedEnv ca("SSL_CERT_FILE", portal->CAFile());
  ScopedEnv noDir("SSL_CERT_DIR", std::nullopt);
  ScopedEnv xdg("XDG_CONFIG_HOME", tmp.path() + "/xdg");
  auto devices = EnrollAutoApproved(portal->Origin(), {{"Desk", false}, {"Laptop", true}});
  std::string hostState = tmp.path() + "/host.json", viewerState = tmp.path() + "/viewer.json";
  ASSERT_FALSE(account::Save(hostState, devices[0].id));
  ASSERT_FALSE(account::Save(viewerState, devices[1].id));
  std::string config = tmp.Write("stream-config.json", json({{"display", (*x)->display()}}).dump());
  // The computer plays a tone, and the viewer asks for the sound: it comes through the relay as well.
  auto pulse = PulseServer::Start();
  ASSERT_TRUE(pulse.ok()) << pulse.error().message();
  auto tone = (*pulse)->PlayTone(550);
  ASSERT_TRUE(tone.ok()) << tone.error().message();

  auto host = AgentProcess::Start(
      {.args = {"--account-state", hostState, "--worker", std::string(TW_BIN_DIR) + "/tidewell-stream-server",
                "--config", config, "--https-relay"},
       .env = (*pulse)->Env(),
       .binary = std::string(TW_BIN_DIR) + "/solvane-host"});
  ASSERT_TRUE(host.ok()) << host.error().message();
  ASSERT_TRUE(waitFor(**host, "Account host: ready", 15s)) << (*host)->Stderr();

  const std::string out = tmp.path() + "/recording.h264", wav = tmp.path() + "/sound.wav";
  auto viewer = AgentProcess::Start(
      {.args = {"--account-state", viewerState, "--host", devices[0].id.device_id, "--relay", "--out", out, "--seconds",
                "5", "--width", "640", "--height", "360", "--type", "through the relay", "--audio-out", wav},
       .binary = std::string(TW_BIN_DIR) + "/tidewell-viewer"});
  ASSERT_TRUE(viewer.ok()) << viewer.error().message();
  auto line = (*viewer)->ReadLine(90s);
  ASSERT_TRUE(line.ok()) << "viewer: " << (*viewer)->Stderr() << "\nhost: " << (*host)->Stderr();
  auto status = (*viewer)->Wait(10s);
  ASSERT_TRUE(status.has_value());
  json report = json::parse(*line, nullptr, false);
  ASSERT_TRUE(report.is_object()) << *line;
  EXPECT_EQ(status->Text(), "exit status 0") << *line << "\n" << (*viewer)->Stderr();
  EXPECT_EQ(report["route"], "https");
  EXPECT_GT(report["datagrams"].get<int>(), 10) << *line;
  EXPECT_TRUE(report["gapless"].get<bool>()) << *line;
  EXPECT_EQ(report["width"], 640);
  std::ifstream f(out, std::ios::binary);
  auto size = DecodedSize(std::string(std::istreambuf_iterator<char>(f), {}), tmp.path());
  ASSERT_TRUE(size.ok()) << size.error().message();
  EXPECT_EQ(*size, "640x360");
  EXPECT_TRUE((*window)->WaitForText("through the relay")) << (*window)->Text();
  EXPECT_GT(report.value("audioDatagrams", 0), 50) << *line;
  EXPECT_EQ(WavToneMismatch(wav, 550, 2), "");

  EXPECT_TRUE(waitFor(**host, "Account host: session-closed", 20s)) << (*host)->Stderr();
  (*host)->Signal(SIGTERM);
  auto hostStatus = (*host)->Wait(15s);
  ASSERT_TRUE(hostStatus.has_value());
  EXPECT_EQ(hostStatus->Text(), "exit status 0") << (*host)->Stderr();
}

}  // namespace
}  // namespace tw::test
