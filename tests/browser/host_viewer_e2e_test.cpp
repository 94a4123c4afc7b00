// The product as a person uses it, with nothing played by the test: the real tidewell-portal, a host computer
// enrolled there, the real solvane-host with the real stream agent and FFmpeg on a private Xvfb, and the
// portal's viewer page in Debian's Chromium. The page sees the desktop and drives it; closing the page ends the
// session and its agent; the host serves the next session; revoking the computer at the portal stops the host.
//
// Runs in the suite's loopback-only network (see peer_browser_test.cpp); the host is started with
// --development-loopback so that its sessions offer 127.0.0.1.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "account/client.h"
#include "account/identity.h"
#include "support/agent_process.h"
#include "support/browser_page.h"
#include "support/portal_process.h"
#include "support/pulse_server.h"
#include "support/x_client.h"
#include "support/xclip.h"
#include "support/xvfb.h"

namespace tw::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const char* kOwner = "owner@example.org";

// The processes whose parent is pid.
std::vector<int> childrenOf(int pid) {
  std::vector<int> kids;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    std::getline(stat, line);
    size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == pid && state != 'Z') kids.push_back(std::stoi(name));
  }
  return kids;
}

class HostViewer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto x = Xvfb::Start(1280, 720);
    ASSERT_TRUE(x.ok()) << x.error().message();
    xvfb_ = std::move(*x);
    XClient::Spec layout;
    layout.left = 0x2060c0;
    layout.right = 0xe08020;
    auto w = XClient::Open(xvfb_->display(), layout);
    ASSERT_TRUE(w.ok()) << w.error().message();
    window_ = std::move(*w);

    const std::string tls = dir_.path() + "/tls";
    portal_ = PortalProcess::Start(
        {"--dev-tls", tls, "--db", dir_.path() + "/portal.db", "--add-account", kOwner, "--sign-in-link", kOwner});
    ASSERT_TRUE(portal_);
    pin_ = SpkiPin(tls + "/server.pem");
    ASSERT_FALSE(pin_.empty());
    env_ = {"SSL_CERT_FILE=" + portal_->CAFile(), "XDG_CONFIG_HOME=" + dir_.path() + "/config"};
    for (const auto& kv : env_) ::putenv(const_cast<char*>(kv.c_str()));

    // This computer enrolls with the agent's own command; the owner confirms the code on /verify.
    identity_ = dir_.path() + "/state/host.json";
    auto login = AgentProcess::Start({{"--account-login", "--account-url", portal_->Origin(), "--account-state",
                                       identity_, "--account-name", "Desk"},
                                      env_});
    ASSERT_TRUE(login.ok());
    std::string code;
    for (int i = 0; i < 200 && code.empty(); ++i) {
      std::smatch m;
      std::string err = (*login)->Stderr();
      if (std::regex_search(err, m, std::regex("\\b([A-Z]{4}-[A-Z]{4})\\b"))) code = m[1];
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_FALSE(code.empty()) << (*login)->Stderr();
    Web web(portal_->Origin(), portal_->CAFile());
    std::string cookie = SignIn(web, portal_->SignInLink());
    ASSERT_FALSE(cookie.empty());
    auto confirm = web.Get("/verify?code=" + code, {{"Cookie", cookie}});
    std::smatch m;
    ASSERT_TRUE(std::regex_search(confirm.body, m, std::regex("name=\"csrf\" value=\"([A-Za-z0-9_-]{43})\"")));
    // Set up over HTTP, before any browser runs, with the Origin a browser sends on this same-origin form
    // post: the owner's /verify in a browser, with real clicks, is tests/lan/lan_browser_test.cpp.
    auto approved = web.Post("/verify", "code=" + code + "&decision=approve&csrf=" + m[1].str(),
                             "application/x-www-form-urlencoded", {{"Cookie", cookie}, {"Origin", portal_->Origin()}});
    ASSERT_EQ(approved.status, 200) << approved.body;
    auto st = (*login)->Wait(30s);
    ASSERT_TRUE(st && st->code == 0) << (*login)->Stderr();
    auto id = account::Load(identity_);
    ASSERT_TRUE(id.ok()) << id.error().message();
    host_id_ = id->device_id;
    credential_ = id->credential;

    config_ = dir_.Write("stream-config.json", json{{"display", xvfb_->display()}}.dump());
    std::vector<std::string> hostEnv = env_;
    hostEnv.insert(hostEnv.end(), soundEnv_.begin(), soundEnv_.end());
    auto host = AgentProcess::Start(
        {{"--account-state", identity_, "--worker", std::string(TW_BIN_DIR) + "/tidewell-stream-server", "--config",
          config_, "--development-loopback"},
         hostEnv,
         std::string(TW_BIN_DIR) + "/solvane-host"});
    ASSERT_TRUE(host.ok());
    host_ = std::move(*host);
    ASSERT_TRUE(waitHost("Account host: ready\n", 1)) << host_->Stderr();
  }

  void TearDown() override {
    page_.reset();
    // putenv keeps pointers into env_, which goes with the fixture.
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("XDG_CONFIG_HOME");
  }

  // Waits until the host's standard error holds `text` at least `times` times.
  bool waitHost(const std::string& text, size_t times, std::chrono::seconds limit = 60s) {
    return host_->WaitStderr(text, times, limit);
  }

  std::string signInLink() {
    auto run =
        RunPortalToEnd({"--db", dir_.path() + "/portal.db", "--origin", portal_->Origin(), "--sign-in-link", kOwner});
    EXPECT_EQ(run.code, 0) << run.err;
    return run.out.substr(0, run.out.find('\n'));
  }

  void wait(const std::string& expr, std::chrono::milliseconds limit) {
    base::Error err = page_->Wait(expr, limit);
    auto state = page_->Eval("JSON.stringify(window.tidewellViewer)");
    ASSERT_FALSE(err) << expr << ": " << err.message() << "\nstate: " << (state.ok() ? state->dump() : "?")
                      << "\nhost: " << host_->Stderr() << "\n"
                      << page_->Log();
  }

  json eval(const std::string& expr) {
    auto v = page_->Eval(expr);
    EXPECT_TRUE(v.ok()) << expr << ": " << (v.ok() ? "" : v.error().message());
    return v.ok() ? *v : json();
  }

  // A signed-in browser on the viewer page, streaming. First use of this browser: it enrolls as a viewer,
  // approved by the signed-in owner in one click.
  void openViewer() {
    auto page = BrowserPage::OpenURL(signInLink(), {"--ignore-certificate-errors-spki-list=" + pin_}, 170s);
    ASSERT_TRUE(page.ok()) << page.error().message();
    page_ = std::move(*page);
    ASSERT_FALSE(ClickSignIn(*page_)) << page_->Log();
    ASSERT_TRUE(page_->Goto(portal_->Origin() + "/viewer?host=" + host_id_).ok());
    wait("document.getElementById('approve') !== null", 20s);
    ASSERT_TRUE(page_->Eval("document.getElementById('approve').click(), true").ok());
    wait("window.tidewellViewer.phase === 'connected'", 60s);
    wait("window.tidewellViewer.stats && window.tidewellViewer.stats.framesDecoded > 10", 30s);
  }

  void screenshot(const std::string& name) {
    const std::string shot = (std::filesystem::temp_directory_path() /
                              ("tw-host-viewer-" + name + "-" + std::to_string(::getpid()) + ".png"))
                                 .string();
    ASSERT_FALSE(page_->Screenshot(shot));
    std::cerr << "screenshot: " << shot << "\n";
  }

  // Real clicks: Sound on, Disconnect, Reconnect; then streaming again.
  void reconnectWithSound() {
    ASSERT_FALSE(page_->Click("#sound"));
    EXPECT_EQ(eval("document.getElementById('sound').checked"), true);
    ASSERT_FALSE(page_->Click("#disconnect"));
    wait("window.tidewellViewer.phase === 'ended'", 20s);
    ASSERT_FALSE(page_->Click("#reconnect"));
    wait("window.tidewellViewer.phase === 'connected'", 60s);
    wait("window.tidewellViewer.stats && window.tidewellViewer.stats.framesDecoded > 10", 30s);
    // The choice is remembered for the next visit.
    EXPECT_EQ(eval("localStorage.getItem('tidewell-sound')"), "on");
  }

  // NAME=value entries the host (and with it the agent) gets for its sound server.
  std::vector<std::string> soundEnv_;
  TempDir dir_;
  std::unique_ptr<Xvfb> xvfb_;
  std::unique_ptr<XClient> window_;
  std::unique_ptr<PortalProcess> portal_;
  std::vector<std::string> env_;
  std::string pin_, identity_, config_, host_id_, credential_;
  std::unique_ptr<AgentProcess> host_;
  std::unique_ptr<BrowserPage> page_;
};

TEST_F(HostViewer, ServesThePageSessionAfterSessionUntilTheComputerIsRevoked) {
  ASSERT_NO_FATAL_FAILURE(openViewer());
  json response = eval("window.tidewellViewer.response");
  EXPECT_EQ(eval("document.getElementById('video').videoWidth"), response["width"]);
  EXPECT_EQ(eval("document.getElementById('video').videoHeight"), response["height"]);
  EXPECT_FALSE(response.contains("videoKey")) << response.dump();
  // The picture is the Xvfb desktop: the test window's left half is blue, its right half orange.
  json px = eval(R"((() => {
    const v = document.getElementById('video'); const c = document.createElement('canvas');
    c.width = v.videoWidth; c.height = v.videoHeight; const g = c.getContext('2d'); g.drawImage(v, 0, 0);
    const at = (x, y) => Array.from(g.getImageData(x * c.width, y * c.height, 1, 1).data.slice(0, 3));
    return [at(0.25, 0.5), at(0.75, 0.5)]; })())");
  ASSERT_TRUE(px.is_array() && px.size() == 2) << px.dump();
  EXPECT_NEAR(px[0][2].get<int>(), 0xc0, 40) << px.dump();
  EXPECT_NEAR(px[1][0].get<int>(), 0xe0, 40) << px.dump();
  const std::string shot =
      (std::filesystem::temp_directory_path() / ("tw-host-viewer-" + std::to_string(::getpid()) + ".png")).string();
  ASSERT_FALSE(page_->Screenshot(shot));
  std::cerr << "screenshot: " << shot << "\n";

  // A click and typed text, non-ASCII included, reach the X window.
  json r = eval(
      "(() => { const r = document.getElementById('video').getBoundingClientRect(); "
      "return [r.left + r.width / 4, r.top + r.height / 2]; })()");
  ASSERT_FALSE(page_->Input("mouse.click", {r[0], r[1]}));
  ASSERT_FALSE(page_->Input("keyboard.insertText", {"Grüße 日本"}));
  EXPECT_TRUE(window_->WaitForButtons(2, 30s));
  EXPECT_TRUE(window_->WaitForText("Grüße 日本", 30s)) << window_->Text();

  // The session has its agent; leaving the page ends both.
  std::vector<int> agents = childrenOf(host_->pid());
  EXPECT_EQ(agents.size(), 1u);
  ASSERT_TRUE(page_->Goto(portal_->Origin() + "/").ok());
  ASSERT_TRUE(waitHost("Account host: session-closed\n", 1, 60s)) << host_->Stderr();
  for (int i = 0; i < 100 && !childrenOf(host_->pid()).empty(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(childrenOf(host_->pid()).empty()) << "the session's agent outlived it";

  // The host serves the next session.
  ASSERT_TRUE(page_->Goto(portal_->Origin() + "/viewer?host=" + host_id_).ok());
  wait("window.tidewellViewer.phase === 'connected'", 60s);
  wait("window.tidewellViewer.stats && window.tidewellViewer.stats.framesDecoded > 10", 30s);
  EXPECT_TRUE(waitHost("Account host: connecting\n", 2)) << host_->Stderr();

  // This computer is revoked at the portal: whichever of the inbox poll and the heartbeat meets the refusal
  // first, the host stops with its failure message and status 1.
  Web web(portal_->Origin(), portal_->CAFile());
  auto out = web.Call("/api/account/logout", json::object(), credential_);
  ASSERT_EQ(out.status, 200) << out.body;
  auto st = host_->Wait(60s);
  ASSERT_TRUE(st.has_value()) << host_->Stderr();
  EXPECT_EQ(st->code, 1);
  EXPECT_NE(host_->Stderr().find("Account host stopped; verify access, identity and local worker/config\n"),
            std::string::npos)
      << host_->Stderr();
}

// The agent finds no sound server: a server address where none listens.
class HostViewerWithoutSound : public HostViewer {
 protected:
  void SetUp() override {
    soundEnv_ = {"PULSE_SERVER=unix:" + dir_.path() + "/no-pulse/native"};
    HostViewer::SetUp();
  }
};

TEST_F(HostViewerWithoutSound, SoundIsOffByDefaultAndWhenAskedThePageSaysThereIsNone) {
  // Sound is off until the person turns it on: not asked for, no sound track, the session as it always was.
  ASSERT_NO_FATAL_FAILURE(openViewer());
  EXPECT_EQ(eval("document.getElementById('sound').checked"), false);
  json response = eval("window.tidewellViewer.response");
  EXPECT_FALSE(response.contains("audio")) << response.dump();
  EXPECT_EQ(eval("window.tidewellViewer.sound"), "off");
  EXPECT_EQ(eval("document.getElementById('audio').srcObject === null"), true);
  EXPECT_EQ(eval("document.getElementById('sound-note').hidden"), true);

  // The person turns Sound on and reconnects: the computer has no sound server, so the page says there is
  // no sound, and the picture plays all the same.
  ASSERT_NO_FATAL_FAILURE(reconnectWithSound());
  wait("window.tidewellViewer.sound === 'none'", 30s);
  response = eval("window.tidewellViewer.response");
  EXPECT_EQ(response.value("audio", json()), false) << response.dump();
  EXPECT_EQ(eval("(() => { const n = document.getElementById('sound-note'); "
                 "return !n.hidden && n.getBoundingClientRect().width > 0 ? n.textContent : ''; })()"),
            "This computer has no sound");
  ASSERT_NO_FATAL_FAILURE(screenshot("no-sound"));
}

// A private sound server playing a tone, which the agent captures.
class HostViewerWithSound : public HostViewer {
 protected:
  void SetUp() override {
    auto pulse = PulseServer::Start();
    ASSERT_TRUE(pulse.ok()) << pulse.error().message();
    pulse_ = std::move(*pulse);
    auto tone = pulse_->PlayTone(kTone);
    ASSERT_TRUE(tone.ok()) << tone.error().message();
    tone_ = std::move(*tone);
    soundEnv_ = pulse_->Env();
    HostViewer::SetUp();
  }
  void TearDown() override {
    HostViewer::TearDown();
    tone_.reset();
    pulse_.reset();
  }
  static constexpr int kTone = 440;
  std::unique_ptr<PulseServer> pulse_;
  std::unique_ptr<base::Process> tone_;
};

TEST_F(HostViewerWithSound, TheComputersToneIsHeardInThePage) {
  ASSERT_NO_FATAL_FAILURE(openViewer());
  EXPECT_EQ(eval("window.tidewellViewer.sound"), "off");
  // Turned on, and the Reconnect click is the gesture that lets the browser play at once.
  ASSERT_NO_FATAL_FAILURE(reconnectWithSound());
  wait("window.tidewellViewer.response && window.tidewellViewer.response.audio === true", 30s);
  wait("window.tidewellViewer.sound === 'playing'", 30s);
  EXPECT_EQ(eval("document.getElementById('audio').paused"), false);
  // What the page plays, through an analyser: the loudest frequency is the tone's (bins of 5.9 Hz).
  const std::string listen = R"((() => {
    const ctx = new AudioContext();
    const an = ctx.createAnalyser();
    an.fftSize = 8192;
    ctx.createMediaStreamSource(document.getElementById('audio').srcObject).connect(an);
    const bins = new Float32Array(an.frequencyBinCount);
    window.heard = {peak: 0, level: -Infinity, state: ctx.state};
    setInterval(() => {
      an.getFloatFrequencyData(bins);
      let best = 0;
      for (let i = 1; i < bins.length; i++) if (bins[i] > bins[best]) best = i;
      window.heard = {peak: best * ctx.sampleRate / an.fftSize, level: bins[best], state: ctx.state};
    }, 100);
    return true; })())";
  ASSERT_TRUE(page_->Eval(listen).ok());
  base::Error err =
      page_->Wait("Math.abs(window.heard.peak - " + std::to_string(kTone) + ") < 12 && window.heard.level > -70", 30s);
  EXPECT_FALSE(err) << eval("JSON.stringify(window.heard)") << "\n" << host_->Stderr();
  EXPECT_EQ(eval("window.heard.state"), "running");
  // The picture plays on beside it.
  json before = eval("window.tidewellViewer.stats.framesDecoded");
  wait("window.tidewellViewer.stats.framesDecoded > " + before.dump() + " + 10", 30s);
  EXPECT_EQ(eval("document.getElementById('sound-note').hidden"), true);
  ASSERT_NO_FATAL_FAILURE(screenshot("sound"));
}

// What the page did with the clipboard, seen without changing it: the lengths of the texts it put on the
// browser's clipboard and of the clipboard messages it sent. The test's own copies go through `write`.
const char* kClipboardWatch = R"((() => {
  const write = navigator.clipboard.writeText.bind(navigator.clipboard);
  window.clipWatch = {written: [], sent: [], write};
  navigator.clipboard.writeText = (t) => { window.clipWatch.written.push(new TextEncoder().encode(t).length); return write(t); };
  const send = RTCDataChannel.prototype.send;
  RTCDataChannel.prototype.send = function (d) {
    try { const m = JSON.parse(d); if (m.type === 'clipboard') window.clipWatch.sent.push(new TextEncoder().encode(m.text).length); } catch (e) {}
    return send.call(this, d);
  };
  return true; })())";

// The Clipboard toggle with the real host: the computer's copies (xclip on its Xvfb) reach the browser's
// clipboard, read back as a paste reads it; the browser's copies reach the computer on the paste shortcut;
// the limits hold on both paths; with the toggle off nothing crosses. The person's "Allow" for the
// clipboard is the permission granted to the portal's origin.
TEST_F(HostViewer, SharesTheClipboardWhileTheToggleIsOn) {
  ASSERT_NO_FATAL_FAILURE(openViewer());
  // Granting replaces the origin's grants: the harness's media grant (for loopback candidates) stays in.
  auto granted =
      page_->Cdp("Browser.grantPermissions",
                 {{"origin", portal_->Origin()},
                  {"permissions", {"audioCapture", "videoCapture", "clipboardReadWrite", "clipboardSanitizedWrite"}}});
  ASSERT_TRUE(granted.ok()) << granted.error().message();
  Xclip x(xvfb_->display(), dir_);

  // The browser's clipboard as a paste would read it; the computer's text once it has arrived.
  auto browserClipboard = [&]() -> std::string {
    auto v = page_->Eval("navigator.clipboard.readText()");
    return v.ok() && v->is_string() ? v->get<std::string>() : std::string("(unreadable)");
  };
  auto browserGets = [&](const std::string& want) {
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end) {
      if (browserClipboard() == want) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  };
  // A copy in the browser and the paste shortcut in the picture, as a person pastes into the computer.
  auto pasteFromBrowser = [&](const std::string& text) {
    ASSERT_TRUE(page_->Eval("window.clipWatch.write(" + jsString(text) + ").then(() => true)").ok());
    ASSERT_FALSE(page_->Click("#video"));
    ASSERT_FALSE(page_->Input("keyboard.press", {"Control+V"}));
  };
  auto reconnect = [&] {
    ASSERT_TRUE(page_->Goto(portal_->Origin() + "/viewer?host=" + host_id_).ok());
    wait("window.tidewellViewer.phase === 'connected' && window.tidewellViewer.response", 60s);
    ASSERT_TRUE(page_->Eval(kClipboardWatch).ok());
  };

  for (const bool on : {true, false}) {
    SCOPED_TRACE(on ? "toggle on" : "toggle off");
    // The toggle, clicked as a person does; it applies from the next connection and is remembered.
    if (eval("document.getElementById('clipboard').checked") != on) {
      ASSERT_FALSE(page_->Click("#clipboard"));
    }
    reconnect();
    EXPECT_EQ(eval("document.getElementById('clipboard').checked"), on);
    EXPECT_EQ(eval("window.tidewellViewer.response.clipboard === true"), on);
    if (on) {
      wait("window.tidewellViewer.stats && window.tidewellViewer.stats.framesDecoded > 10", 30s);
      const std::string shot =
          (std::filesystem::temp_directory_path() / ("tw-clipboard-toggle-" + std::to_string(::getpid()) + ".png"))
              .string();
      ASSERT_FALSE(page_->Screenshot(shot));
      std::cerr << "screenshot: " << shot << "\n";

      // The computer to the browser and back, Unicode included.
      const std::string there = "copied on the computer — grüße ✓ 😀 日本語\nline two";
      ASSERT_TRUE(x.own(there));
      EXPECT_TRUE(browserGets(there)) << browserClipboard() << "\n" << host_->Stderr() << page_->Log();
      const std::string here = "copied in the browser: ünïcödé 🎉 <&> \"quoted\"";
      pasteFromBrowser(here);
      EXPECT_TRUE(x.waitFor(here)) << host_->Stderr() << page_->Log();

      // The limits: the page sends at most 60,000 bytes (below the host's 64 KiB line), the agent what fits
      // that line. After each text over its limit a short one follows the same way: the session goes on,
      // and the watch shows the long one never went out or in.
      const size_t fits = 65536 - std::string(R"({"clipboard":""})").size() - 1;
      struct Case {
        bool fromBrowser;
        size_t bytes;
        bool crosses;
      };
      const Case cases[] = {{true, 60000, true}, {true, 60001, false}, {false, fits, true}, {false, fits + 1, false}};
      char fill = 'a';
      for (const Case& c : cases) {
        SCOPED_TRACE((c.fromBrowser ? "from the browser, " : "from the computer, ") + std::to_string(c.bytes) +
                     " bytes");
        const std::string text(c.bytes, fill);
        const std::string marker = std::string("after ") + fill++;
        if (c.fromBrowser) {
          pasteFromBrowser(text);
          if (c.crosses) {
            EXPECT_TRUE(x.waitFor(text)) << "the text within the limit did not cross";
          }
          pasteFromBrowser(marker);
          EXPECT_TRUE(x.waitFor(marker));
          json sent = eval("window.clipWatch.sent");
          EXPECT_EQ(std::count(sent.begin(), sent.end(), json(c.bytes)), c.crosses ? 1 : 0) << sent.dump();
        } else {
          ASSERT_TRUE(x.own(text));
          ASSERT_TRUE(x.waitFor(text));
          if (c.crosses) {
            EXPECT_TRUE(browserGets(text)) << "the text within the limit did not cross";
          }
          ASSERT_TRUE(x.own(marker));
          EXPECT_TRUE(browserGets(marker));
          json written = eval("window.clipWatch.written");
          EXPECT_EQ(std::count(written.begin(), written.end(), json(c.bytes)), c.crosses ? 1 : 0) << written.dump();
        }
      }
    } else {
      // Nothing crosses: a copy on each side, then keys typed in the picture reach the computer after
      // anything the page did with them.
      ASSERT_TRUE(x.own("kept on the computer"));
      ASSERT_TRUE(x.waitFor("kept on the computer"));
      pasteFromBrowser("kept in the browser");
      window_->Clear();
      ASSERT_FALSE(page_->Input("keyboard.type", {"ok"}));
      EXPECT_TRUE(window_->WaitForText("ok", 30s)) << window_->Text();
      EXPECT_EQ(browserClipboard(), "kept in the browser");
      EXPECT_EQ(x.read(), "kept on the computer");
      EXPECT_TRUE(x.stillOwns());
      EXPECT_EQ(eval("window.clipWatch.sent.length + window.clipWatch.written.length"), 0);
    }
  }
}

}  // namespace
}  // namespace tw::test
