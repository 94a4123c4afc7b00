// Sharing one application window: the real agent, its capture worker and FFmpeg against a private Xvfb
// with real X application windows, once without a window manager and once under openbox.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "agent/send_loop.h"
#include "desktop/window_common.h"
#include "desktop/x11/x_connection.h"
#include "support/agent_process.h"
#include "support/media_viewer.h"
#include "support/window_manager.h"
#include "support/x_client.h"
#include "support/xclip.h"
#include "support/xvfb.h"

// Last: Xlib defines macros (None, Bool, Success) that clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace tw::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Colours are packed as 0xRRGGBB, the same packing pixel() builds in the worker test, so the two
// compare directly.
constexpr uint32_t kRed = 0xFF0000, kGreen = 0x00FF00, kBlue = 0x0000FF, kWhite = 0xFFFFFF, kYellow = 0xFFFF00;

// Polls the state field of /proc/<pid>/stat. A process that has been reaped has no such file, so
// the read fails and it counts as gone.
bool alive(int pid) {
  // A zombie is gone for our purposes: it runs nothing and holds nothing but its exit status.
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return false;
  // The command name stands in parentheses and may itself hold spaces or parentheses, so the
  // search runs from the end. In "42 (a) b) S 1" the last ')' is followed by a space and then the
  // state letter S, which is why the state is at close + 2.
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Arguments come separated by NUL bytes. The string keeps them, so find() can search past the
// first argument; the result is empty for a process that is gone.
std::string cmdline(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The agent's children: its capture worker and FFmpeg.
std::set<int> childrenOf(int pid) {
  std::set<int> out;
  // With an error code, opening the directory of a process that has already exited yields an empty
  // range instead of an exception.
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream f(task.path() / "children");
    // The kernel lists children under the thread that created them, so every task directory has to
    // be read; looking at the main thread alone would miss children started from another one.
    int c;
    while (f >> c) out.insert(c);
  }
  return out;
}

// Returns the first child whose command line carries the worker flag, or 0 when there is none. Ask
// while the agent is still running: its children cannot be found through it afterwards.
int workerOf(int agentPid) {
  for (int c : childrenOf(agentPid)) {
    if (cmdline(c).find(desktop::kWorkerFlag) != std::string::npos) return c;
  }
  return 0;
}

// The worker and FFmpeg are children of the agent, not of the test, so they cannot be waited for
// and are polled through /proc instead. The state is checked before the deadline, so a process
// already gone gives true even with no time left.
bool waitGone(int pid, std::chrono::milliseconds within) {
  const auto deadline = base::Clock::now() + within;
  while (alive(pid)) {
    if (base::Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Names of the window's properties that start with the identity prefix.
std::vector<std::string> identityProperties(const std::string& display, unsigned long window) {
  // An empty result means that no property matches or that the display could not be opened.
  std::vector<std::string> out;
  auto conn = desktop::XConnection::Open(display);
  if (!conn.ok()) return out;
  Display* dpy = (*conn)->display();
  int n = 0;
  // Xlib returns null and a count of zero for a window without properties, so the loop is skipped
  // and there is nothing to free. The list and each name belong to the caller and are released
  // with XFree.
  Atom* atoms = XListProperties(dpy, window, &n);
  for (int i = 0; i < n; ++i) {
    char* name = XGetAtomName(dpy, atoms[i]);
    if (name && std::string_view(name).rfind(desktop::kIdentityPrefix, 0) == 0) out.emplace_back(name);
    if (name) XFree(name);
  }
  if (atoms) XFree(atoms);
  (void)(*conn)->Sync("");
  return out;
}

// The two halves get their own colours so that a decoded picture shows both which window it came
// from and whether it is cropped or shifted: a 400 pixel wide window changes colour at x = 200.
XClient::Spec appWindow(std::string title, int x, int y, int w, int h, uint32_t left, uint32_t right) {
  XClient::Spec s;
  s.title = std::move(title);
  s.x = x;
  s.y = y;
  s.width = w;
  s.height = h;
  s.setPid = true;
  s.takeFocus = false;
  s.left = left;
  s.right = right;
  return s;
}

// The parameter says whether a window manager runs: each test body runs once on a bare X server
// and once with the manager.
class WindowE2E : public ::testing::TestWithParam<bool> {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so the tests can use xvfb_ without
  // checking it. The manager needs the display, so the server has to be up first.
  void SetUp() override {
    auto x = Xvfb::Start(1280, 720);
    ASSERT_TRUE(x.ok()) << x.error().message();
    xvfb_ = std::move(*x);
    if (GetParam()) {
      auto wm = WindowManager::Start(xvfb_->display(), dir_.path());
      ASSERT_TRUE(wm.ok()) << wm.error().message();
      wm_ = std::move(*wm);
    }
  }

  // ASSERT macros cannot be used in a function that returns a value, so a failure is recorded with
  // EXPECT and null is returned. Callers have to check the pointer before using it.
  std::unique_ptr<XClient> openWindow(const XClient::Spec& layout) {
    auto c = XClient::Open(xvfb_->display(), layout);
    EXPECT_TRUE(c.ok()) << c.error().message();
    return c.ok() ? std::move(*c) : nullptr;
  }

  // Each agent gets a free UDP port and a bridge file path inside the temporary directory that
  // nothing here writes to. Extra environment entries come from the caller and DISPLAY is added
  // last. Returns null after recording a failure.
  std::unique_ptr<AgentProcess> startAgent(std::vector<std::string> env = {}) {
    json cfg = {{"udpPort", FreeUdpPort()}};
    std::string path = dir_.Write("config.json", cfg.dump());
    std::vector<std::string> args = {"--stdio", "--config", path, "--bridge-file", dir_.path() + "/no-bridge.json"};
    env.push_back("DISPLAY=" + xvfb_->display());
    auto a = AgentProcess::Start({args, env});
    EXPECT_TRUE(a.ok()) << a.error().message();
    return a.ok() ? std::move(*a) : nullptr;
  }

  // The default 640x480 box is 4:3, like the 400x300 and 320x240 windows of the tests, so those
  // scale by 1.6 and 2 and fill the picture without bars.
  static json windowRequest(int w = 640, int h = 480) {
    return {{"version", 1}, {"width", w}, {"height", h}, {"fps", 30}, {"kbps", 2000}, {"source", "window"}};
  }

  // Sends the request and returns the window list message.
  json listWindows(AgentProcess& agent, const json& req = windowRequest()) {
    // Send() yields an error value that is false on success, hence EXPECT_FALSE and ASSERT_FALSE
    // around each call.
    EXPECT_FALSE(agent.Send(req));
    auto list = agent.ReadJSON(10s);
    EXPECT_TRUE(list.ok()) << (list.ok() ? "" : list.error().message()) << agent.Stderr();
    return list.ok() ? *list : json();
  }

  // Returns the token of the first window with exactly this title, or an empty string if there is
  // none, so titles have to be distinct within a test that looks them up.
  static std::string tokenOf(const json& list, const std::string& title) {
    for (const auto& w : list.value("windows", json::array())) {
      if (w["title"] == title) return w["token"];
    }
    return "";
  }

  // Selects a window and runs the session until video flows; returns the session response.
  json selectAndStream(AgentProcess& agent, const json& selection, std::unique_ptr<MediaViewer>& viewer) {
    EXPECT_FALSE(agent.Send(selection));
    auto resp = agent.ReadJSON(15s);
    EXPECT_TRUE(resp.ok()) << (resp.ok() ? "" : resp.error().message()) << agent.Stderr();
    // A refusal is also a well-formed JSON line, so a successful read is not enough: only a line
    // with a "session" member is an answer that can be viewed. On every failure path the viewer
    // stays unset, which is why callers assert on it.
    if (!resp.ok() || !resp->contains("session")) {
      ADD_FAILURE() << "no session response: " << (resp.ok() ? resp->dump() : "");
      return resp.ok() ? *resp : json();
    }
    auto v = StartViewing(agent, *resp);
    EXPECT_TRUE(v.ok()) << v.error().message() << agent.Stderr();
    if (!v.ok()) return json();
    viewer = std::move(*v);
    return *resp;
  }

  // Receives for a while and decodes the newest picture.
  RgbFrame latestFrame(MediaViewer& viewer, std::chrono::milliseconds receiveFor = 1500ms) {
    // The target is 100000 beyond what has come so far, meant to be out of reach, so the time
    // limit ends the call. Waiting the full time lets pictures from before the latest change on
    // the screen be superseded.
    viewer.Receive(viewer.received() + 100000, receiveFor);
    auto frame = DecodedLastFrame(viewer, dir_.path());
    EXPECT_TRUE(frame.ok()) << frame.error().message();
    return frame.ok() ? *frame : RgbFrame{};
  }

  // Skips lines without an "error" member until the deadline. A failed read or a timeout gives a
  // null JSON value, which never equals the expected object, so callers can compare the result
  // directly.
  json expectError(AgentProcess& agent, std::chrono::milliseconds within = 10s) {
    for (auto deadline = base::Clock::now() + within; base::Clock::now() < deadline;) {
      // The clock moves on between the loop condition and this test; if the deadline passes in
      // between, the read gets 1 ms rather than a negative time.
      auto line =
          agent.ReadJSON(deadline - base::Clock::now() > 0ms
                             ? std::chrono::duration_cast<std::chrono::milliseconds>(deadline - base::Clock::now())
                             : 1ms);
      if (!line.ok()) break;
      if (line->contains("error")) return *line;
    }
    return json();
  }

  // Members are destroyed in reverse order: the window manager goes before the X server it is
  // connected to, and the directory goes last. Windows and agents are locals of the test bodies,
  // so they are gone before any of these.
  TempDir dir_;
  std::unique_ptr<Xvfb> xvfb_;
  std::unique_ptr<WindowManager> wm_;
};

TEST_P(WindowE2E, ListsSelectsAndStreamsOnlyTheWindowEvenWhenCovered) {
  auto pattern = openWindow(appWindow("Pattern \u2600 window", 100, 80, 400, 300, kRed, kGreen));
  // The escape \x01 ends before the t, which is no hex digit. The control character and the tab
  // become spaces and the outer spaces go, leaving "Ctrl title".
  auto other = openWindow(appWindow(" Ctrl\x01title\t  ", 700, 400, 200, 120, kBlue, kBlue));
  XClient::Spec untitled = appWindow("", 900, 60, 100, 100, kBlue, kBlue);
  // Resetting the optional leaves the window with no title at all, which is not the same as
  // setting an empty one.
  untitled.title.reset();
  auto noTitle = openWindow(untitled);
  ASSERT_TRUE(pattern && other && noTitle);

  auto agent = startAgent();
  ASSERT_TRUE(agent);
  json list = listWindows(*agent);
  EXPECT_EQ(list["windowResize"], true);
  EXPECT_EQ(list["encodingOptions"], 1);
  ASSERT_EQ(list["windows"].size(), 2u) << list.dump() << " (untitled windows are never offered)";
  for (const auto& w : list["windows"]) {
    EXPECT_EQ(w["token"].get<std::string>().size(), 32u);
    EXPECT_EQ(w["token"].get<std::string>().find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  const std::string token = tokenOf(list, "Pattern \u2600 window");
  ASSERT_FALSE(token.empty()) << list.dump();
  EXPECT_FALSE(tokenOf(list, "Ctrl title").empty())
      << "control characters become spaces, ends trimmed: " << list.dump();
  // The whole object is compared, so an additional field in a list entry fails the test as much as
  // a wrong value does.
  for (const auto& w : list["windows"]) {
    if (w["token"] != token) continue;
    EXPECT_EQ(w, json({{"token", token}, {"title", "Pattern \u2600 window"}, {"width", 400}, {"height", 300}}));
  }

  std::unique_ptr<MediaViewer> viewer;
  json resp = selectAndStream(*agent, {{"window", token}}, viewer);
  ASSERT_TRUE(viewer);
  EXPECT_EQ(resp["source"], "window");
  EXPECT_EQ(resp["sourceWidth"], 400);
  EXPECT_EQ(resp["sourceHeight"], 300);
  // The scale is the smaller of 640/400 and 480/300; both are 1.6, so the picture fills the box
  // exactly.
  EXPECT_EQ(resp["width"], 640) << "400x300 fitted into 640x480";
  EXPECT_EQ(resp["height"], 480);
  EXPECT_EQ(identityProperties(xvfb_->display(), pattern->window()).size(), 1u);
  // The pid is taken now because the check after the session's end can no longer find the worker
  // through the agent.
  const int worker = workerOf(agent->pid());
  ASSERT_NE(worker, 0) << "a capture worker runs beside FFmpeg";

  // Only the window: its two halves fill the picture, corner to corner.
  RgbFrame f = latestFrame(*viewer);
  ASSERT_EQ(f.width, 640);
  ASSERT_EQ(f.height, 480);
  // The colours meet at window x = 200, which is picture x = 320. The nearest samples, 300 and
  // 340, keep 20 pixels away, since scaling and video coding blend the colours at the edge; for
  // the same reason the comparison allows a tolerance.
  for (auto [x, y, want] : {std::tuple{10, 10, kRed},
                            {160, 240, kRed},
                            {300, 470, kRed},
                            {340, 10, kGreen},
                            {480, 240, kGreen},
                            {630, 470, kGreen}}) {
    EXPECT_TRUE(NearColor(f.At(x, y), want))
        << std::hex << "at " << std::dec << x << "," << y << ": " << std::hex << f.At(x, y) << " want " << want;
  }

  // Input inside the window arrives there, at the window's own pixels.
  auto origin = pattern->Origin();
  // The position is asked for instead of taken from the spec, because a window manager may put the
  // window elsewhere or add a frame around it.
  ASSERT_TRUE(origin.ok());
  ASSERT_FALSE(agent->Send({{"type", "pointer"}, {"x", 160}, {"y", 240}, {"buttons", 1}}));
  ASSERT_FALSE(agent->Send({{"type", "pointer"}, {"x", 160}, {"y", 240}, {"buttons", 0}}));
  ASSERT_TRUE(pattern->WaitForButtons(2)) << agent->Stderr();
  auto b = pattern->Buttons();
  // Picture point 160,240 divided by the scale of 1.6 is window pixel 100,150, and the recorded
  // events are in screen coordinates, so the origin is added. Press and release are counted
  // separately, hence the wait for two.
  EXPECT_EQ(b[0].x, origin->first + 100);
  EXPECT_EQ(b[0].y, origin->second + 150);

  // Another window over the right half (an override-redirect one, like a menu: it takes no focus).
  XClient::Spec coverSpec = appWindow("Cover", origin->first + 200, origin->second, 200, 300, kYellow, kWhite);
  coverSpec.overrideRedirect = true;
  auto cover = openWindow(coverSpec);
  ASSERT_TRUE(cover);
  f = latestFrame(*viewer);
  // Picture point 480,240 is window pixel 300,150, which lies 100 pixels into the cover. A capture
  // of the screen would show the cover's yellow or white there, so green proves that the window's
  // own content is read.
  EXPECT_TRUE(NearColor(f.At(480, 240), kGreen))
      << std::hex << f.At(480, 240) << ": the covered half still shows the window";
  EXPECT_TRUE(NearColor(f.At(160, 240), kRed)) << std::hex << f.At(160, 240);

  // The uncovered half still takes input; the covered one ends the session and injects nothing.
  ASSERT_FALSE(agent->Send({{"type", "pointer"}, {"x", 100}, {"y", 100}, {"buttons", 1}}));
  ASSERT_FALSE(agent->Send({{"type", "pointer"}, {"x", 100}, {"y", 100}, {"buttons", 0}}));
  // Waiting for all four events, two clicks of press and release, makes sure this click has
  // arrived before the next one ends the session.
  ASSERT_TRUE(pattern->WaitForButtons(4));
  ASSERT_FALSE(agent->Send({{"type", "pointer"}, {"x", 480}, {"y", 240}, {"buttons", 1}}));
  EXPECT_EQ(expectError(*agent), json({{"error", std::string(desktop::kErrCovered.text)}}));
  auto st = agent->Wait(10s);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->code, 1);
  EXPECT_TRUE(cover->Buttons().empty());
  // The count is still four, so the refused press did not reach the window underneath the cover
  // either.
  EXPECT_EQ(pattern->Buttons().size(), 4u);
  EXPECT_TRUE(waitGone(worker, 5s)) << "the capture worker outlived the session";
  EXPECT_TRUE(identityProperties(xvfb_->display(), pattern->window()).empty()) << "the identity is taken off";
}

TEST_P(WindowE2E, KeysAreRefusedOnceAnotherWindowHasTheFocus) {
  auto pattern = openWindow(appWindow("Editor", 100, 100, 320, 240, kRed, kRed));
  auto other = openWindow(appWindow("Other", 600, 300, 320, 240, kBlue, kBlue));
  ASSERT_TRUE(pattern && other);
  auto agent = startAgent();
  ASSERT_TRUE(agent);
  json list = listWindows(*agent);
  std::unique_ptr<MediaViewer> viewer;
  selectAndStream(*agent, {{"window", tokenOf(list, "Editor")}}, viewer);
  ASSERT_TRUE(viewer);
  // Focus arrives asynchronously, so it is polled for up to 100 times 20 ms, two seconds in all.
  for (int i = 0; i < 100 && !pattern->Focused(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(pattern->Focused()) << "selection brings the window to the front with the focus";

  ASSERT_FALSE(agent->Send({{"type", "text"}, {"text", "ok"}}));
  ASSERT_TRUE(pattern->WaitForText("ok")) << pattern->Text();
  // The focus has to move before the key is sent; the text just received shows that input worked
  // until then, so the refusal comes from the focus alone.
  ASSERT_TRUE(other->Focus());
  ASSERT_FALSE(agent->Send({{"type", "key"}, {"key", 0x61}, {"down", true}}));
  EXPECT_EQ(expectError(*agent), json({{"error", std::string(desktop::kErrFocus.text)}}));
  EXPECT_EQ(agent->Wait(10s)->code, 1);
  EXPECT_TRUE(other->Keys().empty()) << "nothing reached the window that had the focus";
}

TEST_P(WindowE2E, TextStopsWhenTheFocusMovesAway) {
  auto pattern = openWindow(appWindow("Editor", 100, 100, 320, 240, kRed, kRed));
  auto other = openWindow(appWindow("Other", 600, 300, 320, 240, kBlue, kBlue));
  ASSERT_TRUE(pattern && other);
  auto agent = startAgent();
  ASSERT_TRUE(agent);
  json list = listWindows(*agent);
  std::unique_ptr<MediaViewer> viewer;
  selectAndStream(*agent, {{"window", tokenOf(list, "Editor")}}, viewer);
  ASSERT_TRUE(viewer);
  const std::string text(4000, 'x');
  ASSERT_FALSE(agent->Send({{"type", "text"}, {"text", text}}));
  // Waiting for the first 100 keys makes sure that typing is under way when the focus moves.
  // Otherwise the text could be refused as a whole and the check during typing would not be
  // exercised.
  ASSERT_TRUE(pattern->WaitForKeys(100, 10s));
  ASSERT_TRUE(other->Focus());
  EXPECT_EQ(expectError(*agent), json({{"error", std::string(desktop::kErrFocus.text)}}));
  EXPECT_EQ(agent->Wait(10s)->code, 1);
  EXPECT_LT(pattern->Text().size(), text.size()) << "typing stopped";
  // Checking and typing are two requests: at most the character between them can follow the focus.
  EXPECT_LE(other->Keys().size(), 2u) << other->Text();
}

TEST_P(WindowE2E, DestroyedOrReplacedWindowEndsTheSessionPromptly) {
  // Replaced between listing and selection: the old window is gone, a new one has its title.
  {
    auto first = openWindow(appWindow("Viewer", 100, 100, 320, 240, kRed, kRed));
    ASSERT_TRUE(first);
    auto agent = startAgent();
    json list = listWindows(*agent);
    const std::string token = tokenOf(list, "Viewer");
    ASSERT_FALSE(token.empty());
    // The old window goes before its twin appears, so at selection the title matches only the new
    // one. The error shows that a token stands for the window that was listed and not for its
    // title.
    first->Destroy();
    auto second = openWindow(appWindow("Viewer", 100, 100, 320, 240, kRed, kRed));
    ASSERT_FALSE(agent->Send({{"window", token}}));
    EXPECT_EQ(expectError(*agent), json({{"error", std::string(desktop::kErrWindowGone.text)}}));
    EXPECT_EQ(agent->Wait(10s)->code, 1);
  }
  // Destroyed while streaming: the worker stops, FFmpeg sees the end of its input, the session ends.
  // Destroyed, replaced or resized while streaming: the worker stops before it writes a frame that is not
  // the selected window at its size, FFmpeg sees the end of its input, and the session ends.
  for (std::string change : {"destroyed", "replaced", "resized"}) {
    auto win = openWindow(appWindow("Player", 200, 100, 320, 240, kGreen, kGreen));
    ASSERT_TRUE(win);
    auto agent = startAgent();
    json list = listWindows(*agent);
    std::unique_ptr<MediaViewer> viewer;
    selectAndStream(*agent, {{"window", tokenOf(list, "Player")}}, viewer);
    ASSERT_TRUE(viewer);
    // A running stream is needed first, so that the change is met by the worker while it captures
    // and not by the selection.
    ASSERT_GE(viewer->Receive(20, 10s), 20u);
    const int worker = workerOf(agent->pid());
    ASSERT_NE(worker, 0);
    // Taken before the change, so the three second limit below includes the time to make it.
    const auto changed = base::Clock::now();
    std::unique_ptr<XClient> replacement;
    if (change == "resized") {
      auto conn = desktop::XConnection::Open(xvfb_->display());
      ASSERT_TRUE(conn.ok());
      XResizeWindow((*conn)->display(), win->window(), 360, 240);
      // Xlib only queues the resize; the sync sends it and waits for the server, so the window
      // really has its new size before the test goes on.
      ASSERT_FALSE((*conn)->Sync("resize"));
    } else {
      win->Destroy();
      // The replacement has the same title, place, size and colours, so neither the pictures nor
      // the geometry can tell the two windows apart.
      if (change == "replaced") replacement = openWindow(appWindow("Player", 200, 100, 320, 240, kGreen, kGreen));
    }
    // The session reports the encoder's end here and not the window's, because the change reaches
    // it only through the worker stopping and FFmpeg running out of input.
    EXPECT_EQ(expectError(*agent), json({{"error", std::string(agent::kErrEncoderStopped.text)}})) << change;
    EXPECT_LT(base::Clock::now() - changed, 3s) << change << " noticed promptly";
    EXPECT_EQ(agent->Wait(10s)->code, 1);
    EXPECT_TRUE(waitGone(worker, 5s));
    // The 320x240 window doubles to 640x480. Decoding everything received shows that stopping in
    // the middle left no broken stream and no change of size.
    auto size = DecodedSize(*viewer, dir_.path());
    ASSERT_TRUE(size.ok()) << size.error().message();
    EXPECT_EQ(*size, "640x480") << "the stream decodes to its end";
  }
}

TEST_P(WindowE2E, ResizesToTheViewerSizeAndTheWorkerDiesWithTheAgent) {
  // 300x200 is 3:2 and could not fill a 4:3 picture by scaling alone, so a source size of 640x480
  // shows that the window itself was resized.
  auto win = openWindow(appWindow("Sized", 50, 50, 300, 200, kRed, kBlue));
  ASSERT_TRUE(win);
  // The variable is set for this agent alone, because only this test reads the stage lines from
  // standard error.
  auto agent = startAgent({"TIDEWELL_WINDOW_TRACE=1"});
  json req = windowRequest(640, 480);
  req["resizeWindow"] = true;
  json list = listWindows(*agent, req);
  std::unique_ptr<MediaViewer> viewer;
  json resp = selectAndStream(*agent, {{"window", tokenOf(list, "Sized")}}, viewer);
  ASSERT_TRUE(viewer);
  EXPECT_EQ(resp["sourceWidth"], 640);
  EXPECT_EQ(resp["sourceHeight"], 480);
  auto size = win->Size();
  ASSERT_TRUE(size.ok());
  EXPECT_EQ(*size, (std::pair<int, int>{640, 480}));
  RgbFrame f = latestFrame(*viewer);
  EXPECT_TRUE(NearColor(f.At(100, 240), kRed)) << std::hex << f.At(100, 240);
  EXPECT_TRUE(NearColor(f.At(540, 240), kBlue)) << std::hex << f.At(540, 240);

  const int worker = workerOf(agent->pid());
  ASSERT_NE(worker, 0);
  // The selection's stages, in order, on standard error.
  std::vector<std::string> stages;
  std::istringstream err(agent->Stderr());
  for (std::string line; std::getline(err, line);) {
    const std::string prefix = "Tidewell window stage: ";
    if (line.rfind(prefix, 0) != 0) continue;
    std::string stage = line.substr(prefix.size());
    // The style values differ from window to window and with the manager, so a line of the right
    // form is reduced to one fixed word before comparing.
    if (std::regex_match(stage, std::regex("window-style=[0-9a-f]+ extended-style=[0-9a-f]+"))) stage = "style";
    stages.push_back(stage);
  }
  // The lists are compared whole, so a missing, repeated or reordered stage fails.
  EXPECT_EQ(stages, (std::vector<std::string>{"select-start", "identity-start", "watch-ready", "style", "resize-start",
                                              "resize-finished", "focus-finished"}))
      << agent->Stderr();

  // The children are noted before the kill, since a dead agent no longer leads to them. SIGKILL
  // cannot be caught, so the agent gets no chance to stop them itself, and each has to end without
  // its help.
  auto children = childrenOf(agent->pid());
  agent->Signal(SIGKILL);
  ASSERT_TRUE(agent->Wait(5s).has_value());
  EXPECT_TRUE(waitGone(worker, 5s)) << "the capture worker outlived a killed agent";
  for (int c : children) EXPECT_TRUE(waitGone(c, 5s)) << cmdline(c);
}

TEST_P(WindowE2E, StalledWorkerIsStoppedAfterEightSecondsWithoutFrames) {
  if (GetParam()) GTEST_SKIP() << "the watchdog does not depend on the window manager";
  auto win = openWindow(appWindow("Stalled", 100, 100, 320, 240, kRed, kRed));
  ASSERT_TRUE(win);
  auto agent = startAgent();
  json list = listWindows(*agent);
  std::unique_ptr<MediaViewer> viewer;
  selectAndStream(*agent, {{"window", tokenOf(list, "Stalled")}}, viewer);
  ASSERT_TRUE(viewer);
  // Frames have to flow first, so that the time measured below is that of a stall and not of a
  // slow start.
  ASSERT_GE(viewer->Receive(20, 10s), 20u);
  const int worker = workerOf(agent->pid());
  // Zero must not reach kill() below: it would stop the test's own process group.
  ASSERT_NE(worker, 0);
  // A worker that renders nothing any more (as if the application blocked it) delivers no data.
  ASSERT_EQ(::kill(worker, SIGSTOP), 0);
  const auto stalled = base::Clock::now();
  json err = expectError(*agent, 15s);
  const auto took = base::Clock::now() - stalled;
  EXPECT_EQ(err.value("error", ""), std::string(agent::kErrEncoderStopped.text));
  // The eight seconds count from the last data, which may have come shortly before the stop, so
  // the lower bound leaves half a second. The upper bound is eight seconds plus one for the check
  // interval and one to spare.
  EXPECT_GE(took, 7500ms);
  EXPECT_LT(took, 10s) << "the watchdog looks once a second";
  EXPECT_EQ(agent->Wait(10s)->code, 1);
  // A process stopped by SIGSTOP does not act on SIGTERM until it is continued; only SIGKILL ends
  // it in that state.
  EXPECT_TRUE(waitGone(worker, 5s)) << "a stopped worker is killed all the same";
}

// Only the shared application's copies cross: owners on other X connections (xclip, another application's
// window) are never read, even what one holds when the session starts; the viewer's text is still set.
TEST_P(WindowE2E, ClipboardCrossesOnlyFromTheSharedWindowsApplication) {
  auto editor = openWindow(appWindow("Editor", 100, 100, 320, 240, kRed, kRed));
  auto other = openWindow(appWindow("Other", 600, 300, 320, 240, kBlue, kBlue));
  ASSERT_TRUE(editor && other);
  Xclip x(xvfb_->display(), dir_);
  // The text is in place and readable before the agent starts, so a session that sent the
  // clipboard's initial content would give itself away in the first line read below.
  ASSERT_TRUE(x.own("held by xclip at the start"));
  ASSERT_TRUE(x.waitFor("held by xclip at the start"));

  auto agent = startAgent();
  ASSERT_TRUE(agent);
  json req = windowRequest();
  req["clipboard"] = true;
  json list = listWindows(*agent, req);
  std::unique_ptr<MediaViewer> viewer;
  json resp = selectAndStream(*agent, {{"window", tokenOf(list, "Editor")}}, viewer);
  ASSERT_TRUE(viewer);
  EXPECT_EQ(resp["clipboard"], true);

  // Each owner in turn, each seen by a reader before the next: none of them is the shared application.
  ASSERT_TRUE(x.own("copied by xclip"));
  ASSERT_TRUE(x.waitFor("copied by xclip"));
  ASSERT_TRUE(other->Copy("copied in the other application"));
  ASSERT_TRUE(x.waitFor("copied in the other application"));
  ASSERT_TRUE(editor->Copy("copied in the editor ✓"));
  // Lines arrive in order, so reading just one is enough: had any of the earlier copies crossed,
  // it would come out here in place of the editor's.
  auto line = agent->ReadJSON(60s);
  ASSERT_TRUE(line.ok()) << agent->Stderr();
  EXPECT_EQ(*line, json({{"clipboard", "copied in the editor ✓"}})) << "the first line is the shared application's";

  // The viewer's text is set for every application; the shared one's next copy crosses again.
  ASSERT_FALSE(agent->Send({{"type", "clipboard"}, {"text", "from the viewer"}}));
  ASSERT_TRUE(x.waitFor("from the viewer"));
  // Setting the viewer's text takes the clipboard away from the editor, so its next copy is a real
  // change of owner.
  EXPECT_FALSE(editor->OwnsClipboard());
  ASSERT_TRUE(other->Copy("other again"));
  ASSERT_TRUE(x.waitFor("other again"));
  ASSERT_TRUE(editor->Copy("editor again"));
  line = agent->ReadJSON(60s);
  ASSERT_TRUE(line.ok()) << agent->Stderr();
  // That this is the next line also shows that neither the viewer's own text nor the other
  // application's copy was sent back.
  EXPECT_EQ(*line, json({{"clipboard", "editor again"}}));
}

// The generator gives the two runs readable names; without it they would be told apart only by
// index.
INSTANTIATE_TEST_SUITE_P(WindowManager, WindowE2E, ::testing::Values(false, true), [](const auto& info) {
  return info.param ? std::string("Openbox") : std::string("NoManager");
});

// The worker run by hand: its argument checks, and the frames it writes for a window carrying an identity.
class WorkerE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto x = Xvfb::Start(640, 480);
    ASSERT_TRUE(x.ok()) << x.error().message();
    xvfb_ = std::move(*x);
  }
  std::unique_ptr<AgentProcess> runWorker(std::vector<std::string> args) {
    // The flag goes in front of the worker's own arguments. The program is started through the
    // same helper as the agent, which also provides its exit status and standard error.
    args.insert(args.begin(), desktop::kWorkerFlag);
    auto a = AgentProcess::Start({args, {"DISPLAY=" + xvfb_->display()}});
    EXPECT_TRUE(a.ok()) << a.error().message();
    return a.ok() ? std::move(*a) : nullptr;
  }
  std::unique_ptr<Xvfb> xvfb_;
};

TEST_F(WorkerE2E, RefusesBadArgumentsWithStatusTwo) {
  // The order is window, process id, width, height, frames per second, property name and identity
  // value, as the next test passes them.
  const std::vector<std::string> good = {"0x400001", "100", "8192", "512", "30", "Tidewell.Window.x", "0x1"};
  // The first two cases have six and eight arguments instead of seven. Each of the others has the
  // right count and one value out of range or malformed, such as a width of 8193, 31 frames per
  // second, a name of 201 characters or a window number with trailing letters.
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{good.begin(), good.end() - 1}, "invalid window worker arguments"},
      {[&] {
         auto a = good;
         a.push_back("extra");
         return a;
       }(),
       "invalid window worker arguments"},
      {{"0x400001", "100", "8193", "2", "30", "n", "0x1"}, "invalid window worker geometry"},
      {{"0x400001", "100", "640", "480", "31", "n", "0x1"}, "invalid window worker geometry"},
      {{"0x400001", "100", "640", "480", "30", std::string(201, 'n'), "0x1"}, "invalid window worker geometry"},
      {{"0x400001", "100", "640", "480", "30", "n", "0"}, "invalid window worker geometry"},
      {{"0x400001", "0", "640", "480", "30", "n", "0x1"}, "invalid window worker geometry"},
      {{"0x40zz", "100", "640", "480", "30", "n", "0x1"}, "invalid window worker geometry"},
  };
  for (const auto& c : cases) {
    auto w = runWorker(c.args);
    ASSERT_TRUE(w);
    auto st = w->Wait(10s);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->code, 2) << c.want;
    EXPECT_EQ(w->Stderr(), c.want + "\n");
  }
  // 8192 x 512 is in range: the worker goes on to look for the window (which does not exist) and fails
  // with status 1.
  auto w = runWorker(good);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->Wait(10s)->code, 1) << w->Stderr();
}

TEST_F(WorkerE2E, WritesBgr0FramesOnlyForTheWindowWithItsIdentity) {
  auto win = XClient::Open(xvfb_->display(), appWindow("Frames", 10, 20, 64, 48, kRed, kBlue));
  ASSERT_TRUE(win.ok()) << win.error().message();
  const unsigned long id = (*win)->window();
  char handle[32];
  std::snprintf(handle, sizeof handle, "0x%lx", id);
  const std::string pid = std::to_string(getpid());
  const std::string name = std::string(desktop::kIdentityPrefix) + "0123456789abcdef0123456789abcdef";

  // Without the identity property the worker refuses.
  auto w = runWorker({handle, pid, "64", "48", "30", name, "0x1234567890abcdef"});
  ASSERT_TRUE(w);
  EXPECT_EQ(w->Wait(10s)->code, 1);
  EXPECT_EQ(w->Stderr(), "selected window identity expired\n");
  // Nor for a size other than the window's.
  w = runWorker({handle, pid, "64", "50", "30", name, "0x1234567890abcdef"});
  EXPECT_EQ(w->Wait(10s)->code, 1);
  // The property is still missing here, yet the message is about geometry, so the size is checked
  // before the identity.
  EXPECT_EQ(w->Stderr(), "window identity or geometry changed\n");

  {
    auto conn = desktop::XConnection::Open(xvfb_->display());
    ASSERT_TRUE(conn.ok());
    Display* dpy = (*conn)->display();
    // For format 32, Xlib takes an array of long even where long has 64 bits, so a uint32_t array
    // would be misread. The low half comes first: 0x12345678 shifted left by 32 bits, or
    // 0x90abcdef, gives the 0x1234567890abcdef passed to the worker.
    long v[2] = {0x90abcdefL, 0x12345678L};
    XChangeProperty(dpy, id, XInternAtom(dpy, name.c_str(), False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(v), 2);
    // The worker reads over its own connection, so the property has to be on the server before it
    // starts.
    ASSERT_FALSE((*conn)->Sync("identity"));
  }
  base::ProcessSpec ps;
  ps.path = std::string(TW_BIN_DIR) + "/tidewell-stream-server";
  ps.args = {desktop::kWorkerFlag, handle, pid, "64", "48", "10", name, "0x1234567890abcdef"};
  ps.out = base::ProcessSpec::Stdio::kPipe;
  ps.env = std::vector<std::string>{"DISPLAY=" + xvfb_->display()};
  ps.kill_with_parent = true;
  auto proc = base::Process::Spawn(ps);
  ASSERT_TRUE(proc.ok()) << proc.error().message();
  base::UniqueFd out = (*proc)->TakeStdout();
  // One frame is 64 x 48 pixels of 4 bytes, 12288 bytes; there is no header or padding between
  // frames.
  constexpr size_t kFrame = 64 * 48 * 4;
  std::string frames;
  const auto started = base::Clock::now();
  // A read may end in the middle of a frame, so bytes are counted, not frames. The loop ends after
  // 36864 bytes, after five seconds or when the worker closes its output; poll() returns at least
  // once a second so that the time is checked.
  while (frames.size() < 3 * kFrame && base::Clock::now() - started < 5s) {
    pollfd p{out.get(), POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    char buf[65536];
    ssize_t n = ::read(out.get(), buf, sizeof buf);
    if (n <= 0) break;
    frames.append(buf, static_cast<size_t>(n));
  }
  const auto took = base::Clock::now() - started;
  ASSERT_GE(frames.size(), 3 * kFrame);
  EXPECT_GE(took, 200ms) << "three frames at 10 per second take at least two periods";
  // Pixel 32,0 of frame 1 starts at 12288 + 32 * 4 = 12416. Each byte goes through unsigned char
  // first, since a negative char such as 0xFF would otherwise spread ones over the whole word. The
  // fourth byte is ignored.
  auto pixel = [&](size_t frame, int x, int y) {
    const size_t i = frame * kFrame + (static_cast<size_t>(y) * 64 + static_cast<size_t>(x)) * 4;
    auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(frames[i + k])); };
    return b(2) << 16 | b(1) << 8 | b(0);  // stored blue, green, red
  };
  // Raw frames have not been through the encoder, so colours must match exactly, even in the
  // neighbouring columns 31 and 32 where the halves meet.
  for (size_t fr = 0; fr < 3; ++fr) {
    EXPECT_EQ(pixel(fr, 0, 0), kRed) << fr;
    EXPECT_EQ(pixel(fr, 31, 47), kRed) << fr;
    EXPECT_EQ(pixel(fr, 32, 0), kBlue) << fr;
    EXPECT_EQ(pixel(fr, 63, 47), kBlue) << fr;
  }
  // Closing the stream ends the worker with a write error.
  out.Reset();
  const auto closed = base::Clock::now();
  // At ten frames per second the next write comes within about 100 ms and finds no reader. Exit
  // code 1 shows that the worker handles the failed write itself.
  base::ExitStatus st = (*proc)->Wait();
  EXPECT_EQ(st.code, 1) << st.Text();
  EXPECT_LT(base::Clock::now() - closed, 2s);
}

}  // namespace
}  // namespace tw::test
