// The portal's browser viewer in Debian's Chromium against the real tidewell-portal (development TLS) and the
// host's real browser session (serveAccountSession: broker client, WebRTC peer, lease monitor, the stream
// agent on a private Xvfb through the worker adapter). The page enrolls itself (approved by the signed-in owner in one
// click), opens a session, signs its offer, verifies the answer, streams, and forwards input; the host records every
// message the page sends before the agent applies it to a test window.
//
// Runs in the suite's loopback-only network (see peer_browser_test.cpp): nothing leaves 127.0.0.1.
#include <gtest/gtest.h>
#include <ifaddrs.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "account/client.h"
#include "account/identity.h"
#include "base/base64.h"
#include "base/context.h"
#include "base/crypto.h"
#include "browser/account_session.h"
#include "browser/peer.h"
#include "browser/worker_adapter.h"
#include "portal/store.h"
#include "support/agent_process.h"
#include "support/browser_page.h"
#include "support/portal_process.h"
#include "support/x_client.h"
#include "support/xvfb.h"

namespace tw::browser {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::BrowserPage;
using test::jsString;

const char* kOwner = "owner@example.org";

// True when the only network interface this process sees is loopback.
bool loopbackOnly() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool only = true;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (std::string(a->ifa_name) != "lo") only = false;
  }
  ::freeifaddrs(list);
  return only;
}

// The real WebRTC peer as the account session drives it, with a copy of every message the page sent.
class RecordingPeer final : public SessionPeer {
 public:
  explicit RecordingPeer(std::shared_ptr<Peer> p) : p_(std::move(p)) {}
  base::Result<std::string> Answer(const base::Ctx& ctx, std::string_view offer) override {
    auto answer = p_->Answer(ctx, offer);
    if (!answer.ok()) std::cerr << "answer failed: " << answer.error().message() << "\noffer:\n" << offer << "\n";
    return answer;
  }
  const base::Signal& Ready() const override { return p_->Ready(); }
  void Close() override { p_->Close(); }
  const base::Signal& Done() const override { return p_->Done(); }
  base::Error Drain(const base::Ctx& ctx) override { return p_->Drain(ctx); }
  base::Error Err() const override { return p_->Err(); }
  base::Result<std::string> Receive(const base::Ctx& ctx) override {
    auto m = p_->Receive(ctx);
    if (m.ok()) {
      std::lock_guard lock(mu_);
      received_.push_back(*m);
    }
    return m;
  }
  base::Error Send(std::string message) override { return p_->Send(std::move(message)); }
  base::Error WriteRTP(std::string_view raw) override { return p_->WriteRTP(raw); }

  std::vector<json> Received() const {
    std::lock_guard lock(mu_);
    std::vector<json> out;
    for (const auto& m : received_) out.push_back(json::parse(m, nullptr, false));
    return out;
  }

 private:
  std::shared_ptr<Peer> p_;
  mutable std::mutex mu_;
  std::vector<std::string> received_;
};

// The host's run loop reduced to one session: the next "webrtc" session of the inbox, served by the host's
// browser session with a loopback-only peer.
class PlayedHost {
 public:
  PlayedHost(account::Client client, account::Identity id, std::string config)
      : client_(std::move(client)), id_(std::move(id)), config_(std::move(config)) {}
  ~PlayedHost() { Stop(); }

  // Starts serving the next "webrtc" session of the inbox on a thread of its own.
  void ServeNext() {
    Stop();
    ctx_ = base::WithCancel(base::Context::Background());
    {
      std::lock_guard lock(mu_);
      peer_.reset();
      result_.reset();
      pending_.reset();
    }
    thread_ = std::thread([this, ctx = ctx_] {
      base::Error err = serve(ctx);
      std::lock_guard lock(mu_);
      result_ = err;
    });
  }
  // Ends the session from the host's side (as a stopping host does).
  void Stop() {
    if (ctx_) ctx_->Cancel();
    if (thread_.joinable()) thread_.join();
  }
  std::shared_ptr<RecordingPeer> peer() {
    std::lock_guard lock(mu_);
    return peer_;
  }
  // The session's result once it has ended.
  // Publishes the host's signed close while the session itself goes on: only the signal tells the page.
  base::Error PublishClose() {
    std::optional<rendezvous::AccountSession> s;
    {
      std::lock_guard lock(mu_);
      s = pending_;
    }
    if (!s) return base::Error("no session yet");
    // The host's second signal, after its answer; the session's own close later is then refused.
    return client_.PublishConnection(base::WithTimeout(base::Context::Background(), 5s), id_, *s, 2, "close", "");
  }
  std::optional<base::Error> result() {
    std::lock_guard lock(mu_);
    return result_;
  }
  bool WaitEnded(std::chrono::milliseconds limit) {
    auto end = base::Clock::now() + limit;
    while (base::Clock::now() < end) {
      if (result()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

 private:
  base::Error serve(const base::Ctx& ctx) {
    rendezvous::AccountSession pending;
    for (;;) {
      if (base::Error err = ctx->Err()) return err;
      auto inbox = client_.ConnectionInboxForTransport(ctx, id_, "webrtc");
      if (inbox.ok() && !inbox->empty()) {
        pending = inbox->front();
        break;
      }
      (void)base::SleepFor(*ctx, 200ms);  // an ended ctx ends the loop at its check
    }
    {
      std::lock_guard lock(mu_);
      pending_ = pending;
    }
    NewSessionPeer newPeer = [this]() -> base::Result<std::shared_ptr<SessionPeer>> {
      NetworkOptions o;
      o.LocalAddresses = {"127.0.0.1"};
      auto made = Peer::NewWithNetwork(o);
      if (!made.ok()) return made.error();
      auto peer = std::make_shared<RecordingPeer>(*made);
      std::lock_guard lock(mu_);
      peer_ = peer;
      return std::shared_ptr<SessionPeer>(peer);
    };
    return serveAccountSession(ctx, client_, id_, pending, std::string(TW_BIN_DIR) + "/tidewell-stream-server", config_,
                               newPeer, nullptr);
  }

  account::Client client_;
  account::Identity id_;
  std::string config_;
  base::Ctx ctx_;
  std::thread thread_;
  std::mutex mu_;
  std::shared_ptr<RecordingPeer> peer_;
  std::optional<rendezvous::AccountSession> pending_;
  std::optional<base::Error> result_;
};

std::string shotPath(const std::string& name) {
  return (std::filesystem::temp_directory_path() / ("tw-viewer-" + name + "-" + std::to_string(::getpid()) + ".png"))
      .string();
}

// The whole road: portal, a host enrolled through /verify, an X desktop with a test window, the page.
class ViewerPage : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(loopbackOnly()) << "the browser suite must run in its loopback-only network";
    auto x = test::Xvfb::Start(screenWidth_, screenHeight_);
    ASSERT_TRUE(x.ok()) << x.error().message();
    xvfb_ = std::move(*x);
    test::XClient::Spec layout;
    layout.left = 0x2060c0;
    layout.right = 0xe08020;
    auto w = test::XClient::Open(xvfb_->display(), layout);
    ASSERT_TRUE(w.ok()) << w.error().message();
    window_ = std::move(*w);

    const std::string tls = dir_.path() + "/tls";
    portal_ = test::PortalProcess::Start(
        {"--dev-tls", tls, "--db", dir_.path() + "/portal.db", "--add-account", kOwner, "--sign-in-link", kOwner});
    ::setenv("SSL_CERT_FILE", portal_->CAFile().c_str(), 1);
    spki_ = test::SpkiPin(tls + "/server.pem");
    ASSERT_FALSE(spki_.empty());

    // The host enrolls like the agent does; the owner approves it on /verify.
    auto c = account::Client::New(portal_->Origin(), false);
    ASSERT_TRUE(c.ok()) << c.error().message();
    auto id = account::NewIdentity(c->Origin());
    ASSERT_TRUE(id.ok());
    auto ctx = base::Context::Background();
    auto pending = c->Begin(ctx, *id, "Desk", false, true);
    ASSERT_TRUE(pending.ok()) << pending.error().message();
    test::Web web(portal_->Origin(), portal_->CAFile());
    std::string cookie = test::SignIn(web, portal_->SignInLink());
    ASSERT_FALSE(cookie.empty());
    auto confirm = web.Get("/verify?code=" + pending->user_code, {{"Cookie", cookie}});
    std::smatch m;
    ASSERT_TRUE(std::regex_search(confirm.body, m, std::regex("name=\"csrf\" value=\"([A-Za-z0-9_-]{43})\"")));
    // The owner approves on another device: this suite has one browser, the viewer. The Origin is the one a
    // browser sends on this same-origin post (tests/lan/lan_browser_test.cpp clicks /verify for real).
    auto approved = web.Post("/verify", "code=" + pending->user_code + "&decision=approve&csrf=" + m[1].str(),
                             "application/x-www-form-urlencoded", {{"Cookie", cookie}, {"Origin", portal_->Origin()}});
    ASSERT_EQ(approved.status, 200) << approved.body;
    std::this_thread::sleep_for(std::chrono::seconds(pending->interval));
    auto done = c->Poll(ctx, *id, *pending, 1);
    ASSERT_TRUE(done.ok() && done->session) << (done.ok() ? "pending" : done.error().message());
    id->device_id = done->session->device_id;
    id->credential = done->session->credential;
    id->email = done->session->email;
    hostID_ = id->device_id;
    std::string config = dir_.Write("stream-config.json", json{{"display", xvfb_->display()}}.dump());
    host_ = std::make_unique<PlayedHost>(std::move(*c), *id, config);
  }

  void TearDown() override {
    if (host_) host_->Stop();
    page_.reset();
    ::unsetenv("SSL_CERT_FILE");
  }

  // A fresh sign-in link for the browser (each works once).
  std::string signInLink() {
    auto run = test::RunPortalToEnd(
        {"--db", dir_.path() + "/portal.db", "--origin", portal_->Origin(), "--sign-in-link", kOwner});
    EXPECT_EQ(run.code, 0) << run.err;
    std::string link = run.out.substr(0, run.out.find('\n'));
    return link;
  }

  void openSignedIn() {
    auto page = BrowserPage::OpenURL(signInLink(), {"--ignore-certificate-errors-spki-list=" + spki_}, 150s);
    ASSERT_TRUE(page.ok()) << page.error().message();
    page_ = std::move(*page);
    ASSERT_FALSE(test::ClickSignIn(*page_)) << page_->Log();
  }

  // A signed-in browser on the viewer page, enrolled by the owner's one click and connected to the host.
  void connectNewViewer() {
    ASSERT_NO_FATAL_FAILURE(openSignedIn());
    ASSERT_TRUE(page_->Goto(portal_->Origin() + "/viewer?host=" + hostID_).ok());
    wait("document.getElementById('approve') !== null", 15s);
    host_->ServeNext();
    ASSERT_TRUE(page_->Eval("document.getElementById('approve').click()").ok());
    wait("window.tidewellViewer.phase === 'connected'", 45s);
  }

  json eval(const std::string& expr) {
    auto v = page_->Eval(expr);
    EXPECT_TRUE(v.ok()) << expr << ": " << (v.ok() ? "" : v.error().message());
    return v.ok() ? *v : json();
  }

  void wait(const std::string& expr, std::chrono::milliseconds limit) {
    base::Error err = page_->Wait(expr, limit);
    ASSERT_FALSE(err) << expr << ": " << err.message() << "\nstate: " << eval("JSON.stringify(window.tidewellViewer)")
                      << "\n"
                      << page_->Log();
  }

  void screenshot(const std::string& name) {
    std::string path = shotPath(name);
    ASSERT_FALSE(page_->Screenshot(path));
    std::cerr << "screenshot: " << path << "\n";
  }

  // Clicks in the page at a fraction of the video's rectangle; answers the page coordinates.
  std::pair<double, double> clickAt(double fx, double fy) {
    json r = eval(
        "(() => { const r = document.getElementById('video').getBoundingClientRect(); "
        "return [r.left, r.top, r.width, r.height]; })()");
    double x = r[0].get<double>() + fx * r[2].get<double>();
    double y = r[1].get<double>() + fy * r[3].get<double>();
    EXPECT_FALSE(page_->Input("mouse.click", {x, y}));
    return {x, y};
  }

  int screenWidth_ = 1280, screenHeight_ = 720;
  test::TempDir dir_;
  std::unique_ptr<test::Xvfb> xvfb_;
  std::unique_ptr<test::XClient> window_;
  std::unique_ptr<test::PortalProcess> portal_;
  std::string spki_, hostID_;
  std::unique_ptr<PlayedHost> host_;
  std::unique_ptr<BrowserPage> page_;
};

std::vector<json> ofType(const std::vector<json>& all, const std::string& type) {
  std::vector<json> out;
  for (const auto& m : all) {
    if (m.is_object() && m.value("type", "") == type) out.push_back(m);
  }
  return out;
}

TEST_F(ViewerPage, EnrollsConnectsStreamsForwardsInputAndReconnects) {
  ASSERT_NO_FATAL_FAILURE(openSignedIn());
  // The owner's home page links the host to the viewer.
  wait("document.querySelector('a.button') !== null", 10s);
  EXPECT_EQ(eval("document.querySelector('a.button').getAttribute('href')"), "/viewer?host=" + hostID_);
  ASSERT_TRUE(page_->Eval("setTimeout(() => document.querySelector('a.button').click(), 0), true").ok());

  // First use: the browser asks to be enrolled and the signed-in owner approves it with one click.
  wait("document.getElementById('approve') !== null", 15s);
  EXPECT_TRUE(eval("/^[A-Z]{4}-[A-Z]{4}$/.test(document.getElementById('code').textContent)"));
  ASSERT_NO_FATAL_FAILURE(screenshot("enrollment"));
  host_->ServeNext();
  ASSERT_TRUE(page_->Eval("document.getElementById('approve').click()").ok());

  // Enrolled, offered, answered, channel open, stream request sent, frames decoded.
  wait("window.tidewellViewer.phase === 'connected'", 45s);
  wait("window.tidewellViewer.stats && window.tidewellViewer.stats.framesDecoded > 10", 20s);
  // Live statistics of the running session, as the page shows them.
  json stats = eval("window.tidewellViewer.stats");
  EXPECT_GT(stats["kbps"].get<int>(), 0) << stats.dump();
  EXPECT_GT(stats["fps"].get<int>(), 0) << stats.dump();
  EXPECT_TRUE(stats["rttMs"].is_number()) << stats.dump();
  EXPECT_EQ(stats["lost"], 0) << stats.dump();
  EXPECT_NE(eval("document.getElementById('stats').textContent").get<std::string>().find(" fps · RTT "),
            std::string::npos);
  json response = eval("window.tidewellViewer.response");
  EXPECT_EQ(response["width"], 1280) << response.dump();
  EXPECT_EQ(response["height"], 720);
  EXPECT_EQ(response["sourceWidth"], 1280);
  EXPECT_EQ(response["transport"], "webrtc");
  EXPECT_FALSE(response.contains("videoKey")) << "the host keeps the media keys";
  EXPECT_EQ(eval("document.getElementById('video').videoWidth"), 1280);
  EXPECT_EQ(eval("document.getElementById('video').videoHeight"), 720);
  // The private key stays inside the browser: WebCrypto will not hand it out.
  EXPECT_EQ(eval(R"((async () => {
    const db = await new Promise((r) => { const o = indexedDB.open('tidewell-viewer', 1); o.onsuccess = () => r(o.result); });
    const d = await new Promise((r) => { const g = db.transaction('device').objectStore('device').get(location.origin);
      g.onsuccess = () => r(g.result); });
    db.close();
    return [d.privateKey.extractable, d.privateKey.algorithm.name, d.deviceId.length];
  })())"),
            json::array({false, "Ed25519", 43}));
  auto peer = host_->peer();
  ASSERT_TRUE(peer);

  // Real input through the browser: a click at a quarter across and three quarters down the picture, then
  // a right click, typing, Enter, a shortcut, text put in by an input method, a composition and a paste.
  clickAt(0.25, 0.75);
  clickAt(0.75, 0.25);
  // In the black bar above the picture: clamped to its top row.
  json stage = eval(
      "(() => { const s = document.getElementById('stage').getBoundingClientRect(); "
      "const v = document.getElementById('video').getBoundingClientRect(); "
      "return [v.left + v.width / 2, s.top + 2, v.top - s.top]; })()");
  ASSERT_GT(stage[2].get<double>(), 4) << "the picture is letterboxed in the stage";
  ASSERT_FALSE(page_->Input("mouse.click", {stage[0], stage[1], json{{"button", "right"}}}));
  ASSERT_FALSE(page_->Input("keyboard.type", {"Hi"}));
  ASSERT_FALSE(page_->Input("keyboard.press", {"Enter"}));
  ASSERT_FALSE(page_->Input("keyboard.press", {"Control+a"}));
  ASSERT_FALSE(page_->Input("keyboard.insertText", {"é€"}));
  ASSERT_TRUE(page_
                  ->Eval("document.getElementById('keys').dispatchEvent(new CompositionEvent('compositionend', "
                         "{data: '日本', bubbles: true})), true")
                  .ok());
  ASSERT_TRUE(page_
                  ->Eval("(() => { const d = new DataTransfer(); d.setData('text/plain', 'pasted\\r\\nline');"
                         "document.getElementById('keys').dispatchEvent(new ClipboardEvent('paste', "
                         "{clipboardData: d, bubbles: true, cancelable: true})); return true; })()")
                  .ok());
  // Everything reaches the X window, in order.
  EXPECT_TRUE(window_->WaitForText("Hi\né€日本pasted\nline", 10s)) << window_->Text();
  ASSERT_TRUE(window_->WaitForButtons(6, 5s));

  std::vector<json> got = peer->Received();
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[0], json::parse(R"({"type":"stream","version":1})"));
  EXPECT_EQ(got[1], json::parse(R"({"version":1,"width":1280,"height":720,"fps":30,"kbps":2488,"monitors":true})"))
      << got[1].dump();
  // Pointer messages: absolute, in picture pixels, the right buttons bits (1 left, 4 right).
  std::vector<json> presses;
  for (const auto& p : ofType(got, "pointer")) {
    if (p["buttons"] != 0) presses.push_back(p);
  }
  ASSERT_EQ(presses.size(), 3u) << json(got).dump();
  EXPECT_NEAR(presses[0]["x"].get<int>(), 320, 1);
  EXPECT_NEAR(presses[0]["y"].get<int>(), 540, 1);
  EXPECT_EQ(presses[0]["buttons"], 1);
  EXPECT_NEAR(presses[1]["x"].get<int>(), 960, 1);
  EXPECT_NEAR(presses[1]["y"].get<int>(), 180, 1);
  EXPECT_EQ(presses[2]["buttons"], 4);
  EXPECT_NEAR(presses[2]["x"].get<int>(), 640, 1);
  EXPECT_EQ(presses[2]["y"], 0) << "clamped to the picture";
  auto buttons = window_->Buttons();
  EXPECT_EQ(buttons[0].button, 1u);
  EXPECT_NEAR(buttons[0].x, 320, 1);
  EXPECT_NEAR(buttons[0].y, 540, 1);
  EXPECT_EQ(buttons[4].button, 3u);

  std::vector<json> texts = ofType(got, "text"), keys = ofType(got, "key");
  std::string typed;
  for (const auto& t : texts) typed += t["text"].get<std::string>();
  EXPECT_EQ(typed, "Hié€日本pasted\nline");
  // Enter and the shortcut as keysyms, pressed and released in order.
  EXPECT_EQ(json(keys), json::parse(R"([{"type":"key","key":65293,"down":true},{"type":"key","key":65293,"down":false},
    {"type":"key","key":65507,"down":true},{"type":"key","key":97,"down":true},
    {"type":"key","key":97,"down":false},{"type":"key","key":65507,"down":false}])"));

  // Wheel: two notches down.
  clickAt(0.5, 0.5);
  ASSERT_FALSE(page_->Input("mouse.wheel", {0, 200}));
  ASSERT_TRUE(window_->WaitForButtons(6 + 2 + 4, 5s)) << window_->Buttons().size();
  auto after = window_->Buttons();
  EXPECT_EQ(after[8].button, 5u);
  EXPECT_EQ(after[10].button, 5u);

  // A tap is the left button where the finger went down.
  json v = eval(
      "(() => { const r = document.getElementById('video').getBoundingClientRect(); "
      "return [r.left + r.width / 8, r.top + r.height / 2]; })()");
  ASSERT_FALSE(page_->Input("touchscreen.tap", {v[0], v[1]}));
  ASSERT_TRUE(window_->WaitForButtons(14, 5s)) << window_->Buttons().size();
  EXPECT_EQ(window_->Buttons()[12].button, 1u);
  EXPECT_NEAR(window_->Buttons()[12].x, 160, 1);
  EXPECT_NEAR(window_->Buttons()[12].y, 360, 1);

  // Two fingers dragged down scroll (wheel up) and press nothing.
  auto touch = [&](const char* type, double dy, bool two) {
    json points = json::array();
    if (two) {
      points.push_back({{"x", v[0].get<double>()}, {"y", v[1].get<double>() + dy}, {"id", 1}});
      points.push_back({{"x", v[0].get<double>() + 100}, {"y", v[1].get<double>() + dy}, {"id", 2}});
    }
    auto r = page_->Cdp("Input.dispatchTouchEvent", {{"type", type}, {"touchPoints", points}});
    ASSERT_TRUE(r.ok()) << r.error().message();
  };
  touch("touchStart", 0, true);
  for (int dy = 10; dy <= 90; dy += 10) touch("touchMove", dy, true);
  touch("touchEnd", 90, false);
  ASSERT_TRUE(window_->WaitForButtons(18, 5s)) << window_->Buttons().size();
  for (size_t i = 14; i < window_->Buttons().size(); ++i) EXPECT_EQ(window_->Buttons()[i].button, 4u) << i;

  ASSERT_NO_FATAL_FAILURE(screenshot("connected"));
  // Fullscreen takes the keyboard too, and the picture keeps its aspect in the larger stage.
  json fs = eval(
      "(() => { const r = document.getElementById('fullscreen').getBoundingClientRect(); "
      "return [r.left + r.width / 2, r.top + r.height / 2]; })()");
  ASSERT_FALSE(page_->Input("mouse.click", {fs[0], fs[1]}));
  wait("document.fullscreenElement === document.getElementById('stage')", 5s);
  wait("window.tidewellViewer.keyboardLocked === true", 5s);
  json rect = eval(
      "(() => { const r = document.getElementById('video').getBoundingClientRect(); "
      "return [r.width, r.height]; })()");
  EXPECT_NEAR(rect[0].get<double>() / rect[1].get<double>(), 16.0 / 9.0, 0.01) << rect.dump();
  ASSERT_NO_FATAL_FAILURE(screenshot("fullscreen"));
  ASSERT_TRUE(page_->Eval("document.exitFullscreen().then(() => true)").ok());
  wait("!document.fullscreenElement && window.tidewellViewer.keyboardLocked === false", 5s);

  // The host ends the session: its signed close reaches the page promptly, and Reconnect works.
  const auto stopped = base::Clock::now();
  host_->Stop();
  wait("window.tidewellViewer.phase === 'ended'", 8s);
  EXPECT_LT(base::Clock::now() - stopped, 8s);
  EXPECT_EQ(eval("document.getElementById('ended').hidden"), false);
  EXPECT_EQ(eval("document.getElementById('ended-text').textContent"), "The computer closed the connection.");
  ASSERT_NO_FATAL_FAILURE(screenshot("ended"));

  // Reconnect, without a second enrollment; this time only the host's signed close tells the page.
  host_->ServeNext();
  ASSERT_TRUE(page_->Eval("document.getElementById('reconnect').click()").ok());
  wait("window.tidewellViewer.phase === 'connected'", 30s);
  EXPECT_EQ(eval("document.getElementById('enroll').hidden"), true);
  ASSERT_FALSE(host_->PublishClose());
  wait("window.tidewellViewer.phase === 'ended'", 5s);
  EXPECT_EQ(eval("document.getElementById('ended-text').textContent"), "The computer ended the session.");
  // The page's close reaches the agent, which ends the host's session.
  ASSERT_TRUE(host_->WaitEnded(10s));
  EXPECT_EQ(host_->peer()->Received().back(), json::parse(R"({"type":"close"})"));

  // Once more, and the person disconnects from the page.
  host_->ServeNext();
  ASSERT_TRUE(page_->Eval("document.getElementById('reconnect').click()").ok());
  wait("window.tidewellViewer.phase === 'connected'", 30s);
  ASSERT_TRUE(page_->Eval("document.getElementById('disconnect').click()").ok());
  ASSERT_TRUE(host_->WaitEnded(10s));
  // The agent was told to close; whether the peer's end or the agent's came first decides the result.
  EXPECT_TRUE(!*host_->result() || Is(*host_->result(), kErrClosed)) << host_->result()->message();
  EXPECT_EQ(host_->peer()->Received().back(), json::parse(R"({"type":"close"})"));
  EXPECT_EQ(eval("window.tidewellViewer.phase"), "ended");
  EXPECT_EQ(eval("document.getElementById('ended-text').textContent"), "You disconnected.");
}

// A 4:3 screen streamed first at the default 16:9 picture size.
class ViewerPageOn4x3 : public ViewerPage {
 protected:
  ViewerPageOn4x3() {
    screenWidth_ = 1024;
    screenHeight_ = 768;
  }
};

TEST_F(ViewerPageOn4x3, ThePictureKeepsTheScreensAspectAndTheNextRequestFollowsIt) {
  ASSERT_NO_FATAL_FAILURE(connectNewViewer());
  json response = eval("window.tidewellViewer.response");
  EXPECT_EQ(response["width"], 1280);
  EXPECT_EQ(response["height"], 720);
  EXPECT_EQ(response["sourceWidth"], 1024);
  EXPECT_EQ(response["sourceHeight"], 768);
  // Shown at the screen's 4:3, not the picture's 16:9; the pointer goes through that mapping.
  json rect = eval(
      "(() => { const r = document.getElementById('video').getBoundingClientRect(); "
      "return [r.width, r.height]; })()");
  EXPECT_NEAR(rect[0].get<double>() / rect[1].get<double>(), 4.0 / 3.0, 0.01) << rect.dump();
  clickAt(0.5, 0.25);
  ASSERT_TRUE(window_->WaitForButtons(2, 5s));
  EXPECT_NEAR(window_->Buttons()[0].x, 512, 1);
  EXPECT_NEAR(window_->Buttons()[0].y, 192, 1);
  std::vector<json> presses;
  for (const auto& p : ofType(host_->peer()->Received(), "pointer")) {
    if (p["buttons"] == 1) presses.push_back(p);
  }
  ASSERT_EQ(presses.size(), 1u);
  EXPECT_NEAR(presses[0]["x"].get<int>(), 640, 1);
  EXPECT_NEAR(presses[0]["y"].get<int>(), 180, 1);
  wait("window.tidewellViewer.stats && window.tidewellViewer.stats.framesDecoded > 10", 10s);
  ASSERT_NO_FATAL_FAILURE(screenshot("aspect"));
  ASSERT_TRUE(page_->Eval("document.getElementById('disconnect').click()").ok());
  ASSERT_TRUE(host_->WaitEnded(10s));

  // The next session asks for a picture of the screen's own shape.
  host_->ServeNext();
  ASSERT_TRUE(page_->Eval("document.getElementById('reconnect').click()").ok());
  wait("window.tidewellViewer.phase === 'connected'", 30s);
  std::vector<json> got = host_->peer()->Received();
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[1], json::parse(R"({"version":1,"width":1024,"height":768,"fps":30,"kbps":2123,"monitors":true})"))
      << got[1].dump();
  EXPECT_EQ(eval("window.tidewellViewer.response.width"), 1024);
  wait("document.getElementById('video').videoWidth === 1024 && document.getElementById('video').videoHeight === 768",
       10s);
}

// A browser nobody is signed in on (a phone, say) shows its code; the owner confirms it on /verify from
// another device, and the page goes on by itself.
// A 2560 x 720 screen split into two XRandR monitors.
class ViewerPageOnTwoMonitors : public ViewerPage {
 protected:
  ViewerPageOnTwoMonitors() {
    screenWidth_ = 2560;
    screenHeight_ = 720;
  }
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ViewerPage::SetUp());
    base::Error set = xvfb_->SetMonitors({{"DUMMY0", 0, 0, 1280, 720, true}, {"DUMMY1", 1280, 0, 1280, 720, false}});
    ASSERT_FALSE(set) << set.message();
  }
};

TEST_F(ViewerPageOnTwoMonitors, TheToolbarOffersTheMonitorsAndAChoiceReconnectsOnIt) {
  ASSERT_NO_FATAL_FAILURE(connectNewViewer());
  EXPECT_EQ(eval("window.tidewellViewer.response.monitors.length"), 2);
  EXPECT_EQ(eval("document.getElementById('monitor').hidden"), false);
  EXPECT_EQ(eval("[...document.getElementById('monitor').options].map((o) => o.value + '=' + o.text)"),
            json::parse(R"j(["=All monitors","DUMMY0=DUMMY0 (primary)","DUMMY1=DUMMY1"])j"));
  wait("window.tidewellViewer.stats && window.tidewellViewer.stats.framesDecoded > 10", 10s);
  ASSERT_NO_FATAL_FAILURE(screenshot("monitors"));

  host_->ServeNext();
  ASSERT_TRUE(page_
                  ->Eval("(() => { const s = document.getElementById('monitor'); s.value = 'DUMMY1'; "
                         "s.dispatchEvent(new Event('change')); return true; })()")
                  .ok());
  wait(
      "window.tidewellViewer.phase === 'connected' && window.tidewellViewer.response && "
      "window.tidewellViewer.response.sourceWidth === 1280",
      45s);
  std::vector<json> got = host_->peer()->Received();
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[1]["monitor"], "DUMMY1") << got[1].dump();
  EXPECT_EQ(got[1]["monitors"], true);
  EXPECT_EQ(got[1]["width"], 1280) << "a picture of the monitor's shape, not the whole screen's";
  EXPECT_EQ(got[1]["height"], 720);
  EXPECT_EQ(eval("document.getElementById('monitor').value"), "DUMMY1");
  // The picture is the right-hand monitor: its middle is the screen's (1920, 360).
  window_->Clear();
  clickAt(0.5, 0.5);
  ASSERT_TRUE(window_->WaitForButtons(2, 5s));
  EXPECT_NEAR(window_->Buttons()[0].x, 1920, 2);
  EXPECT_NEAR(window_->Buttons()[0].y, 360, 2);
  wait("window.tidewellViewer.stats && window.tidewellViewer.stats.framesDecoded > 10", 10s);
  ASSERT_NO_FATAL_FAILURE(screenshot("monitor-chosen"));
}

TEST_F(ViewerPage, ApprovedOnTheVerificationPageFromAnotherDevice) {
  auto page = BrowserPage::OpenURL(portal_->Origin() + "/viewer?host=" + hostID_,
                                   {"--ignore-certificate-errors-spki-list=" + spki_}, 120s);
  ASSERT_TRUE(page.ok()) << page.error().message();
  page_ = std::move(*page);
  wait("window.tidewellViewer.phase === 'awaiting-approval'", 15s);
  EXPECT_EQ(eval("document.getElementById('approve')"), nullptr) << "no one-click approval without a sign-in";
  EXPECT_NE(eval("document.getElementById('enroll-action').textContent")
                .get<std::string>()
                .find(portal_->Origin() + "/verify"),
            std::string::npos);
  std::string code = eval("document.getElementById('code').textContent");
  ASSERT_EQ(code.size(), 9u) << code;

  test::Web web(portal_->Origin(), portal_->CAFile());
  std::string cookie = test::SignIn(web, signInLink());
  ASSERT_FALSE(cookie.empty());
  auto confirm = web.Get("/verify?code=" + code, {{"Cookie", cookie}});
  // Browser, system and the enrollment date: two browsers of one kind on one system read apart on /verify.
  EXPECT_TRUE(
      std::regex_search(confirm.body, std::regex("<td>Chromium on Linux, 20[0-9]{2}-[01][0-9]-[0-3][0-9]</td>")))
      << confirm.body;
  EXPECT_NE(confirm.body.find("<td>viewer</td>"), std::string::npos);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(confirm.body, m, std::regex("name=\"csrf\" value=\"([A-Za-z0-9_-]{43})\"")));
  host_->ServeNext();
  // The owner confirms on another device (this suite's one browser is the viewer waiting for it), with the
  // Origin a browser sends on this same-origin post; tests/lan/lan_browser_test.cpp clicks /verify for real.
  auto approved = web.Post("/verify", "code=" + code + "&decision=approve&csrf=" + m[1].str(),
                           "application/x-www-form-urlencoded", {{"Cookie", cookie}, {"Origin", portal_->Origin()}});
  ASSERT_EQ(approved.status, 200) << approved.body;
  wait("window.tidewellViewer.phase === 'connected'", 45s);
  EXPECT_EQ(eval("document.getElementById('title').textContent"), "Desk") << "the name from the session record";
}

// A crashed browser says goodbye to nobody: the host keeps renewing its half of the lease, the browser's
// half runs out, and the host's session ends there instead of lasting as long as the host renews.
TEST_F(ViewerPage, AKilledBrowsersSessionEndsAtItsLease) {
  ASSERT_NO_FATAL_FAILURE(connectNewViewer());
  const auto killed = base::Clock::now();
  ASSERT_FALSE(page_->Kill());
  // The lease is 30 s from the browser's last renewal (every 10 s); the host looks at least every 5 s.
  ASSERT_TRUE(host_->WaitEnded(50s)) << "the host still serves a browser that is gone";
  std::cerr << "host session ended "
            << std::chrono::duration_cast<std::chrono::milliseconds>(base::Clock::now() - killed).count()
            << " ms after the browser was killed\n";
}

// The portal answers a busy or an offline computer at once, and the page says which in words.
TEST_F(ViewerPage, ABusyOrAnOfflineComputerIsSaidAtOnce) {
  // Offline: the host has not been seen since its enrollment, which the database puts two hours back.
  {
    auto store = portal::OpenSQLiteStore(dir_.path() + "/portal.db");
    ASSERT_TRUE(store.ok()) << store.error().message();
    ASSERT_FALSE((*store)->Touch(hostID_, std::time(nullptr) - 7260));
  }
  ASSERT_NO_FATAL_FAILURE(openSignedIn());
  ASSERT_TRUE(page_->Goto(portal_->Origin() + "/viewer?host=" + hostID_).ok());
  wait("document.getElementById('approve') !== null", 15s);
  ASSERT_TRUE(page_->Eval("document.getElementById('approve').click()").ok());
  wait("window.tidewellViewer.phase === 'ended'", 20s);
  EXPECT_EQ(eval("window.tidewellViewer.error"), "Desk is offline (last seen 2 hours ago)");
  ASSERT_NO_FATAL_FAILURE(screenshot("offline"));

  // Busy: the host serves this browser; a second browser (another viewer of the account) is turned away.
  host_->ServeNext();
  ASSERT_TRUE(page_->Eval("document.getElementById('reconnect').click()").ok());
  wait("window.tidewellViewer.phase === 'connected'", 30s);
  auto second = BrowserPage::OpenURL(signInLink(), {"--ignore-certificate-errors-spki-list=" + spki_}, 90s);
  ASSERT_TRUE(second.ok()) << second.error().message();
  std::swap(page_, *second);
  ASSERT_FALSE(test::ClickSignIn(*page_)) << page_->Log();
  ASSERT_TRUE(page_->Goto(portal_->Origin() + "/viewer?host=" + hostID_).ok());
  wait("document.getElementById('approve') !== null", 15s);
  const auto clicked = base::Clock::now();
  ASSERT_TRUE(page_->Eval("document.getElementById('approve').click()").ok());
  wait("window.tidewellViewer.phase === 'ended'", 20s);
  EXPECT_EQ(eval("window.tidewellViewer.error"), "Desk is in use by another viewer; try again when that session ends");
  std::cerr << "busy answer shown "
            << std::chrono::duration_cast<std::chrono::milliseconds>(base::Clock::now() - clicked).count()
            << " ms after the approval click\n";
  std::swap(page_, *second);
  EXPECT_EQ(eval("window.tidewellViewer.phase"), "connected") << "the first viewer is not disturbed";
}

// Clicks the middle of the element a selector names in page.
void clickOn(BrowserPage& page, const std::string& selector) {
  auto r =
      page.Eval("(() => { const e = document.querySelector(" + jsString(selector) +
                "); if (!e) return null; e.scrollIntoView({block: 'center'}); const r = e.getBoundingClientRect(); "
                "return [r.left + r.width / 2, r.top + r.height / 2]; })()");
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_TRUE(r->is_array()) << "no element " << selector;
  ASSERT_FALSE(page.Input("mouse.click", {(*r)[0], (*r)[1]}));
}

// The owner's list on "/" in a second browser: the computer and the viewer in use, a rename and a removal
// by real clicks, and the removed viewer's session ends while it streams; its credential is refused after.
TEST_F(ViewerPage, TheOwnerRenamesAndRemovesDevicesAndARemovedViewersSessionEnds) {
  ASSERT_NO_FATAL_FAILURE(connectNewViewer());

  auto opened = BrowserPage::OpenURL(signInLink(), {"--ignore-certificate-errors-spki-list=" + spki_}, 120s);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  BrowserPage& owner = **opened;
  ASSERT_FALSE(test::ClickSignIn(owner)) << owner.Log();
  auto ownerEval = [&](const std::string& expr) {
    auto v = owner.Eval(expr);
    EXPECT_TRUE(v.ok()) << expr << ": " << (v.ok() ? "" : v.error().message());
    return v.ok() ? *v : json();
  };
  auto ownerWait = [&](const std::string& expr) {
    base::Error err = owner.Wait(expr, 15s);
    ASSERT_FALSE(err) << expr << ": " << err.message() << "\n" << ownerEval("document.body.innerText");
  };
  const std::string hostRow = "#computers tr[data-device=\"" + hostID_ + "\"]";
  ownerWait("document.querySelector(" + jsString(hostRow) + ") !== null");
  auto cells = [&](const std::string& row) {
    return ownerEval("Array.from(document.querySelector(" + jsString(row) +
                     ").cells).slice(0, 3).map((c) => c.textContent)");
  };
  EXPECT_EQ(cells(hostRow), json::array({"Desk", "computer", "In use"}));
  const std::string viewerRow = "#viewers tr[data-device]";
  ownerWait("document.querySelector(" + jsString(viewerRow) + ") !== null");
  json viewerCells = cells(viewerRow);
  ASSERT_EQ(viewerCells.size(), 3u) << viewerCells;
  const std::string viewerName = viewerCells[0].get<std::string>();
  EXPECT_EQ(viewerName.rfind("Chromium on Linux, ", 0), 0u) << viewerName;
  EXPECT_EQ(viewerCells[1], "viewer");
  EXPECT_EQ(viewerCells[2], "In use");
  std::string viewerID = ownerEval("document.querySelector(" + jsString(viewerRow) + ").dataset.device");
  std::string shot = shotPath("devices");
  ASSERT_FALSE(owner.Screenshot(shot));
  std::cerr << "screenshot: " << shot << "\n";

  // Rename the computer: select its name, type another, click Rename.
  clickOn(owner, hostRow + " input[name=name]");
  ASSERT_FALSE(owner.Input("keyboard.press", {"Control+a"}));
  ASSERT_FALSE(owner.Input("keyboard.type", {"Desk <upstairs>"}));
  clickOn(owner, hostRow + " form[action='/devices/rename'] button");
  ownerWait("document.querySelector(" + jsString(hostRow) + ") !== null && document.querySelector(" +
            jsString(hostRow) +
            ").cells[0].textContent === 'Desk <upstairs>' || "
            "document.body.innerText.includes('did not come from the portal')");
  ASSERT_NE(ownerEval("document.body.innerText.includes('did not come from the portal')"), true)
      << "the browser's own form post was refused";
  EXPECT_NE(ownerEval("document.body.innerHTML").get<std::string>().find("Desk &lt;upstairs&gt;"), std::string::npos)
      << "the name is escaped";
  EXPECT_EQ(eval("window.tidewellViewer.phase"), "connected") << "a rename leaves the session alone";

  // Remove the viewer while it streams: Remove, then the confirmation.
  clickOn(owner, "#viewers tr[data-device=\"" + viewerID + "\"] form[action='/devices/remove'] button");
  ownerWait("document.getElementById('confirm-remove') !== null");
  EXPECT_NE(ownerEval("document.querySelector('h1').textContent").get<std::string>().find(viewerName),
            std::string::npos);
  const auto removed = base::Clock::now();
  clickOn(owner, "#confirm-remove");
  ownerWait(
      "document.getElementById('viewers') !== null && "
      "document.querySelector('#viewers tr[data-device]') === null");
  wait("window.tidewellViewer.phase === 'ended'", 10s);
  ASSERT_TRUE(host_->WaitEnded(15s)) << "the host's session of the removed viewer goes on";
  std::cerr << "session ended "
            << std::chrono::duration_cast<std::chrono::milliseconds>(base::Clock::now() - removed).count()
            << " ms after the removal\n";
  EXPECT_EQ(cells(hostRow)[2], "Online");

  // The removed browser's credential is refused from now on.
  ASSERT_TRUE(page_->Eval("document.getElementById('reconnect').click()").ok());
  wait("window.tidewellViewer.error !== ''", 15s);
  EXPECT_EQ(eval("window.tidewellViewer.error"), "This browser is no longer allowed to connect. Enroll it again.");
}

TEST_F(ViewerPage, AComputerOutsideTheAccountIsAPlainError) {
  ASSERT_NO_FATAL_FAILURE(openSignedIn());
  auto other = page_->Goto(portal_->Origin() + "/viewer?host=" + base::Base64RawURLEncode(std::string(32, 'x')));
  ASSERT_TRUE(other.ok()) << other.error().message();
  wait("document.getElementById('approve') !== null", 15s);
  ASSERT_TRUE(page_->Eval("document.getElementById('approve').click()").ok());
  wait("window.tidewellViewer.phase === 'ended'", 30s);
  EXPECT_EQ(eval("document.getElementById('error').textContent"),
            "This computer is not in your account, or its access was withdrawn.");
  EXPECT_EQ(eval("document.getElementById('reconnect').textContent"), "Reconnect");
  ASSERT_NO_FATAL_FAILURE(screenshot("error"));
}

}  // namespace
}  // namespace tw::browser
