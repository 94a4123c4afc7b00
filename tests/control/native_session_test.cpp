// The native session's inner half for real: the stream worker supervisor runs tidewell-stream-server (on a
// private Xvfb, with the real FFmpeg) with a message channel as its viewer, over pinned DTLS on loopback with
// loss, duplication and reordering injected on the control path. The test plays the native viewer on the
// other end of the DTLS pair and takes the media straight from the agent, as a native viewer does.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "control/dtls_pair.h"
#include "control/message_channel.h"
#include "control/stream_worker.h"
#include "media/viewer_media.h"
#include "support/agent_process.h"
#include "support/xvfb.h"

namespace tw::control {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class NativeSession : public ::testing::Test {
 protected:
  void SetUp() override {
    auto x = test::Xvfb::Start(1280, 720);
    ASSERT_TRUE(x.ok()) << x.error().message();
    xvfb_ = std::move(*x);
    config_ = dir_.Write("stream-config.json",
                         json({{"display", xvfb_->display()}, {"udpPort", test::FreeUdpPort()}}).dump());
  }

  // The next message from the agent that has key, skipping the others; null when none comes in time.
  static json awaitKey(MessageChannel& viewer, const std::string& key) {
    auto ctx = base::WithTimeout(base::Context::Background(), 30s);
    for (;;) {
      auto m = viewer.Receive(ctx);
      if (!m.ok()) {
        ADD_FAILURE() << "waiting for " << key << ": " << m.error().message();
        return json();
      }
      auto v = json::parse(*m, nullptr, false);
      if (v.is_object() && v.contains(key)) return v;
      if (v.is_object() && v.contains("error")) {
        ADD_FAILURE() << "agent: " << *m;
        return json();
      }
    }
  }

  test::TempDir dir_;
  std::unique_ptr<test::Xvfb> xvfb_;
  std::string config_;
};

TEST_F(NativeSession, AgentStreamsToTheViewerThroughALossyControlPath) {
  auto broker = std::make_shared<testing::FakeBroker>([](const base::Ctx&, const rendezvous::AccountSession& s) {
    auto r = s;
    r.expires = testing::UnixNow() + 600;
    return base::Result<rendezvous::AccountSession>(r);
  });
  // 20 % loss, 5 % duplicates and 10 % reordering, both ways.
  auto pair = testing::ConnectedChannels(broker, testing::UnixNow() + 600, testing::RandomFate(0.2, 0.05, 0.1, 31),
                                         testing::RandomFate(0.2, 0.05, 0.1, 32));
  auto ctx = base::WithCancel(base::Context::Background());
  auto host = MessageChannel::NewMessageChannel(ctx, pair.host);
  auto viewer = MessageChannel::NewMessageChannel(ctx, pair.viewer);

  base::Error result = base::Error("still running");
  std::thread supervisor(
      [&] { result = ServeStreamWorker(ctx, *host, std::string(TW_BIN_DIR) + "/tidewell-stream-server", config_); });
  // Every way out of the test ends the session and waits for the supervisor.
  struct Joiner {
    std::thread& t;
    base::Ctx ctx;
    base::Error& result;
    ~Joiner() {
      ctx->Cancel();
      if (t.joinable()) {
        t.join();
        if (result) ADD_FAILURE() << "supervisor: " << result.message();
      }
    }
  } joiner{supervisor, ctx, result};

  ASSERT_FALSE(viewer->Send(R"({"type":"stream","version":1})"));
  ASSERT_FALSE(
      viewer->Send(json({{"version", 1}, {"width", 640}, {"height", 360}, {"fps", 30}, {"kbps", 1500}}).dump()));
  json response = awaitKey(*viewer, "videoKey");
  ASSERT_TRUE(response.is_object()) << "host: " << host->Err().message() << "; control: " << pair.host->Err().message();
  EXPECT_EQ(response["width"], 640);
  EXPECT_EQ(response["height"], 360);

  auto media = media::ViewerMedia::FromResponse(response);
  ASSERT_TRUE(media.ok()) << media.error().message();
  ASSERT_FALSE((*media)->SendHello());
  EXPECT_TRUE(awaitKey(*viewer, "streaming").is_object());
  EXPECT_GT((*media)->Receive(30, 15s), 0u);
  EXPECT_TRUE((*media)->sequenceGapless());

  ASSERT_FALSE(viewer->Send(R"({"type":"ping"})"));
  ASSERT_FALSE(viewer->Send(R"({"type":"close"})"));
  supervisor.join();
  EXPECT_FALSE(result) << result.message();

  // The supervisor closed the host's channel: the host's control channel closed with one notice, and the
  // viewer's end learns it through DTLS.
  EXPECT_TRUE(host->Done().Fired());
  EXPECT_TRUE(pair.host->Done().Fired());
  EXPECT_TRUE(viewer->Done().WaitFor(10s));
  pair.host.reset();
  host.reset();
  auto notices = broker->published();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].kind, "close");
}

}  // namespace
}  // namespace tw::control
