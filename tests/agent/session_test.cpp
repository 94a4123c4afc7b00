// Whole sessions over pipes with a recording desktop whose capture is FFmpeg's test source, so the window
// branch and cancellation run for real without an X server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "agent/session.h"
#include "base/line_reader.h"
#include "support/agent_process.h"
#include "support/fake_desktop.h"
#include "support/media_viewer.h"

namespace tw::agent {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class SessionHarness {
 public:
  explicit SessionHarness(std::shared_ptr<test::FakeDesktop> desk, Config cfg = {}) : desk_(std::move(desk)) {
    int in[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    inRead_.Reset(in[0]);
    inWrite_.Reset(in[1]);
    outRead_.Reset(out[0]);
    outWrite_.Reset(out[1]);
    inStream_ = std::make_unique<base::FdStream>(inRead_.get());
    outStream_ = std::make_unique<base::FdStream>(outWrite_.get());
    output_ = std::make_unique<Output>(*outStream_);
    readStream_ = std::make_unique<base::FdStream>(outRead_.get());
    lines_ = std::make_unique<base::LineReader>(*readStream_);
    cfg.udpPort = test::FreeUdpPort();
    cfg.localMedia = true;
    cfg_ = cfg;
    thread_ = std::thread([this] {
      DesktopFactory open = [this](const desktop::Options&) -> base::Result<std::unique_ptr<desktop::Desktop>> {
        return std::unique_ptr<desktop::Desktop>(new Borrowed(desk_));
      };
      result_ = serveWith(parent_, cfg_, *inStream_, *output_, open);
      outWrite_.Reset();  // the reader sees the end of output once serve returned
      done_.Fire();
    });
  }
  ~SessionHarness() {
    parent_->Cancel();
    inWrite_.Reset();
    thread_.join();
  }

  void send(const json& j) { write(j.dump() + "\n"); }
  void write(const std::string& s) { ASSERT_FALSE(base::FdStream(inWrite_.get()).Write(s)); }
  void closeInput() { inWrite_.Reset(); }
  std::string rawLine() {
    auto l = lines_->ReadLine();
    return l.ok() ? *l : "<read error: " + l.error().message() + ">";
  }
  json line() {
    auto l = rawLine();
    auto j = json::parse(l, nullptr, false);
    return j.is_discarded() ? json{{"<not json>", l}} : j;
  }
  base::Error finish(std::chrono::seconds limit = 10s) {
    EXPECT_TRUE(done_.WaitFor(limit)) << "serve did not return";
    return result_;
  }
  base::Ctx& parent() { return parent_; }
  bool finished() const { return done_.Fired(); }

 private:
  // The session closes and destroys its desktop; the test keeps the recording.
  struct Borrowed : desktop::Desktop {
    std::shared_ptr<test::FakeDesktop> d;
    explicit Borrowed(std::shared_ptr<test::FakeDesktop> p) : d(std::move(p)) {}
    Dimensions Size() const override { return d->Size(); }
    std::vector<std::string> Capture(int fps) override { return d->Capture(fps); }
    base::Error Pointer(int x, int y, int b) override { return d->Pointer(x, y, b); }
    base::Error Key(uint32_t k, bool down) override { return d->Key(k, down); }
    base::Error Text(const base::Context& c, std::string_view t, const std::function<void()>& p) override {
      return d->Text(c, t, p);
    }
    void Close() override { d->Close(); }
    desktop::WindowDesktop* Windows() override { return d->Windows(); }
    std::vector<desktop::MonitorInfo> Monitors() override { return d->Monitors(); }
    base::Error SelectMonitor(const std::string& name) override { return d->SelectMonitor(name); }
  };

  std::shared_ptr<test::FakeDesktop> desk_;
  Config cfg_;
  base::Ctx parent_ = base::Context::Background();
  base::UniqueFd inRead_, inWrite_, outRead_, outWrite_;
  std::unique_ptr<base::FdStream> inStream_, outStream_, readStream_;
  std::unique_ptr<Output> output_;
  std::unique_ptr<base::LineReader> lines_;
  base::Error result_;
  base::Signal done_;
  std::thread thread_;
};

json windowRequest(int w = 640, int h = 480) {
  return {{"version", 1}, {"width", w}, {"height", h}, {"fps", 10}, {"kbps", 500}, {"source", "window"}};
}

std::shared_ptr<test::FakeDesktop> windowsDesktop(int w, int h) {
  auto d = std::make_shared<test::FakeDesktop>(1920, 1080);
  d->OfferWindows({{"w1", "Editor\x01 - notes", w, h}, {"w2", "   ", 300, 200}});
  return d;
}

TEST(Session, WindowSelectionFitsAndStreams) {
  auto desk = windowsDesktop(1000, 500);
  SessionHarness s(desk);
  s.send(windowRequest());
  EXPECT_EQ(s.rawLine(),
            R"({"encodingOptions":1,"windowResize":true,"windows":[{"token":"w1","title":"Editor  - notes",)"
            R"("width":1000,"height":500},{"token":"w2","title":"Untitled window","width":300,"height":200}]})")
      << "entries keep token, title, width, height order";
  s.send({{"window", "w1"}});
  json resp = s.line();
  EXPECT_EQ(resp["width"], 640);
  EXPECT_EQ(resp["height"], 320);
  EXPECT_EQ(resp["sourceWidth"], 1000);
  EXPECT_EQ(resp["sourceHeight"], 500);
  EXPECT_EQ(resp["source"], "window");
  EXPECT_EQ(resp["fps"], 10) << "the first line's values stay";
  EXPECT_EQ(desk->Selected(), "w1");

  auto viewer = test::MediaViewer::FromResponse(resp);
  ASSERT_TRUE(viewer.ok()) << viewer.error().message();
  ASSERT_FALSE((*viewer)->SendHello());
  EXPECT_EQ(s.line(), json({{"streaming", true}}));
  ASSERT_GE((*viewer)->Receive(40, 15s), 40u);
  EXPECT_TRUE((*viewer)->sequenceGapless());
  test::TempDir dir;
  auto size = test::DecodedSize(**viewer, dir.path());
  ASSERT_TRUE(size.ok()) << size.error().message();
  EXPECT_EQ(*size, "640x320");

  // Pointer coordinates are in the fitted picture, applied in window pixels.
  s.send({{"type", "pointer"}, {"x", 639}, {"y", 319}, {"buttons", 0}});
  s.send({{"type", "close"}});
  EXPECT_FALSE(s.finish());
  auto calls = desk->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(std::tie(calls[0].x, calls[0].y), std::make_tuple(639 * 1000 / 640, 319 * 500 / 320));
  EXPECT_EQ(desk->Closed(), 1);
}

TEST(Session, WindowFitTable) {
  struct Case {
    int w, h, wantW, wantH;
  } cases[] = {{1000, 500, 640, 320}, {500, 1000, 240, 480}, {3, 1000, 2, 480}, {641, 480, 640, 478}};
  for (auto c : cases) {
    SessionHarness s(windowsDesktop(c.w, c.h));
    s.send(windowRequest());
    s.line();
    s.send({{"window", "w1"}});
    json resp = s.line();
    EXPECT_EQ(resp["width"], c.wantW) << c.w << "x" << c.h;
    EXPECT_EQ(resp["height"], c.wantH) << c.w << "x" << c.h;
    s.closeInput();
    EXPECT_FALSE(s.finish()) << "end of input after the response is a clean end";
  }
}

TEST(Session, WindowSelectionFailures) {
  struct Case {
    json second;
    std::string want;
  } cases[] = {
      {{{"source", "desktop"}}, "a selected window is required; desktop fallback is forbidden"},
      {{{"window", ""}}, "a selected window is required; desktop fallback is forbidden"},
      {{{"window", "w1"}, {"version", 3}}, "unsupported Stream version"},
      {{{"window", "gone"}}, "window is gone"},
  };
  for (const auto& c : cases) {
    SessionHarness s(windowsDesktop(800, 600));
    s.send(windowRequest());
    s.line();
    s.send(c.second);
    EXPECT_EQ(s.finish().message(), c.want) << c.second.dump();
  }
  // The desktop without a window interface.
  SessionHarness s(std::make_shared<test::FakeDesktop>(1280, 720));
  s.send(windowRequest());
  EXPECT_EQ(s.finish().message(), "single-window capture is not available on this platform in this agent build");
}

// Two side-by-side monitors of a 2560 x 720 screen.
std::shared_ptr<test::FakeDesktop> twoMonitors() {
  auto d = std::make_shared<test::FakeDesktop>(2560, 720);
  d->OfferMonitors({{"LEFT", 0, 0, 1280, 720, true}, {"RIGHT", 1280, 0, 1280, 720, false}});
  d->OfferWindows({{"w1", "Editor", 800, 600}});
  return d;
}

TEST(Session, MonitorMembersTable) {
  const json desktop = {{"version", 1}, {"width", 640}, {"height", 360}, {"fps", 10}, {"kbps", 500}};
  const std::string list = R"([{"height":720,"name":"LEFT","primary":true,"width":1280,"x":0,"y":0},)"
                           R"({"height":720,"name":"RIGHT","primary":false,"width":1280,"x":1280,"y":0}])";
  struct Case {
    const char* what;
    json extra;
    std::string wantError;   // empty: a session response follows
    std::string wantList;    // the "monitors" member as written; empty: absent
    int wantSourceWidth;     // of the session response
    std::string wantChosen;  // the monitor the desktop was narrowed to
  } cases[] = {
      {"not asked", json::object(), "", "", 2560, ""},
      {"listed", {{"monitors", true}}, "", list, 2560, ""},
      {"listing declined", {{"monitors", false}}, "", "", 2560, ""},
      {"chosen", {{"monitor", "RIGHT"}}, "", "", 1280, "RIGHT"},
      {"listed and chosen", {{"monitors", true}, {"monitor", "LEFT"}}, "", list, 1280, "LEFT"},
      {"empty name is the screen", {{"monitor", ""}}, "", "", 2560, ""},
      {"null name is the screen", {{"monitor", nullptr}}, "", "", 2560, ""},
      {"unknown name", {{"monitor", "CENTER"}}, "unknown monitor", "", 0, ""},
      {"names are case-sensitive", {{"monitor", "right"}}, "unknown monitor", "", 0, ""},
      {"request checks come first", {{"monitor", "CENTER"}, {"version", 2}}, "unsupported Stream version", "", 0, ""},
  };
  for (const auto& c : cases) {
    auto desk = twoMonitors();
    SessionHarness s(desk);
    json req = desktop;
    req.update(c.extra);
    s.send(req);
    if (!c.wantError.empty()) {
      EXPECT_EQ(s.finish().message(), c.wantError) << c.what;
      continue;
    }
    const std::string raw = s.rawLine();
    json resp = json::parse(raw, nullptr, false);
    ASSERT_TRUE(resp.is_object()) << c.what << ": " << raw;
    EXPECT_EQ(resp["sourceWidth"], c.wantSourceWidth) << c.what;
    EXPECT_EQ(resp["width"], 640) << c.what << ": the picture keeps the requested size";
    if (c.wantList.empty()) {
      EXPECT_FALSE(resp.contains("monitors")) << c.what;
    } else {
      EXPECT_NE(raw.find("\"monitors\":" + c.wantList + ","), std::string::npos) << c.what << ": " << raw;
    }
    EXPECT_EQ(desk->SelectedMonitor(), c.wantChosen) << c.what;
    s.closeInput();
    EXPECT_FALSE(s.finish()) << c.what;
  }
}

TEST(Session, MonitorMembersOfTheWrongTypeFailTheDecode) {
  for (const char* line : {R"({"version":1,"width":640,"height":360,"fps":10,"kbps":500,"monitors":"yes"})",
                           R"({"version":1,"width":640,"height":360,"fps":10,"kbps":500,"monitor":1})"}) {
    SessionHarness s(twoMonitors());
    s.write(std::string(line) + "\n");
    base::Error err = s.finish();
    EXPECT_TRUE(err) << line;
    EXPECT_NE(err.message(), "unknown monitor") << line << ": the decoder's own text";
  }
}

TEST(Session, WindowSessionsIgnoreTheMonitorMembers) {
  auto desk = twoMonitors();
  SessionHarness s(desk);
  json req = windowRequest();
  req["monitors"] = true;
  req["monitor"] = "CENTER";
  s.send(req);
  json list = s.line();
  EXPECT_TRUE(list.contains("windows")) << list.dump();
  EXPECT_FALSE(list.contains("monitors"));
  s.send({{"window", "w1"}});
  json resp = s.line();
  EXPECT_EQ(resp["sourceWidth"], 800) << resp.dump();
  EXPECT_FALSE(resp.contains("monitors"));
  EXPECT_EQ(desk->SelectedMonitor(), "");
  s.closeInput();
  EXPECT_FALSE(s.finish());
}

TEST(Session, CancellingTheCallerEndsEveryWaitWithoutError) {
  // While waiting for the request, for the window selection, and for the HELLO.
  for (int phase = 0; phase < 3; ++phase) {
    SessionHarness s(windowsDesktop(800, 600));
    if (phase >= 1) {
      s.send(phase == 1 ? windowRequest()
                        : json{{"version", 1}, {"width", 640}, {"height", 480}, {"fps", 10}, {"kbps", 500}});
      s.line();
    }
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(s.finished());
    s.parent()->Cancel();
    EXPECT_FALSE(s.finish(5s)) << "phase " << phase;
  }
}

TEST(Session, EndOfInputBeforeTheSelectionIsEOF) {
  SessionHarness s(windowsDesktop(800, 600));
  s.send(windowRequest());
  s.line();
  s.closeInput();
  EXPECT_EQ(s.finish().message(), "EOF");
}

}  // namespace
}  // namespace tw::agent
