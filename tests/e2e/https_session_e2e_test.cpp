// A whole "https" session with no fake: the real tidewell-portal --relay, the real solvane-host
// --https-relay with the real stream agent on a private Xvfb and the real FFmpeg, and a viewer built from
// the same library pieces (the HTTPS control route in the viewer's role, the message channel, the relay
// client on the media lane, the media receiver). The viewer gets the relay-shaped session response with the
// keys, opens the sealed video itself and decodes it; the request reached the agent capped for the relay;
// typed text reaches an X test window; a viewer's close ends the session and the host stops cleanly.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "account/broker.h"
#include "account/client.h"
#include "account/identity.h"
#include "base/base64.h"
#include "control/https_control.h"
#include "control/message_channel.h"
#include "control/transport_identity.h"
#include "media/receiver.h"
#include "media/rtp_h264.h"
#include "relay/endpoint.h"
#include "support/account_fixture.h"
#include "support/agent_process.h"
#include "support/media_viewer.h"
#include "support/portal_process.h"
#include "support/x_client.h"
#include "support/xvfb.h"

namespace tw::test {
namespace {

using accounttest::ScopedEnv;
using accounttest::TempDir;
using nlohmann::json;
using namespace std::chrono_literals;

TEST(HTTPSSessionE2E, ANativeViewerSeesTheDesktopThroughTheRelay) {
  TempDir tmp;
  ScopedEnv xdg{"XDG_CONFIG_HOME", tmp / "xdg"};
  auto portal = PortalProcess::Start({"--dev-tls", tmp / "tls", "--auto-approve", "me@example.org", "--relay"});
  ASSERT_TRUE(portal);
  ScopedEnv trust{"SSL_CERT_FILE", portal->CAFile()};
  ScopedEnv trustDir{"SSL_CERT_DIR", std::nullopt};
  auto devices = EnrollAutoApproved(portal->Origin(), {{"Desk", false}, {"Laptop", true}});
  const auto& host = devices[0];
  const auto& viewer = devices[1];

  auto x = Xvfb::Start(1280, 720);
  ASSERT_TRUE(x.ok()) << x.error().message();
  auto window = XClient::Open((*x)->display());
  ASSERT_TRUE(window.ok()) << window.error().message();
  std::string identityFile = tmp / "state/host.json";
  ASSERT_FALSE(account::Save(identityFile, host.id));
  std::string config = tmp / "stream-config.json";
  std::ofstream(config) << json{{"display", (*x)->display()}}.dump();
  auto started = AgentProcess::Start(
      {.args = {"--account-state", identityFile, "--worker", std::string(TW_BIN_DIR) + "/tidewell-stream-server",
                "--config", config, "--https-relay"},
       .binary = std::string(TW_BIN_DIR) + "/solvane-host"});
  ASSERT_TRUE(started.ok()) << started.error().message();
  auto& hostProcess = **started;
  auto waitFor = [&](const std::string& text, int rounds = 1200) {
    for (int i = 0; i < rounds; ++i) {
      if (hostProcess.Stderr().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(25ms);
    }
    return false;
  };
  ASSERT_TRUE(waitFor("Account host: ready\n")) << hostProcess.Stderr();

  // The viewer opens an "https" session (the host's route is confirmed by the relaying portal).
  Web web(portal->Origin(), portal->CAFile());
  WebAnswer opened =
      web.Call("/api/connect/open", json{{"host", host.id.device_id}, {"transport", "https"}}, viewer.id.credential);
  ASSERT_EQ(opened.status, 200) << opened.body;
  rendezvous::AccountSession session;
  ASSERT_FALSE(account::decodeAccountSession(opened.Json(), &session));
  auto client = account::Client::New(portal->Origin(), false);
  ASSERT_TRUE(client.ok());
  auto transport = control::NewTransportIdentity();
  ASSERT_TRUE(transport.ok());
  base::Ctx ctx = base::WithTimeout(base::Context::Background(), 90s);
  auto control = control::ConnectHTTPSControl(ctx, *client, viewer.id, session, *transport);
  ASSERT_TRUE(control.ok()) << control.error().message() << hostProcess.Stderr();
  EXPECT_EQ((*control)->CipherSuite(), 0xC02B);
  ASSERT_TRUE(waitFor("Account host: connecting\nAccount host: connected\n")) << hostProcess.Stderr();

  auto channel = control::MessageChannel::NewMessageChannel(ctx, *control);
  ASSERT_FALSE(channel->Send(R"({"type":"stream","version":1})"));
  ASSERT_FALSE(channel->Send(json{
      {"version", 1},
      {"transport", "https"},
      {"width", 640},
      {"height", 360},
      {"fps", 30},
      {"kbps", 2000},
      {"compression", "quality"},
      {"crf", 23}}.dump()));
  auto line = channel->Receive(ctx);
  ASSERT_TRUE(line.ok()) << line.error().message() << hostProcess.Stderr();
  json response = json::parse(*line);
  EXPECT_EQ(response["transport"], "https");
  EXPECT_EQ(response["maxDatagram"], 1200);
  EXPECT_EQ(response["ready"], true);
  EXPECT_EQ(response["fps"], 8) << "the relay caps the frame rate: " << *line;
  EXPECT_FALSE(response.contains("udpPort"));
  EXPECT_FALSE(response.contains("sdp"));
  auto sessionId = base::Base64StdDecode(response.value("session", ""));
  auto videoKey = base::Base64StdDecode(response.value("videoKey", ""));
  auto helloKey = base::Base64StdDecode(response.value("helloKey", ""));
  ASSERT_TRUE(sessionId.ok() && videoKey.ok() && helloKey.ok()) << *line;
  auto receiver = media::NewReceiver(*sessionId, *videoKey, *helloKey);
  ASSERT_TRUE(receiver.ok()) << receiver.error().message();

  // The media lane: the viewer's HELLO goes to the agent through the host's forwarder; sealed video comes
  // back, which only the viewer opens.
  auto media = relay::NewEndpoint(portal->Origin(), *relay::MediaLane(session.id), viewer.id.credential);
  ASSERT_TRUE(media.ok()) << media.error().message();
  ASSERT_FALSE((*media)->SendBatch(ctx, {(*receiver)->Hello()}));
  media::H264Depacketizer h264;
  size_t datagrams = 0;
  auto end = base::Clock::now() + 30s;
  while ((datagrams < 40 || h264.keyFrames() == 0) && base::Clock::now() < end) {
    auto batch = (*media)->ReceiveBatch(ctx);
    ASSERT_TRUE(batch.ok()) << batch.error().message() << hostProcess.Stderr();
    for (const auto& d : *batch) {
      ASSERT_LE(d.size(), 1200u);
      auto rtp = (*receiver)->OpenVideo(d);
      ASSERT_TRUE(rtp.ok()) << rtp.error().message();
      EXPECT_EQ(d.find(*rtp), std::string::npos) << "the clear RTP never travels";
      EXPECT_TRUE(h264.push(*rtp));
      ++datagrams;
    }
  }
  ASSERT_GE(datagrams, 40u) << hostProcess.Stderr();
  auto size = DecodedSize(h264.annexB(), tmp.path());
  ASSERT_TRUE(size.ok()) << size.error().message();
  EXPECT_EQ(*size, "640x360");

  // Input travels the control lane and reaches the X test window.
  ASSERT_FALSE(channel->Send(json{{"type", "text"}, {"text", "relayed"}}.dump()));
  EXPECT_TRUE((*window)->WaitForText("relayed")) << (*window)->Text();

  // The viewer ends the session; the host goes back to polling.
  ASSERT_FALSE(channel->Send(R"({"type":"close"})"));
  EXPECT_TRUE(waitFor("Account host: session-closed\n", 1200)) << hostProcess.Stderr();
  channel->Close();
  (*control)->Close();

  EXPECT_EQ(::kill(hostProcess.pid(), SIGTERM), 0);
  auto status = hostProcess.Wait(15s);
  ASSERT_TRUE(status) << hostProcess.Stderr();
  EXPECT_EQ(status->code, 0) << hostProcess.Stderr();
}

}  // namespace
}  // namespace tw::test
