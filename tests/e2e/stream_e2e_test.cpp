// The real tidewell-stream-server against a real Xvfb and a real FFmpeg, played from the test as a viewer.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "agent/datagram.h"
#include "base/process.h"
#include "support/agent_process.h"
#include "support/media_viewer.h"
#include "support/x_client.h"
#include "support/xclip.h"
#include "support/xvfb.h"

namespace tw::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The defaults are exactly half of the fixture's 1280x720 screen in each direction, so the pointer
// checks can scale by 2 without rounding. The width and height must suit the agent: 641x360 is
// refused in the bad request test.
json request(int w = 640, int h = 360, int fps = 30) {
  return {{"version", 1}, {"width", w}, {"height", h}, {"fps", fps}, {"kbps", 1500}};
}

// The direct children of a process (FFmpeg, for the agent).
std::set<int> childrenOf(int pid) {
  std::set<int> out;
  // The kernel lists children under the thread that started them, so the union over all threads is
  // needed. For a process that is gone the iterator throws, so callers take the set before they
  // end the agent.
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream f(task.path() / "children");
    int c;
    while (f >> c) out.insert(c);
  }
  return out;
}

// Signal 0 delivers nothing and only checks that the process exists. A zombie still counts as
// alive, so the checks after a session want FFmpeg reaped, not merely killed.
bool alive(int pid) { return ::kill(pid, 0) == 0; }

// Each test gets a fresh display and directory from this fixture, while the agents and viewers are
// locals of the test body. They are therefore destroyed before the display they use.
class StreamE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto x = Xvfb::Start(1280, 720);
    // A fatal failure here makes GoogleTest skip the test body, so tests and startAgent may use
    // xvfb_ without a check.
    ASSERT_TRUE(x.ok()) << x.error().message();
    xvfb_ = std::move(*x);
  }

  // Starts the agent with a configuration of its own (a free port, an optional FFmpeg replacement).
  std::unique_ptr<AgentProcess> startAgent(json cfg = json::object(), std::vector<std::string> extra = {},
                                           std::vector<std::string> env = {}) {
    // A port set by the caller wins. Otherwise each agent gets its own, so that tests running side
    // by side do not meet on one port.
    if (!cfg.contains("udpPort")) cfg["udpPort"] = FreeUdpPort();
    // Each agent that a test starts is given this same file name. Tests with several agents start
    // the next one only after the previous has ended or is already streaming.
    std::string path = dir_.Write("config.json", cfg.dump());
    std::vector<std::string> args = {"--stdio", "--config", path, "--bridge-file", dir_.path() + "/no-bridge.json"};
    args.insert(args.end(), extra.begin(), extra.end());
    env.push_back("DISPLAY=" + xvfb_->display());
    auto a = AgentProcess::Start({args, env});
    // ASSERT cannot be used in a function that returns a value, so a failed start is recorded here
    // and null is returned; the caller has to stop by itself.
    EXPECT_TRUE(a.ok()) << a.error().message();
    return a.ok() ? std::move(*a) : nullptr;
  }

  // Runs a session to the point where video flows. Returns the response.
  json startStreaming(AgentProcess& agent, std::unique_ptr<MediaViewer>& viewer, json req = request()) {
    // Send returns an error, so false means that the line was written. The request must come
    // first: the viewer is built from the response to it.
    EXPECT_FALSE(agent.Send(req));
    auto resp = agent.ReadJSON(10s);
    EXPECT_TRUE(resp.ok()) << resp.error().message() << agent.Stderr();
    // On a failure here or below, viewer is left as it was, which is null in these tests. The
    // caller's ASSERT_TRUE(viewer) thus covers both steps.
    if (!resp.ok()) return json();
    auto v = StartViewing(agent, *resp);
    EXPECT_TRUE(v.ok()) << v.error().message() << agent.Stderr();
    if (!v.ok()) return json();
    viewer = std::move(*v);
    return *resp;
  }

  // Declared before xvfb_ and so destroyed after it: the directory outlasts the display.
  TempDir dir_;
  std::unique_ptr<Xvfb> xvfb_;
};

// One session is taken through its whole life: response, video, pointer, keys, text, close. The
// steps build on each other, because the client's button count and text are running totals.
TEST_F(StreamE2E, DesktopSessionStreamsDecodableVideoAndAppliesInput) {
  auto agent = startAgent();
  ASSERT_TRUE(agent);
  std::unique_ptr<MediaViewer> viewer;
  json resp = startStreaming(*agent, viewer, request(640, 360));
  ASSERT_TRUE(viewer);
  EXPECT_EQ(resp["transport"], "udp");
  EXPECT_EQ(resp["platform"], "linux");
  EXPECT_EQ(resp["session"].get<std::string>().size(), 12u);
  EXPECT_EQ(resp["videoKey"].get<std::string>().size(), 44u);
  EXPECT_EQ(resp["helloKey"].get<std::string>().size(), 44u);
  EXPECT_EQ(resp["sourceWidth"], 1280);
  EXPECT_EQ(resp["sourceHeight"], 720);
  EXPECT_EQ(resp["width"], 640);
  EXPECT_EQ(resp["source"], "");

  // The client must be on the display before the first input is sent, since it is the one that
  // records what arrives.
  auto client = XClient::Open(xvfb_->display());
  ASSERT_TRUE(client.ok()) << client.error().message();

  // Video: sequence 1, 2, 3... and a stream that decodes to the response's size.
  ASSERT_GE(viewer->Receive(90, 15s), 90u) << agent->Stderr();
  EXPECT_TRUE(viewer->sequenceGapless());
  EXPECT_EQ(viewer->undecryptable(), 0u);
  EXPECT_LE(viewer->maxDatagram(), 1100u + agent::kDatagramOverhead);
  EXPECT_GE(viewer->h264().keyFrames(), 1u);
  // The size is read from the decoded stream, not from the response. 640x360 from a 1280x720
  // screen shows that the scaling is in the video itself.
  auto size = DecodedSize(*viewer, dir_.path());
  ASSERT_TRUE(size.ok()) << size.error().message();
  EXPECT_EQ(*size, "640x360");

  // Pointer: picture (320, 180) of 640x360 lands on (640, 360) of the 1280x720 screen; buttons follow.
  ASSERT_FALSE(agent->Send({{"type", "pointer"}, {"x", 320}, {"y", 180}, {"buttons", 1}}));
  // Input is applied some time after Send returns. The press reaching the client shows that the
  // message was handled, so the pointer query that follows does not race with it.
  ASSERT_TRUE((*client)->WaitForButtons(1)) << "left press";
  auto ptr = QueryPointer(xvfb_->display());
  ASSERT_TRUE(ptr.ok());
  EXPECT_EQ(ptr->x, 640);
  EXPECT_EQ(ptr->y, 360);
  // "buttons" is the state of the buttons, not an event, so 0 releases what 1 pressed. x 10000 is
  // clamped to 639, the last picture column, and doubled to 1278, hence not 1279; y -5 is clamped
  // to 0.
  ASSERT_FALSE(agent->Send({{"type", "pointer"}, {"x", 10000}, {"y", -5}, {"buttons", 0}}));
  ASSERT_TRUE((*client)->WaitForButtons(2)) << "left release";
  ptr = QueryPointer(xvfb_->display());
  EXPECT_EQ(ptr->x, 1278) << "clamped to the picture, then scaled";
  EXPECT_EQ(ptr->y, 0);

  // Keys and text, including characters the keymap has no key for.
  ASSERT_FALSE(agent->Send({{"type", "key"}, {"key", 0x61}, {"down", true}}));
  ASSERT_FALSE(agent->Send({{"type", "key"}, {"key", 0x61}, {"down", false}}));
  ASSERT_TRUE((*client)->WaitForText("a"));
  const std::string text = "Grüße, Café!\nnaïve 日本語 😀🎉\tend";
  ASSERT_FALSE(agent->Send({{"type", "text"}, {"text", text}}));
  // The client's text accumulates, so the "a" typed by key still stands in front.
  EXPECT_TRUE((*client)->WaitForText("a" + text, 10s)) << (*client)->Text();

  // "close" ends the session without an error line, and FFmpeg goes with it.
  auto children = childrenOf(agent->pid());
  // Taken before "close", while the agent's /proc entry still exists. The count also makes sure
  // that the loop at the end has a process to check.
  EXPECT_EQ(children.size(), 1u) << "one FFmpeg per session";
  ASSERT_FALSE(agent->Send({{"type", "close"}}));
  auto st = agent->Wait(10s);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->code, 0) << agent->Stderr();
  // The process has exited, so its output must now be at its end. Any line found here, such as an
  // error, fails the test.
  auto rest = agent->ReadLine(2s);
  EXPECT_TRUE(!rest.ok() && base::Is(rest.error(), base::kErrEOF)) << (rest.ok() ? *rest : "");
  for (int c : children) EXPECT_FALSE(alive(c)) << "FFmpeg " << c << " outlived the session";
}

TEST_F(StreamE2E, DiagnosticsReportEncoderProgressAndInputAcks) {
  auto agent = startAgent();
  ASSERT_TRUE(agent);
  std::unique_ptr<MediaViewer> viewer;
  json req = request(320, 240, 10);
  req["diagnostics"] = true;
  startStreaming(*agent, viewer, req);
  ASSERT_TRUE(viewer);
  ASSERT_FALSE(agent->Send({{"type", "ping"}}));
  // The text counts three units, one for x and two for 😀, as in UTF-16. Text and pointer make the
  // two acknowledged inputs.
  ASSERT_FALSE(agent->Send({{"type", "text"}, {"text", "x😀"}}));
  ASSERT_FALSE(agent->Send({{"type", "pointer"}, {"x", 1}, {"y", 1}, {"buttons", 0}}));
  bool sawEncoder = false;
  json lastAck;
  const auto deadline = base::Clock::now() + 15s;
  while (base::Clock::now() < deadline && (!sawEncoder || lastAck.value("inputAck", 0) < 2)) {
    // Receive works on a running total, so this asks for one datagram more than so far and gives
    // up after 50 ms. It keeps the viewer reading between control lines without demanding video.
    viewer->Receive(viewer->received() + 1, 50ms);
    auto line = agent->ReadJSON(3s);
    ASSERT_TRUE(line.ok()) << line.error().message();
    if (line->contains("encoder")) {
      sawEncoder = true;
      EXPECT_TRUE((*line)["encoder"].contains("frame")) << line->dump();
    }
    if (line->contains("inputAck")) lastAck = *line;
  }
  EXPECT_TRUE(sawEncoder);
  EXPECT_EQ(lastAck, json({{"inputAck", 2}, {"textAckUnits", 3}})) << "ping is not acknowledged; 😀 counts 2";
  // Once a session runs, end of input is a normal end with status 0. Before any request it is the
  // error "EOF" with status 1, as the bad request test shows.
  agent->CloseStdin();
  auto st = agent->Wait(10s);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->code, 0) << "end of input ends the session without an error";
}

TEST_F(StreamE2E, BadRequestsFailWithTheirTextAndStatusOne) {
  struct Case {
    // Sent with WriteLine as it stands, because Send takes a JSON value and could not carry broken
    // UTF-8 or bare spaces.
    std::string line;
    std::string want;
  } cases[] = {
      {R"({"version":2,"width":640,"height":360,"fps":30,"kbps":1500})", "unsupported Stream version"},
      {R"({"version":1,"width":641,"height":360,"fps":30,"kbps":1500})", "unsupported dimensions"},
      {R"({"version":1,"width":640,"height":360,"fps":30,"kbps":1500,"transport":"webrtc"})",
       "unsupported media transport"},
      {"\xff\xfe", "control message must be UTF-8"},
      {std::string(70000, ' '), "control message too large or unreadable"},
  };
  // A refusal ends the process, so every case needs an agent of its own.
  for (const auto& c : cases) {
    auto agent = startAgent();
    ASSERT_TRUE(agent);
    ASSERT_FALSE(agent->WriteLine(c.line));
    auto line = agent->ReadJSON(10s);
    ASSERT_TRUE(line.ok()) << c.want << ": " << line.error().message();
    // The whole object is compared: the error must be the only member.
    EXPECT_EQ(*line, json({{"error", c.want}}));
    auto st = agent->Wait(10s);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->code, 1) << c.want;
  }
  // An empty line is a JSON error; its text is the decoder's.
  auto agent = startAgent();
  ASSERT_FALSE(agent->WriteLine(""));
  auto line = agent->ReadJSON(10s);
  ASSERT_TRUE(line.ok());
  EXPECT_TRUE(line->contains("error"));
  EXPECT_EQ(agent->Wait(10s)->code, 1);
  // End of input before any request.
  agent = startAgent();
  agent->CloseStdin();
  line = agent->ReadJSON(10s);
  ASSERT_TRUE(line.ok());
  EXPECT_EQ(*line, json({{"error", "EOF"}}));
  EXPECT_EQ(agent->Wait(10s)->code, 1);
}

TEST_F(StreamE2E, SilentClientGetsNothingForThirtySecondsThenTheTimeout) {
  auto agent = startAgent();
  auto started = base::Clock::now();
  // The 40 s limit lies well above the agent's 30 s, so a missing timeout shows as a failed read.
  auto line = agent->ReadJSON(40s);
  ASSERT_TRUE(line.ok()) << line.error().message();
  // The agent's clock may start a little before this test's, as the process is already running
  // when started is taken. That is why 29 s is enough.
  EXPECT_GE(base::Clock::now() - started, 29s);
  EXPECT_EQ(*line, json({{"error", "SSH capture request timed out"}}));
  EXPECT_EQ(agent->Wait(5s)->code, 1);
}

TEST_F(StreamE2E, BadHellosAreIgnoredUntilTheWaitEnds) {
  auto agent = startAgent();
  ASSERT_FALSE(agent->Send(request()));
  auto resp = agent->ReadJSON(10s);
  ASSERT_TRUE(resp.ok());
  // The viewer is built straight from the response and the test itself sends no valid hello. One
  // accepted hello would open the path, and the expected error would never come.
  auto viewer = MediaViewer::FromResponse(*resp);
  ASSERT_TRUE(viewer.ok());
  auto& v = **viewer;
  std::string sid = v.sessionId();
  std::string other = sid;
  // Flipping one bit gives another session id of the same length, so only the value differs.
  other[0] ^= 1;
  // Wrong session, non-zero sequence, video kind, other payload, video key: none authenticates.
  ASSERT_FALSE(v.SendRaw(agent::seal(v.helloAead(), other, 0, agent::kKindHello, agent::kHelloPayload)));
  ASSERT_FALSE(v.SendRaw(agent::seal(v.helloAead(), sid, 1, agent::kKindHello, agent::kHelloPayload)));
  ASSERT_FALSE(v.SendRaw(agent::seal(v.helloAead(), sid, 0, agent::kKindVideo, agent::kHelloPayload)));
  ASSERT_FALSE(v.SendRaw(agent::seal(v.helloAead(), sid, 0, agent::kKindHello, "HELLO")));
  ASSERT_FALSE(v.SendRaw(agent::seal(v.videoAead(), sid, 0, agent::kKindHello, agent::kHelloPayload)));
  auto line = agent->ReadJSON(25s);
  ASSERT_TRUE(line.ok()) << line.error().message();
  // The bad datagrams bring no lines of their own: the first line after the response is the
  // general path error.
  EXPECT_EQ(*line, json({{"error", "UDP path unavailable; allow the configured UDP port"}}));
  EXPECT_EQ(agent->Wait(5s)->code, 1);
}

TEST_F(StreamE2E, MalformedControlLineEndsTheSession) {
  for (const std::string bad :
       {"42", R"({"type":"pointer","x":1.5})", R"({"type":"pointer","buttons":32})", R"({"type":"ice","sdp":"x"})"}) {
    auto agent = startAgent();
    std::unique_ptr<MediaViewer> viewer;
    startStreaming(*agent, viewer);
    ASSERT_TRUE(viewer);
    ASSERT_FALSE(agent->WriteLine(bad));
    auto line = agent->ReadJSON(10s);
    ASSERT_TRUE(line.ok()) << bad;
    // 42 is valid JSON but no object, and 1.5 is no whole number, so both fail as a message. 32 is
    // well formed but refused as a button state, and "ice" is a type that this UDP session does
    // not accept.
    std::string want = bad == "42" || bad.find("1.5") != std::string::npos ? "invalid SSH control message"
                       : bad.find("32") != std::string::npos               ? "invalid pointer buttons"
                                                                           : "unsupported control message";
    EXPECT_EQ(*line, json({{"error", want}})) << bad;
    EXPECT_EQ(agent->Wait(10s)->code, 1);
  }
}

TEST_F(StreamE2E, EncoderThatNeverSendsRTPFailsAfterFifteenSeconds) {
  // exec turns the shell into sleep itself, so no grandchild is left when the agent ends its
  // child. The 60 s outlast each wait below, so the error cannot come from the encoder exiting.
  std::string fake = dir_.Write("fake-ffmpeg", "#!/bin/sh\nexec sleep 60\n", 0700);
  auto agent = startAgent({{"ffmpeg", fake}});
  std::unique_ptr<MediaViewer> viewer;
  auto started = base::Clock::now();
  // The response and the viewer's start must succeed even here, as neither needs video;
  // startStreaming records a failure otherwise.
  startStreaming(*agent, viewer);
  auto line = agent->ReadJSON(25s);
  ASSERT_TRUE(line.ok()) << line.error().message();
  EXPECT_EQ(*line, json({{"error",
                          "H.264 encoder produced no RTP video within 15 seconds; check capture, FFmpeg "
                          "and server load"}}));
  EXPECT_GE(base::Clock::now() - started, 14s);
  EXPECT_EQ(agent->Wait(10s)->code, 1);
}

TEST_F(StreamE2E, EncoderDyingMidSessionEndsIt) {
  // A real FFmpeg that is killed two seconds into the session.
  std::string fake =
      dir_.Write("dying-ffmpeg", "#!/bin/sh\nffmpeg \"$@\" &\nsleep 2\nkill -9 $!\nwait $!\nexit 1\n", 0700);
  // The agent's child is the shell, which hands its arguments to the real FFmpeg and exits with 1
  // after killing it. The script has another name than ffmpeg, so it does not start itself.
  auto agent = startAgent({{"ffmpeg", fake}});
  std::unique_ptr<MediaViewer> viewer;
  startStreaming(*agent, viewer);
  ASSERT_TRUE(viewer);
  // Some video must have come first, or this would be the case of an encoder that never sent any.
  // The number that fits into two seconds is left open.
  EXPECT_GT(viewer->Receive(20, 5s), 0u);
  auto line = agent->ReadJSON(10s);
  ASSERT_TRUE(line.ok()) << line.error().message();
  // rfind from position 0 is a prefix test; what follows the colon is not fixed here.
  EXPECT_EQ((*line)["error"].get<std::string>().rfind("H.264 encoder stopped:", 0), 0u) << line->dump();
  EXPECT_EQ(agent->Wait(10s)->code, 1);
}

TEST_F(StreamE2E, AViewerPortGoingAwayDoesNotEndTheSession) {
  auto agent = startAgent();
  std::unique_ptr<MediaViewer> viewer;
  startStreaming(*agent, viewer);
  ASSERT_TRUE(viewer);
  ASSERT_GT(viewer->Receive(5, 10s), 0u);
  viewer.reset();  // its port now answers "unreachable" to every datagram
  // No value means that the wait ran out with the agent still running, which is the wanted result.
  EXPECT_FALSE(agent->Wait(2s).has_value()) << "the session goes on, as it would over a lossy path";
  ASSERT_FALSE(agent->Send({{"type", "close"}}));
  auto st = agent->Wait(10s);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->code, 0) << agent->Stderr();
}

TEST_F(StreamE2E, TerminationSignalEndsTheSessionCleanly) {
  auto agent = startAgent();
  std::unique_ptr<MediaViewer> viewer;
  startStreaming(*agent, viewer);
  ASSERT_TRUE(viewer);
  ASSERT_GT(viewer->Receive(5, 10s), 0u);
  auto children = childrenOf(agent->pid());
  agent->Signal(SIGTERM);
  auto st = agent->Wait(10s);
  ASSERT_TRUE(st.has_value());
  // The signal's default action would kill the process, so exit code 0 shows that the agent
  // handles it and shuts down by itself.
  EXPECT_EQ(st->code, 0);
  for (int c : children) EXPECT_FALSE(alive(c));
}

TEST_F(StreamE2E, LocalMediaUsesAnEphemeralLoopbackPort) {
  // The public port is configured only to show that local media does not announce it.
  auto agent = startAgent({{"publicUDPPort", 40000}}, {"--local-media"});
  std::unique_ptr<MediaViewer> viewer;
  json resp = startStreaming(*agent, viewer);
  ASSERT_TRUE(viewer);
  EXPECT_NE(resp["udpPort"], 40000);
  EXPECT_GT(viewer->Receive(10, 10s), 0u);
  // ICE is refused in local-media mode.
  auto other = startAgent({}, {"--local-media"});
  json req = request();
  req["transport"] = "ice";
  ASSERT_FALSE(other->Send(req));
  auto line = other->ReadJSON(10s);
  ASSERT_TRUE(line.ok());
  EXPECT_EQ(*line, json({{"error", "local media does not accept ICE"}}));
}

// Diagnostics stay off, which nextClipboardLine relies on.
json clipboardRequest() {
  json req = request(640, 360, 15);
  req["clipboard"] = true;
  return req;
}

// The next clipboard line, skipping none: in a session without diagnostics nothing else is written.
std::optional<std::string> nextClipboardLine(AgentProcess& agent) {
  auto line = agent.ReadJSON(60s);
  // A timeout, another kind of line or an extra member all give nullopt, which compares unequal to
  // any expected text.
  if (!line.ok() || !line->contains("clipboard") || line->size() != 1) return std::nullopt;
  return (*line)["clipboard"].get<std::string>();
}

TEST_F(StreamE2E, ClipboardCrossesBothWaysWhenAskedFor) {
  auto agent = startAgent();
  ASSERT_TRUE(agent);
  std::unique_ptr<MediaViewer> viewer;
  json resp = startStreaming(*agent, viewer, clipboardRequest());
  ASSERT_TRUE(viewer);
  EXPECT_EQ(resp["clipboard"], true);
  Xclip x(xvfb_->display(), dir_);

  // Viewer to desktop, Unicode included; other clients see the targets and the Latin-1 form.
  const std::string unicode = "héllo wörld ✓ 😀 日本語\nline two";
  ASSERT_FALSE(agent->Send({{"type", "clipboard"}, {"text", unicode}}));
  EXPECT_TRUE(x.waitFor(unicode)) << agent->Stderr();
  auto targets = x.read("TARGETS");
  ASSERT_TRUE(targets);
  for (const char* t : {"TARGETS", "UTF8_STRING", "TEXT", "STRING"})
    EXPECT_NE(targets->find(t), std::string::npos) << t;
  // In Latin-1 é is E9 and ö is F6. Characters outside it become one question mark each, not one
  // per byte: ✓ and 😀 give one, 日本語 gives three.
  EXPECT_EQ(x.read("STRING"), "h\xe9llo w\xf6rld ? ? ???\nline two");

  // Desktop to viewer.
  const std::string copied = "from the desktop — ünïcödé 🎉 <&>";
  ASSERT_TRUE(x.own(copied));
  EXPECT_EQ(nextClipboardLine(*agent), copied);

  // The limits: from the viewer exactly 1 MiB crosses, one byte more is dropped; from the desktop, text whose
  // line fits a host's 64 KiB line crosses and longer text is not sent; the session goes on.
  const std::string most(size_t{1} << 20, 'a');
  // The overlong text goes first, so the arrival of the second also shows that the session
  // outlived the drop.
  ASSERT_FALSE(agent->Send({{"type", "clipboard"}, {"text", most + "b"}}));
  ASSERT_FALSE(agent->Send({{"type", "clipboard"}, {"text", most}}));
  EXPECT_TRUE(x.waitFor(most));
  // The empty message takes 16 bytes and the newline one, which leaves 65536 - 16 - 1 = 65519
  // bytes of text. The letter f needs no escape in JSON, so each character costs one byte.
  const std::string fits(65536 - std::string(R"({"clipboard":""})").size() - 1, 'f');
  ASSERT_TRUE(x.own(fits + "c"));
  // The next owner only once this one owns: two xclips started together may take the clipboard in any order.
  ASSERT_TRUE(x.waitFor(fits + "c"));
  ASSERT_TRUE(x.own(fits));
  // (Compared as a whole: a failure must not print 64 KiB.)
  EXPECT_TRUE(nextClipboardLine(*agent) == fits) << "the longer text was sent, or the longest was not";

  // What the agent itself serves does not come back as a line: the next line is the next desktop copy.
  ASSERT_FALSE(agent->Send({{"type", "clipboard"}, {"text", "viewer"}}));
  EXPECT_TRUE(x.waitFor("viewer"));
  ASSERT_TRUE(x.own("desktop again"));
  EXPECT_EQ(nextClipboardLine(*agent), "desktop again");

  // Invalid text ends the session.
  ASSERT_FALSE(agent->WriteLine(R"({"type":"clipboard","text":"a\u0000b"})"));
  auto line = agent->ReadJSON(10s);
  ASSERT_TRUE(line.ok());
  EXPECT_EQ(*line, json({{"error", "invalid clipboard message"}}));
}

TEST_F(StreamE2E, ClipboardNotAskedForCrossesNothing) {
  Xclip x(xvfb_->display(), dir_);
  // Copied before the agent starts, so there is something to send from the first moment on if the
  // agent looked at the clipboard unasked.
  ASSERT_TRUE(x.own("desktop secret"));
  ASSERT_TRUE(x.waitFor("desktop secret"));
  auto agent = startAgent();
  ASSERT_TRUE(agent);
  std::unique_ptr<MediaViewer> viewer;
  json resp = startStreaming(*agent, viewer, request(640, 360, 15));
  ASSERT_TRUE(viewer);
  EXPECT_FALSE(resp.contains("clipboard"));
  // The message is as unknown as ever, and the line after "streaming" is its error: no clipboard line.
  ASSERT_FALSE(agent->Send({{"type", "clipboard"}, {"text", "viewer"}}));
  auto line = agent->ReadJSON(10s);
  ASSERT_TRUE(line.ok());
  EXPECT_EQ(*line, json({{"error", "unsupported control message"}}));
  EXPECT_TRUE(agent->Wait(10s));
  // Still owning the selection means that nothing took the clipboard over, which equal text alone
  // would not prove.
  EXPECT_TRUE(x.stillOwns());
  EXPECT_EQ(x.read(), "desktop secret");
}

}  // namespace
}  // namespace tw::test
