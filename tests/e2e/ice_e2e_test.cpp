// The real tidewell-stream-server over its ICE media route: a real libnice viewer on loopback answers the
// agent's description, authenticates with the sealed HELLO and receives real FFmpeg video.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "agent/datagram.h"
#include "base/base64.h"
#include "media/rtp_h264.h"
#include "support/agent_process.h"
#include "support/ice_peer.h"
#include "support/media_viewer.h"
#include "support/xvfb.h"

namespace tw::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Control goes to the agent as JSON lines on its standard input and comes back as JSON lines on
// its output, while media datagrams pass through the separate peer. The full order is: start the
// agent, send the request, take the sdp and keys from the response, hand the agent the peer's
// description, connect the peer, then send the HELLO. The tests either run that order to the end
// or break it at a chosen point, and check the agent's error line and exit status.
json iceRequest(bool diagnostics = false) {
  return {{"version", 1},
          {"width", 640},
          {"height", 360},
          {"fps", 30},
          {"kbps", 1500},
          {"transport", "ice"},
          {"diagnostics", diagnostics}};
}

json iceMessage(const std::string& sdp) { return {{"type", "ice"}, {"sdp", sdp}}; }

// Both keys are used together with sid: hello seals what the viewer sends, video opens what the
// agent sends.
struct Keys {
  std::string sid;
  std::optional<agent::Aead> hello, video;
};

// The decoded values are unwrapped directly, so the response must carry all three base64 fields.
Keys keysOf(const json& resp) {
  Keys k;
  k.sid = *base::Base64StdDecode(resp["session"].get<std::string>());
  k.hello.emplace(agent::aead(*base::Base64StdDecode(resp["helloKey"].get<std::string>())).value());
  k.video.emplace(agent::aead(*base::Base64StdDecode(resp["videoKey"].get<std::string>())).value());
  return k;
}

// Each test gets one display and one peer, but starts its agents itself, because some tests run
// several agents in turn against the same peer.
class IceE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto x = Xvfb::Start(1280, 720);
    ASSERT_TRUE(x.ok()) << x.error().message();
    xvfb_ = std::move(*x);
    auto p = IcePeer::Create();
    ASSERT_TRUE(p.ok()) << p.error().message();
    peer_ = std::move(*p);
  }

  // Every call takes a new free port and rewrites config.json, so port_ belongs to the agent
  // started last. A failed start is recorded and gives null, which callers must check.
  std::unique_ptr<AgentProcess> startAgent() {
    port_ = FreeUdpPort();
    std::string path = dir_.Write("config.json", json({{"udpPort", port_}}).dump());
    // The bridge path names a file that the fixture never creates.
    auto a = AgentProcess::Start({{"--stdio", "--config", path, "--bridge-file", dir_.path() + "/no-bridge.json"},
                                  {"DISPLAY=" + xvfb_->display()}});
    EXPECT_TRUE(a.ok()) << a.error().message();
    return a.ok() ? std::move(*a) : nullptr;
  }

  // Starts an ICE session and returns its response.
  json startSession(AgentProcess& agent, bool diagnostics = false) {
    // Send yields an error value, so false means the line was sent.
    EXPECT_FALSE(agent.Send(iceRequest(diagnostics)));
    auto resp = agent.ReadJSON(15s);
    EXPECT_TRUE(resp.ok()) << resp.error().message() << agent.Stderr();
    // After a failed read the caller gets a null json, and its check of "transport" then fails.
    return resp.ok() ? *resp : json();
  }

  // The agent's one error line and exit status 1.
  void expectError(AgentProcess& agent, const std::string& want, std::chrono::milliseconds limit = 15s) {
    // ICE state lines may come before the error and are skipped; any other line has to be the
    // error itself. The limit applies to each read, not to the whole loop.
    for (;;) {
      auto line = agent.ReadJSON(limit);
      ASSERT_TRUE(line.ok()) << want << ": " << line.error().message() << agent.Stderr();
      if (line->contains("iceState")) continue;
      EXPECT_EQ(*line, json({{"error", want}}));
      break;
    }
    auto st = agent.Wait(10s);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->code, 1) << want;
  }

  uint16_t port_ = 0;
  TempDir dir_;
  std::unique_ptr<Xvfb> xvfb_;
  std::unique_ptr<IcePeer> peer_;
};

// Diagnostics are on here so that the agent also reports its ICE states, which are checked at the
// end.
TEST_F(IceE2E, SealedVideoFlowsOverTheRoute) {
  auto agent = startAgent();
  ASSERT_TRUE(agent);
  json resp = startSession(*agent, /*diagnostics=*/true);
  ASSERT_EQ(resp["transport"], "ice") << resp.dump();
  EXPECT_EQ(resp["maxDatagram"], 1200);
  EXPECT_EQ(resp["udpPort"], port_);
  const std::string sdp = resp["sdp"].get<std::string>();
  EXPECT_TRUE(sdp.starts_with("a=ice-ufrag:")) << sdp;
  // The text around the port makes the match exact: port 5000 is not found in a candidate with
  // port 50001.
  EXPECT_NE(sdp.find(" 127.0.0.1 " + std::to_string(port_) + " typ host\r\n"), std::string::npos)
      << "the route runs on the configured port, loopback included: " << sdp;
  Keys keys = keysOf(resp);

  // A ping is allowed before the description; pointer input at this point would end the session.
  ASSERT_FALSE(agent->Send({{"type", "ping"}}));
  ASSERT_FALSE(agent->Send(iceMessage(peer_->Description())));
  // The agent already has the peer's description, so both sides know each other's credentials when
  // the connectivity checks run.
  ASSERT_FALSE(peer_->Connect(sdp, 15s));
  ASSERT_FALSE(peer_->Send(agent::helloDatagram(*keys.hello, keys.sid)));

  std::vector<std::string> states;
  // State lines are gathered until the agent reports streaming; later states are added after the
  // close.
  for (;;) {
    auto line = agent->ReadJSON(15s);
    ASSERT_TRUE(line.ok()) << line.error().message() << agent->Stderr();
    if (line->contains("iceState")) states.push_back((*line)["iceState"]);
    if (line->contains("streaming")) break;
  }

  media::H264Depacketizer h264;
  // The next expected sequence number. A lost, repeated or reordered datagram fails at once: if 2
  // arrives while 1 is expected, the test stops.
  uint32_t want = 1;
  size_t largest = 0;
  while (want <= 120) {
    auto d = peer_->Receive(10s);
    ASSERT_TRUE(d.has_value()) << "video datagram " << want << agent->Stderr();
    largest = std::max(largest, d->size());
    auto opened = agent::openPacket(*keys.video, keys.sid, *d);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    EXPECT_EQ(opened->kind, agent::kKindVideo);
    ASSERT_EQ(opened->seq, want) << "sequence 1, 2, 3... without gaps on loopback";
    h264.push(opened->payload);
    ++want;
  }
  EXPECT_LE(largest, 1200u);
  EXPECT_GE(h264.keyFrames(), 1u);
  const std::string file = dir_.path() + "/ice.h264";
  // The temporary stream is closed at the end of this statement, so ffmpeg reads a complete file.
  std::ofstream(file, std::ios::binary) << h264.annexB();
  auto decoded = RunCapture("ffmpeg -v error -f h264 -i " + file + " -f null - 2>&1");
  EXPECT_TRUE(decoded.ok()) << decoded.error().message();

  ASSERT_FALSE(agent->Send({{"type", "close"}}));
  // Output is read to its end before the exit status is taken, so the states reported during
  // shutdown are collected too.
  for (;;) {
    auto line = agent->ReadJSON(10s);
    if (!line.ok()) break;  // end of output
    if (line->contains("iceState")) states.push_back((*line)["iceState"]);
  }
  auto st = agent->Wait(10s);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->code, 0) << agent->Stderr();
  // Only the first, the last and the presence of "Connected" are fixed; other states may appear in
  // between.
  ASSERT_GE(states.size(), 3u);
  EXPECT_EQ(states.front(), "Checking");
  EXPECT_NE(std::find(states.begin(), states.end(), "Connected"), states.end());
  EXPECT_EQ(states.back(), "Closed");
}

TEST_F(IceE2E, BadViewerDescriptionsEndTheSession) {
  const std::string creds = "a=ice-ufrag:" + peer_->ufrag() + "\r\na=ice-pwd:" + peer_->pwd() + "\r\n";
  std::string candidates;
  for (const auto& c : peer_->candidates()) candidates += "a=candidate:" + c + "\r\n";
  struct Case {
    std::vector<json> messages;
    std::string want;
  };
  // Each row breaks one rule. The 21-character password and the 3-character ufrag are each one
  // short of the ICE minimum of 22 and 4. Repeated credentials are refused even when they are
  // identical to the first pair.
  const Case cases[] = {
      {{{{"type", "ping"}}, {{"type", "pointer"}, {"x", 1}, {"y", 1}, {"buttons", 0}}},
       "expected ICE description before input"},
      {{iceMessage(peer_->Description() + "a=candidate:9 1 udp 16777215 198.51.100.9 3478 typ relay raddr 0.0.0.0 "
                                          "rport 0\r\n")},
       "ICE media relay is disabled"},
      {{iceMessage("a=ice-ufrag:" + peer_->ufrag() + "\r\na=ice-pwd:" + std::string(21, 'p') + "\r\n" + candidates)},
       "missing ICE credentials or candidates"},
      {{iceMessage("a=ice-ufrag:abc\r\na=ice-pwd:" + peer_->pwd() + "\r\n" + candidates)},
       "missing ICE credentials or candidates"},
      {{iceMessage(creds + candidates + creds)}, "duplicate ICE credentials"},
      {{iceMessage("")}, "missing ICE description"},
  };
  // An error ends the agent process, so each case needs a new one. The peer can be reused because
  // it never connects here.
  for (const auto& c : cases) {
    auto agent = startAgent();
    ASSERT_TRUE(agent);
    json resp = startSession(*agent);
    ASSERT_EQ(resp["transport"], "ice");
    for (const auto& m : c.messages) ASSERT_FALSE(agent->Send(m));
    expectError(*agent, c.want);
  }
}

TEST_F(IceE2E, NoValidHelloEndsTheSessionAfterTwentySeconds) {
  auto agent = startAgent();
  ASSERT_TRUE(agent);
  json resp = startSession(*agent);
  Keys keys = keysOf(resp);
  ASSERT_FALSE(agent->Send(iceMessage(peer_->Description())));
  ASSERT_FALSE(peer_->Connect(resp["sdp"].get<std::string>(), 15s));
  // Taken once the peer is connected; the agent's own timer may have started a little earlier,
  // hence the lower bound of 19 seconds below.
  const auto connected = base::Clock::now();
  // Sealed with the video key, and a video datagram: neither authenticates.
  ASSERT_FALSE(peer_->Send(agent::seal(*keys.video, keys.sid, 0, agent::kKindHello, agent::kHelloPayload)));
  // This one has the right key but the wrong kind and sequence 1; the datagram before it has the
  // right kind but the wrong key.
  ASSERT_FALSE(peer_->Send(agent::seal(*keys.hello, keys.sid, 1, agent::kKindVideo, agent::kHelloPayload)));
  // The 30 second limit leaves room for the agent's full wait before the read itself gives up.
  expectError(*agent, "ICE encrypted HELLO timed out or route closed", 30s);
  EXPECT_GE(base::Clock::now() - connected, 19s);
}

TEST_F(IceE2E, StoppingTheAgentDuringNegotiationIsNoError) {
  // Waiting for the viewer's description, then waiting for the HELLO on a connected route.
  for (bool connect : {false, true}) {
    auto agent = startAgent();
    ASSERT_TRUE(agent);
    json resp = startSession(*agent);
    if (connect) {
      ASSERT_FALSE(agent->Send(iceMessage(peer_->Description())));
      ASSERT_FALSE(peer_->Connect(resp["sdp"].get<std::string>(), 15s));
    }
    agent->Signal(SIGTERM);
    auto st = agent->Wait(10s);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->code, 0) << "connected=" << connect;
    // The exit status alone is not enough: whatever the agent wrote before it stopped must not
    // contain an error line either.
    for (;;) {
      auto line = agent->ReadJSON(2s);
      if (!line.ok()) break;
      EXPECT_FALSE(line->contains("error")) << line->dump();
    }
  }
}

}  // namespace
}  // namespace tw::test
