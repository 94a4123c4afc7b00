// The person's path in Debian's Chromium as a person has it: no WebRTC, mDNS, media or loopback switches
// (only headless, no sandbox as root, and the development CA trusted through the NSS database of the
// browser's own home), real clicks and real form posts, and no request header set by the test. The portal
// (--dev-tls, listening on a LAN address) and solvane-host with the real agent on a private Xvfb share one
// private network namespace, Chromium has another; a veth pair joins them (see support/lan_network.h and
// support/lan_rig.h), so the browser's mDNS candidates, its Origin and Host are what they are on a LAN.
// Each test is one rig; a second browser profile, where a case needs one, runs beside the first.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/lan_rig.h"
#include "support/loopback_network.h"
#include "support/test_watchdog.h"

namespace tw::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Before any thread exists: the suite's own network namespace, which the LAN then joins to another.
const base::Error kOwnNetwork = EnterLoopbackNetwork();
[[maybe_unused]] const bool kWatchdog = InstallTestWatchdog(std::chrono::seconds(240));

std::string js(const std::string& s) { return json(s).dump(); }

class LanBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kOwnNetwork) GTEST_SKIP() << "no network namespace of its own: " << kOwnNetwork.message();
    auto lan = LanNetwork::Create();
    if (!lan.ok()) GTEST_SKIP() << "no private LAN: " << lan.error().message();
    auto rig = LanRig::Start(std::move(*lan), dir_.path());
    ASSERT_TRUE(rig.ok()) << rig.error().message();
    rig_ = std::move(*rig);
    browser_ = startBrowser("profile");
    ASSERT_TRUE(browser_);
  }

  void TearDown() override {
    browser_.reset();
    rig_.reset();
  }

  std::unique_ptr<CdpBrowser> startBrowser(const std::string& name) {
    auto b = rig_->StartBrowser(name);
    EXPECT_TRUE(b.ok()) << b.error().message();
    return b.ok() ? std::move(*b) : nullptr;
  }
  void signIn(CdpBrowser& b) {
    base::Error e = rig_->SignIn(b);
    ASSERT_FALSE(e) << e.message();
  }
  void enrollHost(const std::string& name) {
    base::Error e = rig_->EnrollHost(*browser_, name);
    ASSERT_FALSE(e) << e.message();
  }
  void startHost() {
    base::Error e = rig_->StartHost();
    ASSERT_FALSE(e) << e.message();
  }
  std::string origin() { return rig_->portal().Origin(); }

  // Waits until the host's standard error holds `text` at least `times` times.
  bool waitHost(const std::string& text, size_t times, std::chrono::seconds limit = 60s) {
    return rig_->host()->WaitStderr(text, times, limit);
  }
  std::string hostStderr() { return rig_->host() ? rig_->host()->Stderr() : ""; }

  std::string bodyText(CdpBrowser& b) { return LanRig::BodyText(b); }
  std::string bodyText() { return bodyText(*browser_); }
  void waitPage(CdpBrowser& b, const std::string& expr, std::chrono::milliseconds limit) {
    base::Error err = rig_->WaitPage(b, expr, limit);
    ASSERT_FALSE(err) << err.message();
  }
  void waitPage(const std::string& expr, std::chrono::milliseconds limit) { waitPage(*browser_, expr, limit); }
  json eval(CdpBrowser& b, const std::string& expr) {
    auto v = b.Eval(expr);
    EXPECT_TRUE(v.ok()) << expr << ": " << (v.ok() ? "" : v.error().message());
    return v.ok() ? *v : json();
  }

  void screenshot(CdpBrowser& b, const std::string& what) {
    const std::string shot =
        (std::filesystem::temp_directory_path() / ("tw-lan-" + what + "-" + std::to_string(::getpid()) + ".png"))
            .string();
    ASSERT_FALSE(b.Screenshot(shot));
    std::cerr << "screenshot: " << shot << "\n";
  }

  // A new browser: Connect on the owner's list, the page enrolls it and the owner approves with the page's
  // click. The viewer's address comes back in viewer.
  void connectNew(CdpBrowser& b, std::string* viewer = nullptr) {
    ASSERT_FALSE(b.Navigate(origin() + "/"));
    ASSERT_NO_FATAL_FAILURE(waitPage(b, "document.querySelector('a.button') !== null", 20s));
    if (viewer) *viewer = eval(b, "document.querySelector('a.button').href").get<std::string>();
    ASSERT_FALSE(b.ClickOn("a.button"));
    ASSERT_NO_FATAL_FAILURE(waitPage(b, "document.getElementById('approve') !== null", 30s));
    ASSERT_FALSE(b.ClickOn("#approve"));
  }

  // The viewer streams the Xvfb desktop: the test window's left half blue, its right half orange.
  void waitStreaming(CdpBrowser& b) {
    ASSERT_NO_FATAL_FAILURE(waitPage(b, "window.tidewellViewer && window.tidewellViewer.phase === 'connected'", 60s));
    ASSERT_NO_FATAL_FAILURE(
        waitPage(b, "window.tidewellViewer.stats && window.tidewellViewer.stats.framesDecoded > 10", 30s));
    auto px = b.Eval(R"((() => {
      const v = document.getElementById('video'); const c = document.createElement('canvas');
      c.width = v.videoWidth; c.height = v.videoHeight; const g = c.getContext('2d'); g.drawImage(v, 0, 0);
      const at = (x, y) => Array.from(g.getImageData(x * c.width, y * c.height, 1, 1).data.slice(0, 3));
      return [at(0.25, 0.5), at(0.75, 0.5)]; })())");
    ASSERT_TRUE(px.ok() && px->is_array() && px->size() == 2) << (px.ok() ? px->dump() : px.error().message());
    for (int i = 0; i < 3; ++i) {
      EXPECT_NEAR((*px)[0][i].get<int>(), static_cast<int>(LanRig::kLeft >> (16 - 8 * i) & 0xff), 40) << px->dump();
      EXPECT_NEAR((*px)[1][i].get<int>(), static_cast<int>(LanRig::kRight >> (16 - 8 * i) & 0xff), 40) << px->dump();
    }
  }
  void waitStreaming() { waitStreaming(*browser_); }

  // The first browser streams Desk as a new viewer; a second profile, signed in as the owner, is on "/".
  void streamBesideASecondBrowser(const std::string& name, std::unique_ptr<CdpBrowser>* second) {
    ASSERT_NO_FATAL_FAILURE(signIn(*browser_));
    ASSERT_NO_FATAL_FAILURE(enrollHost("Desk"));
    ASSERT_NO_FATAL_FAILURE(startHost());
    ASSERT_NO_FATAL_FAILURE(connectNew(*browser_));
    ASSERT_NO_FATAL_FAILURE(waitStreaming());
    *second = startBrowser(name);
    ASSERT_TRUE(*second);
    ASSERT_NO_FATAL_FAILURE(signIn(**second));
  }

  // The first three cells of a row of the owner's list.
  json cells(CdpBrowser& b, const std::string& row) {
    return eval(b, "(() => { const r = document.querySelector(" + js(row) +
                       "); return r ? Array.from(r.cells).slice(0, 3).map((c) => c.textContent) : null; })()");
  }

  TempDir dir_;
  std::unique_ptr<LanRig> rig_;
  std::unique_ptr<CdpBrowser> browser_;
};

TEST_F(LanBrowser, SignInApproveAComputerAndSignOut) {
  ASSERT_NO_FATAL_FAILURE(signIn(*browser_));
  ASSERT_NO_FATAL_FAILURE(enrollHost("Desk"));
  ASSERT_FALSE(browser_->Navigate(origin() + "/"));
  waitPage("document.querySelector('td') && document.querySelector('td').textContent === 'Desk'", 20s);
  ASSERT_FALSE(browser_->ClickOn("header form button[type=submit]"));
  waitPage("document.body.innerText.includes('Sign-in links are made')", 20s);
  ASSERT_FALSE(browser_->Navigate(origin() + "/"));
  EXPECT_EQ(bodyText().find("Your computers"), std::string::npos) << "signed out for good: " << bodyText();
}

TEST_F(LanBrowser, ConnectsANewBrowserThenAsEnrolledAndAfterTheSessionEnds) {
  ASSERT_NO_FATAL_FAILURE(signIn(*browser_));
  ASSERT_NO_FATAL_FAILURE(enrollHost("Desk"));
  ASSERT_NO_FATAL_FAILURE(startHost());

  std::string viewer;
  ASSERT_NO_FATAL_FAILURE(connectNew(*browser_, &viewer));
  ASSERT_NO_FATAL_FAILURE(waitStreaming());
  ASSERT_NO_FATAL_FAILURE(screenshot(*browser_, "viewer"));

  // The session ends from the page; Reconnect opens the next one, with no enrollment this time.
  waitPage("!document.getElementById('disconnect').disabled", 10s);
  ASSERT_FALSE(browser_->ClickOn("#disconnect"));
  ASSERT_TRUE(waitHost("Account host: session-closed\n", 1)) << hostStderr();
  waitPage("!document.getElementById('ended').hidden", 20s);
  ASSERT_FALSE(browser_->ClickOn("#reconnect"));
  ASSERT_NO_FATAL_FAILURE(waitStreaming());

  // An enrolled browser that opens the viewer again connects at once.
  ASSERT_FALSE(browser_->Navigate(viewer));
  ASSERT_NO_FATAL_FAILURE(waitStreaming());
  EXPECT_EQ(browser_->Eval("document.getElementById('approve') === null")->get<bool>(), true);
  EXPECT_TRUE(waitHost("Account host: connecting\n", 3)) << hostStderr();
}

// A second browser of the account is told at once that the computer serves another viewer; once the
// host has stopped, that it is offline. The host is stopped by its PID and the test waits out the
// portal's real 45 s bound (watching the owner's list, as a person would) instead of marking the host
// unseen in the database: the portal holds recent sightings in memory over the stored one, so a
// back-dated record would not make a host it has just seen offline, and waiting checks the bound itself.
TEST_F(LanBrowser, ABusyThenAnOfflineComputerIsSaidAtOnce) {
  std::unique_ptr<CdpBrowser> second;
  ASSERT_NO_FATAL_FAILURE(streamBesideASecondBrowser("second", &second));
  std::string viewer;
  ASSERT_NO_FATAL_FAILURE(connectNew(*second, &viewer));
  const auto approved = std::chrono::steady_clock::now();
  const std::string busy = "Desk is in use by another viewer; try again when that session ends";
  // Well inside the 45 s the page used to wait for a host that never answered.
  ASSERT_NO_FATAL_FAILURE(waitPage(*second, "window.tidewellViewer.phase === 'ended'", 20s));
  std::cerr
      << "busy answer shown "
      << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - approved).count()
      << " ms after the approval click\n";
  EXPECT_EQ(eval(*second, "window.tidewellViewer.error"), busy);
  EXPECT_NE(bodyText(*second).find(busy), std::string::npos) << bodyText(*second);
  EXPECT_EQ(eval(*browser_, "window.tidewellViewer.phase"), "connected") << "the first viewer is not disturbed";
  EXPECT_EQ(hostStderr().find("Account host: connecting\n", hostStderr().find("Account host: connecting\n") + 1),
            std::string::npos)
      << "the host never heard of the busy attempt: " << hostStderr();

  base::Error stopped = rig_->StopHost();
  ASSERT_FALSE(stopped) << stopped.message();
  ASSERT_NO_FATAL_FAILURE(waitPage(*browser_, "window.tidewellViewer.phase === 'ended'", 45s));
  const std::string hostRow = "#computers tr[data-device=\"" + rig_->hostID() + "\"]";
  bool offline = false;
  for (auto end = std::chrono::steady_clock::now() + 90s; !offline && std::chrono::steady_clock::now() < end;) {
    ASSERT_FALSE(second->Navigate(origin() + "/"));
    ASSERT_NO_FATAL_FAILURE(waitPage(*second, "document.querySelector(" + js(hostRow) + ") !== null", 20s));
    offline = cells(*second, hostRow)[2] == "Offline";
    // The list does not refresh by itself: a person reloads it now and then.
    if (!offline) std::this_thread::sleep_for(2s);
  }
  ASSERT_TRUE(offline) << bodyText(*second);

  // This browser is enrolled now: the viewer asks the portal straight away and says why not.
  ASSERT_FALSE(second->Navigate(viewer));
  ASSERT_NO_FATAL_FAILURE(waitPage(*second, "window.tidewellViewer.phase === 'ended'", 20s));
  const std::string said = eval(*second, "window.tidewellViewer.error").get<std::string>();
  EXPECT_TRUE(
      std::regex_match(said, std::regex(R"(Desk is offline \(last seen (less than a minute ago|1 minute ago)\))")))
      << said;
  EXPECT_NE(bodyText(*second).find(said), std::string::npos) << bodyText(*second);
  ASSERT_NO_FATAL_FAILURE(screenshot(*second, "offline"));
}

// The owner's list on "/" in a second browser profile: the computer and the viewer in use, Remove and its
// confirmation by real clicks; the streaming page sees its session end, and its credential is refused.
TEST_F(LanBrowser, TheOwnerRemovesAViewerDuringItsSession) {
  std::unique_ptr<CdpBrowser> owner;
  ASSERT_NO_FATAL_FAILURE(streamBesideASecondBrowser("owner", &owner));
  const std::string hostRow = "#computers tr[data-device=\"" + rig_->hostID() + "\"]";
  const std::string viewerRow = "#viewers tr[data-device]";
  ASSERT_NO_FATAL_FAILURE(waitPage(*owner, "document.querySelector(" + js(viewerRow) + ") !== null", 20s));
  EXPECT_EQ(cells(*owner, hostRow), json::array({"Desk", "computer", "In use"}));
  json viewerCells = cells(*owner, viewerRow);
  ASSERT_TRUE(viewerCells.is_array() && viewerCells.size() == 3u) << viewerCells;
  const std::string viewerName = viewerCells[0].get<std::string>();
  EXPECT_EQ(viewerName.rfind("Chromium on Linux, ", 0), 0u) << viewerName;
  EXPECT_EQ(viewerCells[1], "viewer");
  EXPECT_EQ(viewerCells[2], "In use");
  const std::string viewerID = eval(*owner, "document.querySelector(" + js(viewerRow) + ").dataset.device");
  ASSERT_NO_FATAL_FAILURE(screenshot(*owner, "devices"));

  ASSERT_FALSE(owner->ClickOn("#viewers tr[data-device=\"" + viewerID + "\"] form[action='/devices/remove'] button"));
  ASSERT_NO_FATAL_FAILURE(waitPage(
      *owner, "document.readyState === 'complete' && document.getElementById('confirm-remove') !== null", 20s));
  EXPECT_NE(bodyText(*owner).find(viewerName), std::string::npos) << "the confirmation names the viewer";
  ASSERT_FALSE(owner->ClickOn("#confirm-remove"));
  ASSERT_NO_FATAL_FAILURE(waitPage(*owner,
                                   "document.getElementById('viewers') !== null && "
                                   "document.querySelector('#viewers tr[data-device]') === null",
                                   20s));
  ASSERT_NO_FATAL_FAILURE(waitPage("window.tidewellViewer.phase === 'ended'", 15s));
  EXPECT_TRUE(waitHost("Account host: session-closed\n", 1, 20s)) << "the removed viewer's session goes on";
  ASSERT_FALSE(owner->Navigate(origin() + "/"));
  EXPECT_EQ(cells(*owner, hostRow)[2], "Online");

  // The removed browser's credential is refused from now on.
  ASSERT_FALSE(browser_->ClickOn("#reconnect"));
  ASSERT_NO_FATAL_FAILURE(waitPage("window.tidewellViewer.error !== ''", 20s));
  const std::string refused = "This browser is no longer allowed to connect. Enroll it again.";
  EXPECT_EQ(eval(*browser_, "window.tidewellViewer.error"), refused);
  EXPECT_NE(bodyText().find(refused), std::string::npos) << bodyText();
}

// The portal's own STUN responder (on the listen IP, UDP 3478, by default) answers Chromium's STUN client
// with the address it sees, which the browser then offers as its server-reflexive candidate.
TEST_F(LanBrowser, TheBrowserLearnsItsAddressFromThePortalsStunResponder) {
  EXPECT_NE(rig_->portal().StartOutput().find(std::string("STUN responder on ") + LanNetwork::kHere +
                                              ":3478 (not in the connectivity policy"),
            std::string::npos)
      << rig_->portal().StartOutput();
  ASSERT_FALSE(browser_->Navigate(origin() + "/"));
  ASSERT_TRUE(browser_
                  ->Eval(std::string(R"((() => {
    window.srflx = [];
    const pc = new RTCPeerConnection({iceServers: [{urls: 'stun:)") +
                         LanNetwork::kHere + R"(:3478'}]});
    pc.onicecandidate = (e) => { if (e.candidate && e.candidate.type === 'srflx') window.srflx.push(e.candidate.address); };
    pc.createDataChannel('probe');
    pc.createOffer().then((o) => pc.setLocalDescription(o));
    window.probe = pc;
    return true; })())")
                  .ok());
  ASSERT_NO_FATAL_FAILURE(waitPage("window.srflx.length > 0", 20s));
  EXPECT_EQ(browser_->Eval("window.srflx[0]")->get<std::string>(), LanNetwork::kThere);
}

}  // namespace
}  // namespace tw::test
