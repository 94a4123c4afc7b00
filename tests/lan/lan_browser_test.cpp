// The person's path in Debian's Chromium as a person has it: no WebRTC, mDNS, media or loopback switches
// (only headless, no sandbox as root, and the development CA trusted through the NSS database of the
// browser's own home), real clicks and real form posts, and no request header set by the test. The portal
// (--dev-tls, listening on a LAN address) and solvane-host with the real agent on a private Xvfb share one
// private network namespace, Chromium has another; a veth pair joins them (see support/lan_network.h), so
// the browser's mDNS candidates, its Origin and Host are what they are on a LAN.
//
// LanBrowser is the fixture for more cases (a busy host, an offline host, a viewer removed during its
// session): sign in, enroll and start the host, open the viewer and look at the picture with its helpers.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/agent_process.h"
#include "support/cdp_browser.h"
#include "support/lan_network.h"
#include "support/loopback_network.h"
#include "support/portal_process.h"
#include "support/test_watchdog.h"
#include "support/x_client.h"
#include "support/xvfb.h"

namespace tw::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Before any thread exists: the suite's own network namespace, which the LAN then joins to another.
const base::Error kOwnNetwork = EnterLoopbackNetwork();
[[maybe_unused]] const bool kWatchdog = InstallTestWatchdog(std::chrono::seconds(240));

const char* kOwner = "owner@example.org";
constexpr uint32_t kLeft = 0x2060c0, kRight = 0xe08020;

class LanBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kOwnNetwork) GTEST_SKIP() << "no network namespace of its own: " << kOwnNetwork.message();
    auto lan = LanNetwork::Create();
    if (!lan.ok()) GTEST_SKIP() << "no private LAN: " << lan.error().message();
    lan_ = std::move(*lan);

    auto x = Xvfb::Start(1280, 720);
    ASSERT_TRUE(x.ok()) << x.error().message();
    xvfb_ = std::move(*x);
    XClient::Spec layout;
    layout.left = kLeft;
    layout.right = kRight;
    auto w = XClient::Open(xvfb_->display(), layout);
    ASSERT_TRUE(w.ok()) << w.error().message();
    window_ = std::move(*w);

    // The namespace is the test's own, so the portal takes its usual port there.
    portal_ = PortalProcess::Start({"--listen", std::string(LanNetwork::kHere) + ":8443", "--dev-tls",
                                    dir_.path() + "/tls", "--db", dir_.path() + "/portal.db", "--add-account", kOwner,
                                    "--sign-in-link", kOwner});
    ASSERT_TRUE(portal_);
    ASSERT_EQ(portal_->Origin(), std::string("https://") + LanNetwork::kHere + ":8443");
    env_ = {"SSL_CERT_FILE=" + portal_->CAFile(), "XDG_CONFIG_HOME=" + dir_.path() + "/config"};
    ASSERT_NO_FATAL_FAILURE(startBrowser());
  }

  void TearDown() override {
    browser_.reset();
    host_.reset();
    portal_.reset();
    lan_.reset();
  }

  // Chromium in the other namespace, trusting the development CA as a person would install it: in the NSS
  // database of the user's home.
  void startBrowser() {
    const std::string home = dir_.path() + "/home";
    const std::string db = home + "/.pki/nssdb";
    std::filesystem::create_directories(db);
    for (std::vector<std::string> args :
         {std::vector<std::string>{"-N", "-d", "sql:" + db, "--empty-password"},
          {"-A", "-d", "sql:" + db, "-t", "C,,", "-n", "Tidewell development CA", "-i", portal_->CAFile()}}) {
      auto certutil = AgentProcess::Start({args, {}, "/usr/bin/certutil"});
      ASSERT_TRUE(certutil.ok()) << certutil.error().message();
      auto st = (*certutil)->Wait(30s);
      ASSERT_TRUE(st && st->code == 0) << "certutil (libnss3-tools): " << (*certutil)->Stderr();
    }
    auto b = CdpBrowser::Start(dir_.path() + "/profile", {}, {lan_->There(), {"HOME=" + home}});
    ASSERT_TRUE(b.ok()) << b.error().message();
    browser_ = std::move(*b);
  }

  // The owner signs in with the link the portal printed.
  void signIn() {
    ASSERT_FALSE(browser_->Navigate(portal_->SignInLink()));
    // The link only shows the account; its button signs in.
    waitPage("document.getElementById('sign-in') !== null", 20s);
    ASSERT_FALSE(browser_->ClickOn("#sign-in"));
    waitPage("document.body.innerText.includes('Your computers')", 20s);
  }

  // This computer enrolls with the agent's own command; the owner types its code on /verify and approves.
  void enrollHost(const std::string& name) {
    identity_ = dir_.path() + "/state/host.json";
    auto login = AgentProcess::Start({{"--account-login", "--account-url", portal_->Origin(), "--account-state",
                                       identity_, "--account-name", name},
                                      env_});
    ASSERT_TRUE(login.ok());
    std::string code;
    for (auto end = std::chrono::steady_clock::now() + 30s; code.empty() && std::chrono::steady_clock::now() < end;) {
      std::smatch m;
      std::string err = (*login)->Stderr();
      if (std::regex_search(err, m, std::regex("\\b([A-Z]{4}-[A-Z]{4})\\b"))) code = m[1];
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_FALSE(code.empty()) << (*login)->Stderr();
    ASSERT_FALSE(browser_->Navigate(portal_->Origin() + "/verify"));
    ASSERT_FALSE(browser_->ClickOn("input[name=code]"));
    ASSERT_FALSE(browser_->InsertText(code));
    ASSERT_FALSE(browser_->ClickOn("form[action='/verify'] button[type=submit]"));
    waitPage("document.querySelector('button[value=approve]') !== null", 20s);
    EXPECT_TRUE(bodyText().find(name) != std::string::npos) << bodyText();
    ASSERT_FALSE(browser_->ClickOn("button[value=approve]"));
    waitPage("document.querySelector('h1') && document.querySelector('h1').textContent === 'Approved'", 20s);
    auto st = (*login)->Wait(60s);
    ASSERT_TRUE(st && st->code == 0) << (*login)->Stderr();
  }

  // solvane-host as installed: no development switch, so its sessions offer the LAN address.
  void startHost() {
    std::string config = dir_.Write("stream-config.json", json{{"display", xvfb_->display()}}.dump());
    auto host = AgentProcess::Start({{"--account-state", identity_, "--worker",
                                      std::string(TW_BIN_DIR) + "/tidewell-stream-server", "--config", config},
                                     env_,
                                     std::string(TW_BIN_DIR) + "/solvane-host"});
    ASSERT_TRUE(host.ok());
    host_ = std::move(*host);
    ASSERT_TRUE(waitHost("Account host: ready\n", 1)) << host_->Stderr();
  }

  // Waits until the host's standard error holds `text` at least `times` times.
  bool waitHost(const std::string& text, size_t times, std::chrono::seconds limit = 60s) {
    return host_->WaitStderr(text, times, limit);
  }

  std::string bodyText() {
    auto v = browser_->Eval("document.body ? document.body.innerText : ''");
    return v.ok() && v->is_string() ? v->get<std::string>() : "";
  }

  void waitPage(const std::string& expr, std::chrono::milliseconds limit) {
    base::Error err = browser_->WaitFor(expr, limit);
    auto state = browser_->Eval("JSON.stringify(window.tidewellViewer || null)");
    ASSERT_FALSE(err) << err.message() << "\npage: " << bodyText()
                      << "\nviewer: " << (state.ok() ? state->dump() : "?")
                      << "\nhost: " << (host_ ? host_->Stderr() : "") << "\nportal: " << portal_->Stderr();
  }

  // The viewer streams the Xvfb desktop: the test window's left half blue, its right half orange.
  void waitStreaming() {
    ASSERT_NO_FATAL_FAILURE(waitPage("window.tidewellViewer && window.tidewellViewer.phase === 'connected'", 60s));
    ASSERT_NO_FATAL_FAILURE(
        waitPage("window.tidewellViewer.stats && window.tidewellViewer.stats.framesDecoded > 10", 30s));
    auto px = browser_->Eval(R"((() => {
      const v = document.getElementById('video'); const c = document.createElement('canvas');
      c.width = v.videoWidth; c.height = v.videoHeight; const g = c.getContext('2d'); g.drawImage(v, 0, 0);
      const at = (x, y) => Array.from(g.getImageData(x * c.width, y * c.height, 1, 1).data.slice(0, 3));
      return [at(0.25, 0.5), at(0.75, 0.5)]; })())");
    ASSERT_TRUE(px.ok() && px->is_array() && px->size() == 2) << (px.ok() ? px->dump() : px.error().message());
    for (int i = 0; i < 3; ++i) {
      EXPECT_NEAR((*px)[0][i].get<int>(), static_cast<int>(kLeft >> (16 - 8 * i) & 0xff), 40) << px->dump();
      EXPECT_NEAR((*px)[1][i].get<int>(), static_cast<int>(kRight >> (16 - 8 * i) & 0xff), 40) << px->dump();
    }
  }

  TempDir dir_;
  std::unique_ptr<LanNetwork> lan_;
  std::unique_ptr<Xvfb> xvfb_;
  std::unique_ptr<XClient> window_;
  std::unique_ptr<PortalProcess> portal_;
  std::vector<std::string> env_;
  std::unique_ptr<CdpBrowser> browser_;
  std::string identity_;
  std::unique_ptr<AgentProcess> host_;
};

TEST_F(LanBrowser, SignInApproveAComputerAndSignOut) {
  ASSERT_NO_FATAL_FAILURE(signIn());
  ASSERT_NO_FATAL_FAILURE(enrollHost("Desk"));
  ASSERT_FALSE(browser_->Navigate(portal_->Origin() + "/"));
  waitPage("document.querySelector('td') && document.querySelector('td').textContent === 'Desk'", 20s);
  ASSERT_FALSE(browser_->ClickOn("header form button[type=submit]"));
  waitPage("document.body.innerText.includes('Sign-in links are made')", 20s);
  ASSERT_FALSE(browser_->Navigate(portal_->Origin() + "/"));
  EXPECT_EQ(bodyText().find("Your computers"), std::string::npos) << "signed out for good: " << bodyText();
}

TEST_F(LanBrowser, ConnectsANewBrowserThenAsEnrolledAndAfterTheSessionEnds) {
  ASSERT_NO_FATAL_FAILURE(signIn());
  ASSERT_NO_FATAL_FAILURE(enrollHost("Desk"));
  ASSERT_NO_FATAL_FAILURE(startHost());

  // A new browser: Connect on the list, the page enrolls it and the owner approves with the page's click.
  ASSERT_FALSE(browser_->Navigate(portal_->Origin() + "/"));
  waitPage("document.querySelector('a.button') !== null", 20s);
  auto link = browser_->Eval("document.querySelector('a.button').href");
  ASSERT_TRUE(link.ok() && link->is_string());
  const std::string viewer = link->get<std::string>();
  ASSERT_FALSE(browser_->ClickOn("a.button"));
  waitPage("document.getElementById('approve') !== null", 30s);
  ASSERT_FALSE(browser_->ClickOn("#approve"));
  ASSERT_NO_FATAL_FAILURE(waitStreaming());
  const std::string shot = (std::filesystem::temp_directory_path() /
                            ("tw-lan-viewer-" + std::to_string(::getpid()) + ".png"))
                               .string();
  ASSERT_FALSE(browser_->Screenshot(shot));
  std::cerr << "screenshot: " << shot << "\n";

  // The session ends from the page; Reconnect opens the next one, with no enrollment this time.
  waitPage("!document.getElementById('disconnect').disabled", 10s);
  ASSERT_FALSE(browser_->ClickOn("#disconnect"));
  ASSERT_TRUE(waitHost("Account host: session-closed\n", 1)) << host_->Stderr();
  waitPage("!document.getElementById('ended').hidden", 20s);
  ASSERT_FALSE(browser_->ClickOn("#reconnect"));
  ASSERT_NO_FATAL_FAILURE(waitStreaming());

  // An enrolled browser that opens the viewer again connects at once.
  ASSERT_FALSE(browser_->Navigate(viewer));
  ASSERT_NO_FATAL_FAILURE(waitStreaming());
  EXPECT_EQ(browser_->Eval("document.getElementById('approve') === null")->get<bool>(), true);
  EXPECT_TRUE(waitHost("Account host: connecting\n", 3)) << host_->Stderr();
}

// The portal's own STUN responder (on the listen IP, UDP 3478, by default) answers Chromium's STUN client
// with the address it sees, which the browser then offers as its server-reflexive candidate.
TEST_F(LanBrowser, TheBrowserLearnsItsAddressFromThePortalsStunResponder) {
  EXPECT_NE(portal_->StartOutput().find(std::string("STUN responder on ") + LanNetwork::kHere +
                                        ":3478 (not in the connectivity policy"),
            std::string::npos)
      << portal_->StartOutput();
  ASSERT_FALSE(browser_->Navigate(portal_->Origin() + "/"));
  ASSERT_TRUE(browser_->Eval(std::string(R"((() => {
    window.srflx = [];
    const pc = new RTCPeerConnection({iceServers: [{urls: 'stun:)") + LanNetwork::kHere + R"(:3478'}]});
    pc.onicecandidate = (e) => { if (e.candidate && e.candidate.type === 'srflx') window.srflx.push(e.candidate.address); };
    pc.createDataChannel('probe');
    pc.createOffer().then((o) => pc.setLocalDescription(o));
    window.probe = pc;
    return true; })())").ok());
  ASSERT_NO_FATAL_FAILURE(waitPage("window.srflx.length > 0", 20s));
  EXPECT_EQ(browser_->Eval("window.srflx[0]")->get<std::string>(), LanNetwork::kThere);
}

}  // namespace
}  // namespace tw::test
