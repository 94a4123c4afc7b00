// The worker adapter: what of the agent's lines reaches the browser, the media identity it takes from the
// session response, and a whole browser-side session with the real agent, its local media and the pump.
#include "browser/worker_adapter.h"

#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/net.h"
#include "media/receiver.h"
#include "support/agent_process.h"
#include "support/fake_stream_peer.h"
#include "support/xvfb.h"

namespace tw::browser {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::FakeStreamPeer;

const std::string kSession = "SESSION8";
const std::string kVideoKey(32, 'v');
const std::string kHelloKey(32, 'h');

// A desktop session response as the agent writes it (keys in ascending order).
json response(int port = 40000) {
  return {{"agent", "tidewell-stream-server"},
          {"encodingOptions", 1},
          {"fps", 30},
          {"height", 360},
          {"helloKey", base::Base64StdEncode(kHelloKey)},
          {"platform", "linux"},
          {"session", base::Base64StdEncode(kSession)},
          {"source", "desktop"},
          {"sourceHeight", 720},
          {"sourceWidth", 1280},
          {"transport", "udp"},
          {"udpPort", port},
          {"version", 1},
          {"videoKey", base::Base64StdEncode(kVideoKey)},
          {"width", 640}};
}

std::string with(json v, const std::string& key, json value) {
  v[key] = std::move(value);
  return v.dump();
}

TEST(SanitizeWorkerResponse, KeepsOnlyAllowedKeysWithTheirRawValues) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      // The window list passes whole.
      {R"({"encodingOptions":1,"windowResize":true,"windows":[{"token":"w1","title":"a \u003c b","width":800,"height":600}]})",
       R"({"encodingOptions":1,"windowResize":true,"windows":[{"token":"w1","title":"a \u003c b","width":800,"height":600}]})"},
      {R"({"streaming":true})", R"({"streaming":true})"},
      {R"({"inputAck":12,"textAckUnits":3})", R"({"inputAck":12,"textAckUnits":3})"},
      // The remote clipboard's text passes as written (it holds no key).
      {R"({"clipboard":"caf\u00e9 \u003c \ud83d\ude00"})", R"({"clipboard":"caf\u00e9 \u003c \ud83d\ude00"})"},
      {R"({"error":"Desktop capture failed"})", R"({"error":"Desktop capture failed"})"},
      // Whether the session carries sound: the viewer's player needs it, and it tells nothing secret.
      {R"({"audio":false,"width":640})", R"({"audio":false,"width":640})"},
      {R"({"encoder":{"fps":29.97,"speed":"1.01x"}})", R"({"encoder":{"fps":29.97,"speed":"1.01x"}})"},
      // Only keys that are not allowed: an empty object.
      {R"({"iceState":"Connected"})", "{}"},
      {R"({"udpPort":5002,"sdp":"v=0","maxDatagram":1200,"transport":"ice","session":"x","helloKey":"y"})", "{}"},
      // Values are copied as written, keys come out in ascending order, a later duplicate wins.
      {R"({"width":1.50,"height":1e3,"error":"caf\u00e9 \u003c"})",
       R"({"error":"caf\u00e9 \u003c","height":1e3,"width":1.50})"},
      {R"({ "width" : 1 , "width" : [ 2 , 3 ] })", R"({"width":[ 2 , 3 ]})"},
      // Key names are exact: another spelling is not allowed.
      {R"({"Width":1,"ERROR":"x","version":1})", R"({"version":1})"},
  };
  for (const auto& [in, want] : cases) {
    auto got = sanitizeWorkerResponse(in);
    ASSERT_TRUE(got.ok()) << in << ": " << got.error().message();
    EXPECT_EQ(got->line, want) << in;
    EXPECT_FALSE(got->ready) << in;
  }
}

TEST(SanitizeWorkerResponse, SessionResponseLosesPortAndKeys) {
  auto got = sanitizeWorkerResponse(response(41234).dump());
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->line,
            R"({"agent":"tidewell-stream-server","encodingOptions":1,"fps":30,"height":360,"platform":"linux",)"
            R"("ready":true,"source":"desktop","sourceHeight":720,"sourceWidth":1280,"transport":"webrtc",)"
            R"("version":1,"width":640})");
  ASSERT_TRUE(got->ready);
  EXPECT_EQ(got->ready->Port, 41234);
  EXPECT_EQ(got->ready->Session, kSession);
  EXPECT_EQ(got->ready->Video, kVideoKey);
  EXPECT_EQ(got->ready->Hello, kHelloKey);
  // The monitor list a viewer asked for passes as written, beside the cleaned members.
  const std::string monitors = R"([{"height":720,"name":"DUMMY0","primary":true,"width":1280,"x":0,"y":0}])";
  auto listed = sanitizeWorkerResponse(with(response(), "monitors", json::parse(monitors)));
  ASSERT_TRUE(listed.ok()) << listed.error().message();
  EXPECT_NE(listed->line.find(R"("monitors":)" + monitors + ","), std::string::npos) << listed->line;
  for (const char* secret : {"udpPort", "videoKey", "helloKey", "session"}) {
    EXPECT_EQ(listed->line.find(secret), std::string::npos) << secret;
  }
  // An sdp member of the response never passes either.
  auto sdp = sanitizeWorkerResponse(with(response(), "sdp", "v=0"));
  ASSERT_TRUE(sdp.ok());
  EXPECT_EQ(sdp->line.find("sdp"), std::string::npos);
  // The record rules: other letter cases of the media members count.
  json mixed = response(4000);
  mixed.erase("udpPort");
  mixed["UDPPORT"] = 4001;
  auto m = sanitizeWorkerResponse(mixed.dump());
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->ready->Port, 4001);
}

TEST(SanitizeWorkerResponse, BadLinesAndMediaIdentities) {
  json noPadding = response();
  std::string sessionB64 = base::Base64StdEncode(kSession);
  ASSERT_EQ(sessionB64.back(), '=');
  noPadding["session"] = sessionB64.substr(0, sessionB64.find('='));
  json noVersion = response();
  noVersion.erase("version");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "invalid worker JSON"},
      {"[1]", "invalid worker JSON"},
      {R"("text")", "invalid worker JSON"},
      {R"( {"width":1})", "invalid worker JSON"},
      {"{\"width\":1}\n", "invalid worker JSON"},
      {"{\"error\":\"a\rb\"}", "invalid worker JSON"},
      {"{", "invalid worker JSON"},
      {R"({"width":1}{})", "invalid worker JSON"},
      {R"({"width":")" + std::string(65535, 'a') + R"("})", "invalid worker JSON"},
      {with(response(), "transport", "ice"), "invalid local worker media"},
      {with(response(), "udpPort", 0), "invalid local worker media"},
      {with(response(), "udpPort", 70000), "invalid local worker media"},
      {with(response(), "udpPort", "5002"), "invalid local worker media"},
      {with(response(), "udpPort", 5002.5), "invalid local worker media"},
      {with(response(), "version", 2), "invalid local worker media"},
      {noVersion.dump(), "invalid local worker media"},
      {with(response(), "session", 7), "invalid local worker media"},
      {noPadding.dump(), "invalid worker session"},
      {with(response(), "session", base::Base64StdEncode("NINEBYTES")), "invalid worker session"},
      {with(response(), "session", "not base64!"), "invalid worker session"},
      {with(response(), "videoKey", base::Base64StdEncode(std::string(31, 'v'))), "invalid worker video key"},
      {with(response(), "videoKey", ""), "invalid worker video key"},
      {with(response(), "helloKey", base::Base64StdEncode(std::string(33, 'h'))), "invalid worker hello key"},
  };
  for (const auto& [in, want] : cases) {
    auto got = sanitizeWorkerResponse(in);
    ASSERT_FALSE(got.ok()) << in.substr(0, 200);
    EXPECT_EQ(got.error().message(), want) << in.substr(0, 200);
  }
}

// A stand-in for the agent's session socket: what the pump sends to it.
class FakeAgentSocket {
 public:
  FakeAgentSocket() {
    auto s = base::UdpSocket::Bind("127.0.0.1", 0);
    EXPECT_TRUE(s.ok());
    sock_ = std::move(*s);
  }
  int port() const { return sock_->LocalPort(); }
  // The next datagram within the limit ("" when none), and who sent it.
  std::string Next(std::chrono::milliseconds limit, base::UdpAddr* from = nullptr) {
    char buf[2048];
    base::UdpAddr who;
    sock_->SetReadDeadline(base::Clock::now() + limit);
    auto n = sock_->RecvFrom(buf, sizeof buf, &who);
    if (!n.ok()) return "";
    if (from) *from = who;
    return std::string(buf, *n);
  }
  base::UdpSocket& socket() { return *sock_; }

 private:
  std::unique_ptr<base::UdpSocket> sock_;
};

TEST(WorkerAdapter, SessionResponseStartsThePumpOnce) {
  FakeAgentSocket agent;
  FakeStreamPeer peer;
  auto token = base::WithCancel(base::Context::Background());
  workerAdapter adapter(peer, token);
  EXPECT_FALSE(adapter.Send(R"({"encodingOptions":1,"windows":[]})"));
  EXPECT_FALSE(adapter.started());
  std::string resp = response(agent.port()).dump();
  ASSERT_FALSE(adapter.Send(resp));
  EXPECT_TRUE(adapter.started());
  // The pump greets the agent's port with the session's HELLO.
  auto rx = media::NewReceiver(kSession, kVideoKey, kHelloKey);
  ASSERT_TRUE(rx.ok());
  EXPECT_EQ(agent.Next(2s), (*rx)->Hello());
  // The same response again is refused and not passed on.
  EXPECT_EQ(adapter.Send(resp).message(), "duplicate worker media identity");
  EXPECT_EQ(adapter.Send("[]").message(), "invalid worker JSON");
  ASSERT_TRUE(peer.WaitSent(2));
  EXPECT_EQ(peer.Sent().size(), 2u);
  EXPECT_EQ(json::parse(peer.Sent()[1])["transport"], "webrtc");
  token->Cancel();
  EXPECT_EQ(adapter.WaitPump().message(), "context canceled");
}

TEST(WorkerAdapter, AudioDatagramsReachTheSoundTrackOnlyWhenTheAgentSendsSound) {
  // The session response says whether the agent sends sound ("audio": true); only then does the pump take
  // audio datagrams, in the same sequence as the video's.
  for (const char* audio : {"true", "false", ""}) {
    SCOPED_TRACE(audio);
    FakeAgentSocket agent;
    FakeStreamPeer peer;
    auto token = base::WithCancel(base::Context::Background());
    workerAdapter adapter(peer, token);
    json resp = response(agent.port());
    if (*audio) resp["audio"] = json::parse(audio);
    ASSERT_FALSE(adapter.Send(resp.dump()));
    ASSERT_TRUE(peer.WaitSent(1));
    // The browser learns it too.
    EXPECT_EQ(json::parse(peer.Sent()[0]).value("audio", json()), *audio ? json::parse(audio) : json())
        << peer.Sent()[0];
    base::UdpAddr pump;
    ASSERT_FALSE(agent.Next(2s, &pump).empty());
    auto a = agent::aead(kVideoKey);
    ASSERT_FALSE(agent.socket().SendTo(agent::seal(*a, kSession, 1, agent::kKindAudio, "opus one"), pump));
    ASSERT_FALSE(agent.socket().SendTo(agent::seal(*a, kSession, 2, agent::kKindVideo, "video two"), pump));
    ASSERT_FALSE(agent.socket().SendTo(agent::seal(*a, kSession, 1, agent::kKindAudio, "opus again"), pump));
    ASSERT_FALSE(agent.socket().SendTo(agent::seal(*a, kSession, 3, agent::kKindAudio, "opus three"), pump));
    ASSERT_FALSE(agent.socket().SendTo(agent::seal(*a, kSession, 4, agent::kKindVideo, "video four"), pump));
    ASSERT_TRUE(peer.WaitRtp(2));
    EXPECT_EQ(peer.Rtp(), (std::vector<std::string>{"video two", "video four"}));
    const bool sound = std::string(audio) == "true";
    const std::vector<std::string> heard =
        sound ? std::vector<std::string>{"opus one", "opus three"} : std::vector<std::string>{};
    EXPECT_EQ(peer.AudioRtp(), heard);
    token->Cancel();
    EXPECT_EQ(adapter.WaitPump().message(), "context canceled");
  }
}

TEST(WorkerAdapter, PumpEndingOnItsOwnCancelsTheAdapterToken) {
  FakeAgentSocket agent;
  FakeStreamPeer peer;
  auto token = base::WithCancel(base::Context::Background());
  workerAdapter adapter(peer, token);
  ASSERT_FALSE(adapter.Send(response(agent.port()).dump()));
  base::UdpAddr pump;
  ASSERT_FALSE(agent.Next(2s, &pump).empty());
  peer.FailRTP(base::Error("invalid worker RTP"));
  auto a = agent::aead(kVideoKey);
  ASSERT_FALSE(agent.socket().SendTo(agent::seal(*a, kSession, 1, 2, std::string(20, 'r')), pump));
  EXPECT_TRUE(token->WaitUntil(base::Clock::now() + 3s));
  EXPECT_EQ(adapter.WaitPump().message(), "invalid worker RTP");
}

// ---- With the real agent ----

class WorkerAdapterAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    auto x = test::Xvfb::Start(1280, 720);
    ASSERT_TRUE(x.ok()) << x.error().message();
    xvfb_ = std::move(*x);
    config_ = dir_.Write("stream-config.json", json{{"display", xvfb_->display()}}.dump());
  }
  static std::string agent() { return std::string(TW_BIN_DIR) + "/tidewell-stream-server"; }

  // Runs ServeWorker on a thread of its own; a failed assertion still ends it.
  struct Session {
    Session(MediaPeer& peer, const std::string& config)
        : peer_(peer), thread_([this, &config] { done_.TrySend(ServeWorker(ctx_, peer_, agent(), config)); }) {}
    ~Session() {
      peer_.Close();
      thread_.join();
    }
    // The result's text, or "still running" after the limit.
    std::string Result(std::chrono::milliseconds limit) {
      base::Error err;
      if (done_.Recv(nullptr, &err, base::Clock::now() + limit) != base::RecvStatus::kOk) return "still running";
      return err.message();
    }
    MediaPeer& peer_;
    base::Ctx ctx_ = base::Context::Background();
    base::Chan<base::Error> done_{1};
    std::thread thread_;
  };

  test::TempDir dir_;
  std::unique_ptr<test::Xvfb> xvfb_;
  std::string config_;
};

uint16_t rtpSequence(const std::string& p) {
  return static_cast<uint16_t>((static_cast<uint8_t>(p[2]) << 8) | static_cast<uint8_t>(p[3]));
}

TEST_F(WorkerAdapterAgent, BrowserSessionGetsCleanLinesAndOrderedVideo) {
  FakeStreamPeer peer;
  peer.Push(R"({"type":"stream","version":1})");
  peer.Push(json{{"version", 1}, {"width", 640}, {"height", 360}, {"fps", 30}, {"kbps", 1500}}.dump());
  Session run(peer, config_);
  ASSERT_TRUE(peer.WaitSent(1, 15s));
  json resp = json::parse(peer.Sent()[0]);
  EXPECT_EQ(resp["transport"], "webrtc");
  EXPECT_EQ(resp["ready"], true);
  EXPECT_EQ(resp["width"], 640);
  EXPECT_EQ(resp["sourceWidth"], 1280);
  for (const char* key : {"udpPort", "session", "videoKey", "helloKey", "sdp"}) EXPECT_FALSE(resp.contains(key)) << key;

  // The agent accepted the pump's HELLO: video flows into the track, in order.
  ASSERT_TRUE(peer.WaitRtp(60, 15s));
  auto rtp = peer.Rtp();
  for (size_t i = 0; i < rtp.size(); ++i) {
    ASSERT_GE(rtp[i].size(), 12u);
    EXPECT_EQ(static_cast<uint8_t>(rtp[i][0]) >> 6, 2) << i;     // RTP version 2
    EXPECT_EQ(static_cast<uint8_t>(rtp[i][1]) & 0x7f, 96) << i;  // the agent's payload type
    EXPECT_EQ(rtpSequence(rtp[i]), static_cast<uint16_t>(rtpSequence(rtp[0]) + i)) << i;
  }
  ASSERT_TRUE(peer.WaitSentMatching([](const std::string& s) { return s == R"({"streaming":true})"; }, 10s));

  peer.Push(R"({"type":"close"})");
  EXPECT_EQ(run.Result(15s), "");
  EXPECT_TRUE(peer.Done().Fired());
  for (const auto& s : peer.Sent()) EXPECT_EQ(s.find("Key"), std::string::npos) << s;
}

TEST_F(WorkerAdapterAgent, ClosingTheBrowserEndsTheSession) {
  FakeStreamPeer peer;
  peer.Push(R"({"type":"stream","version":1})");
  peer.Push(json{{"version", 1}, {"width", 640}, {"height", 360}, {"fps", 15}, {"kbps", 1000}}.dump());
  // Through the wrapper that lets any peer with these operations serve.
  MediaPeerOf<FakeStreamPeer> wrapped(peer);
  Session run(wrapped, config_);
  ASSERT_TRUE(peer.WaitRtp(5, 15s)) << (peer.Sent().empty() ? "" : peer.Sent()[0]);
  peer.Fail(base::Error("browser Stream transport closed"));
  EXPECT_EQ(run.Result(10s), "browser Stream transport closed");
  EXPECT_EQ(peer.drains(), 0);
}

}  // namespace
}  // namespace tw::browser
