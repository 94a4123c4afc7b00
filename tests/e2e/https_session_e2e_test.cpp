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

#include <signal.h>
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

class HTTPSSessionE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    portal = PortalProcess::Start({"--dev-tls", tmp / "tls", "--auto-approve", "me@example.org", "--relay"});
    ASSERT_TRUE(portal);
    trust = std::make_unique<ScopedEnv>("SSL_CERT_FILE", portal->CAFile());
    auto devices = EnrollAutoApproved(portal->Origin(), {{"Desk", false}, {"Laptop", true}});
    host = devices[0];
    viewer = devices[1];

    auto x = Xvfb::Start(1280, 720);
    ASSERT_TRUE(x.ok()) << x.error().message();
    xvfb = std::move(*x);
    auto w = XClient::Open(xvfb->display());
    ASSERT_TRUE(w.ok()) << w.error().message();
    window = std::move(*w);
    std::string identityFile = tmp / "state/host.json";
    ASSERT_FALSE(account::Save(identityFile, host.id));
    std::string config = tmp / "stream-config.json";
    std::ofstream(config) << json{{"display", xvfb->display()}}.dump();
    auto started = AgentProcess::Start(
        {.args = {"--account-state", identityFile, "--worker", std::string(TW_BIN_DIR) + "/tidewell-stream-server",
                  "--config", config, "--https-relay"},
         .binary = std::string(TW_BIN_DIR) + "/solvane-host"});
    ASSERT_TRUE(started.ok()) << started.error().message();
    hostProcess = std::move(*started);
    ASSERT_TRUE(waitFor("Account host: ready\n")) << hostProcess->Stderr();
  }

  void TearDown() override {
    if (channel) channel->Close();
    if (control) (void)control->Close();
    if (hostProcess) {
      EXPECT_EQ(::kill(hostProcess->pid(), SIGTERM), 0);
      auto status = hostProcess->Wait(15s);
      ASSERT_TRUE(status) << hostProcess->Stderr();
      EXPECT_EQ(status->code, 0) << hostProcess->Stderr();
    }
  }

  bool waitFor(const std::string& text, int rounds = 1200) {
    for (int i = 0; i < rounds; ++i) {
      if (hostProcess->Stderr().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(25ms);
    }
    return false;
  }

  // The viewer's half up to the session response: open, the control route, the selection and request.
  void connect() {
    Web web(portal->Origin(), portal->CAFile());
    WebAnswer opened =
        web.Call("/api/connect/open", json{{"host", host.id.device_id}, {"transport", "https"}}, viewer.id.credential);
    ASSERT_EQ(opened.status, 200) << opened.body;
    ASSERT_FALSE(account::decodeAccountSession(opened.Json(), &session));
    auto client = account::Client::New(portal->Origin(), false);
    ASSERT_TRUE(client.ok());
    auto transport = control::NewTransportIdentity();
    ASSERT_TRUE(transport.ok());
    auto c = control::ConnectHTTPSControl(ctx, *client, viewer.id, session, *transport);
    ASSERT_TRUE(c.ok()) << c.error().message() << hostProcess->Stderr();
    control = std::move(*c);
    EXPECT_EQ(control->CipherSuite(), 0xC02B);
    ASSERT_TRUE(waitFor("Account host: connecting\nAccount host: connected\n")) << hostProcess->Stderr();

    channel = control::MessageChannel::NewMessageChannel(ctx, control);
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
    ASSERT_TRUE(line.ok()) << line.error().message() << hostProcess->Stderr();
    response = json::parse(*line);
    auto sessionId = base::Base64StdDecode(response.value("session", ""));
    auto videoKey = base::Base64StdDecode(response.value("videoKey", ""));
    auto helloKey = base::Base64StdDecode(response.value("helloKey", ""));
    ASSERT_TRUE(sessionId.ok() && videoKey.ok() && helloKey.ok()) << *line;
    auto r = media::NewReceiver(*sessionId, *videoKey, *helloKey);
    ASSERT_TRUE(r.ok()) << r.error().message();
    receiver = std::move(*r);
    auto m = relay::NewEndpoint(portal->Origin(), *relay::MediaLane(session.id), viewer.id.credential);
    ASSERT_TRUE(m.ok()) << m.error().message();
    media = std::move(*m);
  }

  TempDir tmp;
  std::unique_ptr<PortalProcess> portal;
  std::unique_ptr<ScopedEnv> trust;
  ScopedEnv trustDir{"SSL_CERT_DIR", std::nullopt};
  ScopedEnv xdg{"XDG_CONFIG_HOME", tmp / "xdg"};
  EnrolledDevice host, viewer;
  std::unique_ptr<Xvfb> xvfb;
  std::unique_ptr<XClient> window;
  std::unique_ptr<AgentProcess> hostProcess;
  base::Ctx ctx = base::WithTimeout(base::Context::Background(), 120s);
  rendezvous::AccountSession session;
  std::shared_ptr<control::ControlChannel> control;
  std::shared_ptr<control::MessageChannel> channel;
  json response;
  std::unique_ptr<media::Receiver> receiver;
  std::shared_ptr<relay::Endpoint> media;
};

TEST_F(HTTPSSessionE2E, ANativeViewerSeesAndDrivesTheDesktopThroughTheRelay) {
  ASSERT_NO_FATAL_FAILURE(connect());
  EXPECT_EQ(response["transport"], "https");
  EXPECT_EQ(response["maxDatagram"], 1200);
  EXPECT_EQ(response["ready"], true);
  EXPECT_EQ(response["fps"], 8) << "the relay caps the frame rate: " << response.dump();
  EXPECT_FALSE(response.contains("udpPort"));
  EXPECT_FALSE(response.contains("sdp"));

  // The viewer's HELLO goes to the agent through the host's forwarder; sealed video comes back, which only
  // the viewer opens.
  ASSERT_FALSE(media->SendBatch(ctx, {receiver->Hello()}));
  media::H264Depacketizer h264;
  size_t datagrams = 0;
  auto end = base::Clock::now() + 30s;
  while ((datagrams < 40 || h264.keyFrames() == 0) && base::Clock::now() < end) {
    auto batch = media->ReceiveBatch(ctx);
    ASSERT_TRUE(batch.ok()) << batch.error().message() << hostProcess->Stderr();
    for (const auto& d : *batch) {
      ASSERT_LE(d.size(), 1200u);
      auto rtp = receiver->OpenVideo(d);
      ASSERT_TRUE(rtp.ok()) << rtp.error().message();
      EXPECT_EQ(d.find(*rtp), std::string::npos) << "the clear RTP never travels";
      EXPECT_TRUE(h264.push(*rtp));
      ++datagrams;
    }
  }
  ASSERT_GE(datagrams, 40u) << hostProcess->Stderr();
  auto size = DecodedSize(h264.annexB(), tmp.path());
  ASSERT_TRUE(size.ok()) << size.error().message();
  EXPECT_EQ(*size, "640x360");

  // Input travels the control lane and reaches the X test window.
  ASSERT_FALSE(channel->Send(json{{"type", "text"}, {"text", "relayed"}}.dump()));
  EXPECT_TRUE(window->WaitForText("relayed")) << window->Text();

  // The viewer ends the session; the host goes back to polling.
  ASSERT_FALSE(channel->Send(R"({"type":"close"})"));
  EXPECT_TRUE(waitFor("Account host: session-closed\n")) << hostProcess->Stderr();
}

TEST_F(HTTPSSessionE2E, AForgedHelloEndsTheSessionAndNoVideoFlows) {
  ASSERT_NO_FATAL_FAILURE(connect());
  std::string forged = receiver->Hello();
  forged[20] ^= 1;
  ASSERT_FALSE(media->SendBatch(ctx, {forged}));
  EXPECT_TRUE(waitFor("Account host: session-closed\n", 800)) << hostProcess->Stderr();
  EXPECT_TRUE(channel->Done().WaitFor(10s)) << "the viewer's channel ends with the session";
  // The lane was closed by the host on its way out; nothing was ever forwarded on it.
  auto batch = media->ReceiveBatch(ctx);
  ASSERT_FALSE(batch.ok());
  EXPECT_EQ(relay::StatusCode(batch.error()), 410);
  EXPECT_EQ(media->Received(), 0u);
}

TEST_F(HTTPSSessionE2E, LosingTheMediaLaneEndsTheSession) {
  ASSERT_NO_FATAL_FAILURE(connect());
  ASSERT_FALSE(media->SendBatch(ctx, {receiver->Hello()}));
  auto first = media->ReceiveBatch(ctx);
  ASSERT_TRUE(first.ok()) << first.error().message();
  ASSERT_FALSE(media->Close(ctx));
  EXPECT_TRUE(waitFor("Account host: session-closed\n", 800)) << hostProcess->Stderr();
  EXPECT_TRUE(channel->Done().WaitFor(10s));
}

}  // namespace
}  // namespace tw::test
