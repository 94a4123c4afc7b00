// Monitor choice with the real agent, a real Xvfb split into two XRandR monitors and a real FFmpeg: the
// picture and the pointer cover the chosen monitor only, and a viewer that does not ask sees the old screen.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "support/agent_process.h"
#include "support/media_viewer.h"
#include "support/x_client.h"
#include "support/xvfb.h"

namespace tw::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The two colours sit far apart in red and blue (E0 and 20 against 20 and E0), so a picture cut
// from the wrong half cannot pass for the right one, even after lossy video coding.
constexpr uint32_t kLeftColour = 0xE02020;   // the DUMMY0 half of the screen
constexpr uint32_t kRightColour = 0x2040E0;  // the DUMMY1 half

// 640x360 is exactly half of one 1280x720 monitor each way, so a picture pixel covers 2x2 screen
// pixels there. Over the whole 2560-wide screen it covers 4 across. The pointer checks below rest
// on these factors.
json request() { return {{"version", 1}, {"width", 640}, {"height", 360}, {"fps", 30}, {"kbps", 1500}}; }

class MonitorE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto x = Xvfb::Start(2560, 720);
    ASSERT_TRUE(x.ok()) << x.error().message();
    xvfb_ = std::move(*x);
    // The monitors tile the 2560x720 screen without gap or overlap: DUMMY1 begins at x 1280, where
    // DUMMY0 ends. They must exist before an agent starts on this display.
    base::Error set = xvfb_->SetMonitors({{"DUMMY0", 0, 0, 1280, 720, true}, {"DUMMY1", 1280, 0, 1280, 720, false}});
    ASSERT_FALSE(set) << set.message();
    XClient::Spec colours;
    colours.left = kLeftColour;
    colours.right = kRightColour;
    auto c = XClient::Open(xvfb_->display(), colours);
    ASSERT_TRUE(c.ok()) << c.error().message();
    client_ = std::move(*c);
  }

  // Returns null when the agent does not start, so callers must assert the pointer before using
  // it. DISPLAY in the environment ties the agent to this fixture's Xvfb rather than to the
  // desktop of whoever runs the tests.
  std::unique_ptr<AgentProcess> startAgent() {
    json cfg = {{"udpPort", FreeUdpPort()}};
    std::string path = dir_.Write("config.json", cfg.dump());
    auto a = AgentProcess::Start({{"--stdio", "--config", path, "--bridge-file", dir_.path() + "/no-bridge.json"},
                                  {"DISPLAY=" + xvfb_->display()}});
    EXPECT_TRUE(a.ok()) << a.error().message();
    return a.ok() ? std::move(*a) : nullptr;
  }

  // Runs a session until video flows and returns its response; viewer receives the video.
  json startStreaming(AgentProcess& agent, const json& req, std::unique_ptr<MediaViewer>& viewer) {
    // GoogleTest's ASSERT macros need a void function, so failures here are recorded with EXPECT
    // and end in an early return. The viewer is then left unset, which is what callers check.
    EXPECT_FALSE(agent.Send(req));
    auto resp = agent.ReadJSON(10s);
    EXPECT_TRUE(resp.ok()) << resp.error().message() << agent.Stderr();
    if (!resp.ok()) return json();
    auto v = StartViewing(agent, *resp);
    EXPECT_TRUE(v.ok()) << v.error().message() << agent.Stderr();
    if (!v.ok()) return json();
    viewer = std::move(*v);
    return *resp;
  }

  // The last decoded picture of the session so far.
  RgbFrame lastFrame(AgentProcess& agent, MediaViewer& viewer) {
    // Waiting for 60 before decoding judges the picture of a running stream, not its very first
    // one. If decoding fails the result is an empty RgbFrame.
    EXPECT_GE(viewer.Receive(60, 15s), 60u) << agent.Stderr();
    auto frame = DecodedLastFrame(viewer, dir_.path());
    EXPECT_TRUE(frame.ok()) << frame.error().message();
    return frame.ok() ? *frame : RgbFrame{};
  }

  // Members are destroyed in reverse order: the X client goes before its server, and the directory
  // holding the config goes last.
  TempDir dir_;
  std::unique_ptr<Xvfb> xvfb_;
  std::unique_ptr<XClient> client_;
};

TEST_F(MonitorE2E, EachChosenMonitorIsThePictureAndThePointerArea) {
  struct Case {
    std::string name;
    uint32_t colour;
    int originX;
  } cases[] = {{"DUMMY0", kLeftColour, 0}, {"DUMMY1", kRightColour, 1280}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each monitor gets a new agent and session, while the X client is shared by both rounds. That
    // is why its recorded events are cleared before the click.
    auto agent = startAgent();
    ASSERT_TRUE(agent);
    json req = request();
    req["monitors"] = true;
    req["monitor"] = c.name;
    std::unique_ptr<MediaViewer> viewer;
    json resp = startStreaming(*agent, req, viewer);
    ASSERT_TRUE(viewer);
    // Comparing parsed JSON ignores the order of keys but not that of the array, so DUMMY0 must
    // come first.
    EXPECT_EQ(resp["monitors"],
              json::parse(R"([{"height":720,"name":"DUMMY0","primary":true,"width":1280,"x":0,"y":0},)"
                          R"({"height":720,"name":"DUMMY1","primary":false,"width":1280,"x":1280,"y":0}])"));
    EXPECT_EQ(resp["sourceWidth"], 1280);
    EXPECT_EQ(resp["sourceHeight"], 720);
    EXPECT_EQ(resp["width"], 640);

    // The whole picture is the chosen monitor's colour, to its edges.
    RgbFrame frame = lastFrame(*agent, *viewer);
    ASSERT_EQ(frame.width, 640);
    ASSERT_EQ(frame.height, 360);
    // The points are the centre and four places about 4 pixels from the corners, so a strip of the
    // neighbouring monitor or a border there would show.
    for (auto [x, y] : {std::pair{4, 4}, {635, 4}, {320, 180}, {4, 355}, {635, 355}}) {
      EXPECT_TRUE(NearColor(frame.At(x, y), c.colour))
          << std::hex << frame.At(x, y) << " at " << std::dec << x << "," << y;
    }

    // A click in the middle of the picture lands in the middle of that monitor.
    client_->Clear();
    // At two screen pixels per picture pixel, (320,180) becomes (640,360) within the monitor. On
    // DUMMY1 the origin adds 1280, which gives x 1920.
    ASSERT_FALSE(agent->Send({{"type", "pointer"}, {"x", 320}, {"y", 180}, {"buttons", 1}}));
    // Buttons going from 1 to 0 make this the release. (639,359) doubles to (1278,718), so on
    // DUMMY1 it lands at x 2558, still inside the 2560-wide screen.
    ASSERT_FALSE(agent->Send({{"type", "pointer"}, {"x", 639}, {"y", 359}, {"buttons", 0}}));
    ASSERT_TRUE(client_->WaitForButtons(2));
    auto buttons = client_->Buttons();
    EXPECT_TRUE(buttons[0].press);
    EXPECT_EQ(std::tie(buttons[0].x, buttons[0].y), std::make_tuple(c.originX + 640, 360));
    EXPECT_FALSE(buttons[1].press);
    EXPECT_EQ(std::tie(buttons[1].x, buttons[1].y), std::make_tuple(c.originX + 1278, 718))
        << "the picture's last pixel is on the monitor's last pixels, not beyond";

    // The agent must exit before the next round starts another one on the same display.
    ASSERT_FALSE(agent->Send({{"type", "close"}}));
    auto st = agent->Wait(10s);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->code, 0) << agent->Stderr();
  }
}

TEST_F(MonitorE2E, AViewerThatDoesNotAskGetsTheWholeScreenAndNoList) {
  auto agent = startAgent();
  ASSERT_TRUE(agent);
  std::unique_ptr<MediaViewer> viewer;
  json resp = startStreaming(*agent, request(), viewer);
  ASSERT_TRUE(viewer);
  EXPECT_FALSE(resp.contains("monitors")) << resp.dump();
  EXPECT_EQ(resp["sourceWidth"], 2560);
  RgbFrame frame = lastFrame(*agent, *viewer);
  // At four screen pixels per picture pixel, x 80 shows screen x 320 in the left half and x 560
  // shows 2240 in the right half.
  EXPECT_TRUE(NearColor(frame.At(80, 180), kLeftColour)) << std::hex << frame.At(80, 180);
  EXPECT_TRUE(NearColor(frame.At(560, 180), kRightColour)) << std::hex << frame.At(560, 180);
  // x 480 times 4 is 1920, on DUMMY1, so the pointer reaches past the primary monitor when none
  // was chosen.
  ASSERT_FALSE(agent->Send({{"type", "pointer"}, {"x", 480}, {"y", 180}, {"buttons", 1}}));
  ASSERT_TRUE(client_->WaitForButtons(1));
  EXPECT_EQ(client_->Buttons()[0].x, 1920);
  ASSERT_FALSE(agent->Send({{"type", "close"}}));
  EXPECT_EQ(agent->Wait(10s)->code, 0);
}

// The native viewer's --monitor reaches the agent's request.
TEST_F(MonitorE2E, TheNativeViewerShowsTheMonitorItNames) {
  // Here the display comes from the config file instead of the environment, because the viewer
  // launches the agent itself.
  const std::string config = dir_.Write("stream-config.json", json{{"display", xvfb_->display()}}.dump());
  const std::string out = dir_.path() + "/recording.h264";
  auto viewer = AgentProcess::Start(
      {.args = {"--agent", std::string(TW_BIN_DIR) + "/tidewell-stream-server", "--config", config, "--out", out,
                "--seconds", "2", "--width", "640", "--height", "360", "--monitor", "DUMMY1"},
       .binary = std::string(TW_BIN_DIR) + "/tidewell-viewer"});
  ASSERT_TRUE(viewer.ok()) << viewer.error().message();
  auto status = (*viewer)->Wait(60s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->Text(), "exit status 0") << (*viewer)->Stderr();
  std::ifstream f(out, std::ios::binary);
  // The recording is read only after the viewer has exited, so nothing is still being written to
  // it.
  auto frame = DecodedLastFrame(std::string(std::istreambuf_iterator<char>(f), {}), dir_.path());
  ASSERT_TRUE(frame.ok()) << frame.error().message();
  EXPECT_EQ(frame->width, 640);
  // With the whole screen in the picture, the top left point would have the left colour, so these
  // two points are enough to tell the cases apart.
  for (auto [x, y] : {std::pair{4, 4}, {635, 355}}) {
    EXPECT_TRUE(NearColor(frame->At(x, y), kRightColour)) << std::hex << frame->At(x, y);
  }
}

TEST_F(MonitorE2E, AnUnknownMonitorIsRefused) {
  auto agent = startAgent();
  ASSERT_TRUE(agent);
  json req = request();
  req["monitor"] = "DUMMY2";
  ASSERT_FALSE(agent->Send(req));
  auto line = agent->ReadJSON(10s);
  ASSERT_TRUE(line.ok()) << line.error().message();
  // The comparison covers the whole object, so the reply may carry nothing besides the error. The
  // agent then exits by itself with code 1, without being sent a close.
  EXPECT_EQ(*line, json({{"error", "unknown monitor"}}));
  auto st = agent->Wait(10s);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->code, 1);
}

}  // namespace
}  // namespace tw::test
