// The real tidewell-stream-server in local-media mode on a private Xvfb with the real FFmpeg, its media
// forwarded through a real HTTPS relay on loopback; the test plays the viewer on the other side of the
// media lane with the same relay client.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "agent/datagram.h"
#include "base/base64.h"
#include "media/rtp_h264.h"
#include "relay/endpoint.h"
#include "relay/forward.h"
#include "relay/framing.h"
#include "support/account_fixture.h"
#include "support/agent_process.h"
#include "support/media_viewer.h"
#include "support/relay_fixture.h"
#include "support/xvfb.h"

namespace tw::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using relaytest::RandomToken;
using relaytest::RelayService;

// The direct children of a process (FFmpeg, for the agent).
std::set<int> childrenOf(int pid) {
  std::set<int> out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream f(task.path() / "children");
    int c;
    while (f >> c) out.insert(c);
  }
  return out;
}

class RelayForwardE2E : public ::testing::Test {
 protected:
  RelayForwardE2E()
      : relay({.receive_wait = 1s}),
        trust("SSL_CERT_FILE", relay.CAFile()),
        noDir("SSL_CERT_DIR", std::nullopt),
        host(RandomToken()),
        viewer(RandomToken()) {}

  void SetUp() override {
    auto x = Xvfb::Start(1280, 720);
    ASSERT_TRUE(x.ok()) << x.error().message();
    xvfb_ = std::move(*x);
    json cfg = {{"udpPort", FreeUdpPort()}};
    std::string path = dir_.Write("config.json", cfg.dump());
    auto a = AgentProcess::Start(
        {{"--stdio", "--config", path, "--bridge-file", dir_.path() + "/no-bridge.json", "--local-media"},
         {"DISPLAY=" + xvfb_->display()}});
    ASSERT_TRUE(a.ok()) << a.error().message();
    agent_ = std::move(*a);
    ASSERT_FALSE(agent_->Send({{"version", 1}, {"width", 640}, {"height", 360}, {"fps", 15}, {"kbps", 800}}));
    auto resp = agent_->ReadJSON(10s);
    ASSERT_TRUE(resp.ok()) << resp.error().message() << agent_->Stderr();
    resp_ = *resp;
    session_ = *base::Base64StdDecode(resp_["session"].get<std::string>());
    helloAead_.emplace(agent::aead(*base::Base64StdDecode(resp_["helloKey"].get<std::string>())).value());
    videoAead_.emplace(agent::aead(*base::Base64StdDecode(resp_["videoKey"].get<std::string>())).value());
    worker_ = base::UdpAddr{0x7F000001, static_cast<uint16_t>(resp_["udpPort"].get<int>())};
  }

  void TearDown() override {
    if (parent_) parent_->Cancel();
    if (forwarding_.valid()) forwarding_.wait();
    if (agent_) {
      agent_->CloseStdin();
      agent_->Wait(10s);
    }
  }

  // A fresh media lane with the host's forwarding on it; returns the viewer's endpoint of that lane.
  std::shared_ptr<relay::Endpoint> startForwarding() {
    std::string lane = *relay::MediaLane(RandomToken());
    relay.AddLane(lane, host, viewer);
    auto h = relay::NewEndpoint(relay.Origin(), lane, host);
    auto v = relay::NewEndpoint(relay.Origin(), lane, viewer);
    EXPECT_TRUE(h.ok() && v.ok());
    parent_ = base::WithCancel(base::Context::Background());
    std::string hello = agent::helloDatagram(*helloAead_, session_);
    forwarding_ = std::async(
        std::launch::async, [this, ep = *h, hello] { return relay::ForwardLocalStream(parent_, ep, &worker_, hello); });
    return *v;
  }

  RelayService relay;
  accounttest::ScopedEnv trust, noDir;
  std::string host, viewer;
  TempDir dir_;
  std::unique_ptr<Xvfb> xvfb_;
  std::unique_ptr<AgentProcess> agent_;
  json resp_;
  std::string session_;
  std::optional<agent::Aead> helloAead_, videoAead_;
  base::UdpAddr worker_;
  base::Ctx parent_;
  std::future<base::Error> forwarding_;
  base::Ctx ctx_ = base::Context::Background();
};

TEST_F(RelayForwardE2E, AForgedHelloNeverReachesTheAgentAndTheRealOneStartsSealedVideo) {
  // A HELLO sealed with another key: the forwarding ends, and the agent never starts streaming.
  auto v = startForwarding();
  auto otherKey = agent::aead(std::string(32, 'k'));
  ASSERT_TRUE(otherKey.ok());
  std::string forged = agent::helloDatagram(*otherKey, session_);
  ASSERT_EQ(forged.size(), 38u);
  ASSERT_FALSE(v->SendBatch(ctx_, {forged}));
  ASSERT_EQ(forwarding_.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(forwarding_.get().message(), "unauthenticated Stream media request");
  // The agent starts FFmpeg only on an accepted HELLO; it has none after a while, and nothing was sent.
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(childrenOf(agent_->pid()).empty()) << "the agent started encoding";
  EXPECT_TRUE(relay.Requests("send").size() == 1) << "only the viewer's forged HELLO went to the relay";

  // The session's own HELLO through a new lane: the agent streams, and the viewer gets sealed video.
  v = startForwarding();
  ASSERT_FALSE(v->SendBatch(ctx_, {agent::helloDatagram(*helloAead_, session_)}));
  auto streaming = agent_->ReadJSON(10s);
  ASSERT_TRUE(streaming.ok()) << streaming.error().message() << agent_->Stderr();
  EXPECT_EQ((*streaming)["streaming"], true);

  media::H264Depacketizer h264;
  std::vector<std::string> got;
  auto end = base::Clock::now() + 20s;
  while (got.size() < 60 && base::Clock::now() < end) {
    auto b = v->ReceiveBatch(ctx_);
    ASSERT_TRUE(b.ok()) << b.error().message();
    got.insert(got.end(), b->begin(), b->end());
  }
  ASSERT_GE(got.size(), 60u) << agent_->Stderr();
  uint32_t expect = 1;
  for (const auto& d : got) {
    ASSERT_GE(d.size(), agent::kMinDatagram);
    ASSERT_LE(d.size(), 1200u);
    EXPECT_EQ(d.substr(0, 4), "TWU1");
    EXPECT_EQ(d.substr(4, 8), session_);
    EXPECT_EQ(static_cast<uint8_t>(d[16]), agent::kKindVideo);
    // Sealed: only the video key opens it.
    EXPECT_FALSE(agent::openPacket(*helloAead_, session_, d).ok());
    auto opened = agent::openPacket(*videoAead_, session_, d);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    EXPECT_EQ(opened->seq, expect++) << "in order, without gaps";
    EXPECT_EQ(d.find(opened->payload), std::string::npos) << "the clear RTP never travels";
    EXPECT_TRUE(h264.push(opened->payload));
  }
  EXPECT_GE(h264.keyFrames(), 1u);
  auto size = DecodedSize(h264.annexB(), dir_.path());
  ASSERT_TRUE(size.ok()) << size.error().message();
  EXPECT_EQ(*size, "640x360");

  // The forwarder batched the video: a frame's packets travel together.
  size_t sends = 0, records = 0, largest = 0;
  for (const auto& r : relay.Requests("send")) {
    if (r.authorization != "Bearer " + host) continue;
    ++sends;
    auto b = relay::DecodeBatch(r.body);
    ASSERT_TRUE(b.ok());
    records += b->size();
    largest = std::max(largest, b->size());
  }
  EXPECT_GT(largest, 1u) << sends << " requests for " << records << " datagrams";
  EXPECT_LT(sends, records) << sends << " requests for " << records << " datagrams";

  ASSERT_FALSE(agent_->Send({{"type", "close"}}));
  auto st = agent_->Wait(10s);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->code, 0) << agent_->Stderr();
  parent_->Cancel();
  ASSERT_EQ(forwarding_.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(base::Is(forwarding_.get(), base::kErrCanceled));
}

}  // namespace
}  // namespace tw::test
