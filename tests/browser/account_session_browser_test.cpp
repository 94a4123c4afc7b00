// A whole browser session: Debian's Chromium offers through the account service on loopback (TLS, test
// CA), the host answers with the real WebRTC peer, and the real agent streams a private Xvfb to the page.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/base64.h"
#include "base/chan.h"
#include "browser/account_session.h"
#include "support/account_fixture.h"
#include "support/browser_page.h"
#include "support/x_client.h"
#include "support/xvfb.h"

namespace tw::browser {
namespace {

using namespace std::chrono_literals;
using accounttest::AccountService;
using accounttest::MakeDevice;
using accounttest::MakeSession;
using accounttest::ScopedEnv;
using accounttest::ServiceAnswer;
using accounttest::ServiceRequest;
using accounttest::SessionJSON;
using accounttest::TempDir;
using accounttest::TestDevice;
using nlohmann::json;
using rendezvous::AccountSession;
using rendezvous::Signal;

// Chromium offers only H.264 in packetization mode 1 with the constrained baseline profile, so that the
// offer fits in one signal (at most 4095 bytes of description).
const char* kH264Only = R"((() => {
  const add = RTCPeerConnection.prototype.addTransceiver;
  RTCPeerConnection.prototype.addTransceiver = function(...args) {
    const tr = add.apply(this, args);
    const caps = RTCRtpReceiver.getCapabilities('video').codecs.filter((c) =>
        c.mimeType === 'video/H264' && /packetization-mode=1/.test(c.sdpFmtpLine || '') &&
        /profile-level-id=42e01f/.test(c.sdpFmtpLine || ''));
    tr.setCodecPreferences(caps);
    return tr;
  };
  return true;
})())";

class AccountSessionBrowser : public ::testing::Test {
 protected:
  // Every handler and request lookup below is keyed by this path, for example
  // /api/connect/<id>/poll. It uses the id of pending_, so a copy of that session must keep its id
  // for the handlers to match.
  std::string path(const std::string& op) const { return "/api/connect/" + pending_.id + "/" + op; }

  // The host's published signals, verified with its key.
  std::vector<Signal> published() const {
    // Signals come out in the order the service recorded them, which is why the tests can index
    // the result. One with a bad signature fails the test and is left out, so the size checks
    // notice it as well.
    std::vector<Signal> out;
    auto key = base::Base64RawURLDecode(host_.peer.public_key);
    for (const auto& r : svc_.Requests(path("signal"))) {
      auto s = rendezvous::Verify(*key, json::parse(r.body)["jws"].get<std::string>());
      EXPECT_TRUE(s.ok()) << s.error().message();
      if (s.ok()) out.push_back(*s);
    }
    return out;
  }

  // Members are built in declaration order and this order matters: the directory exists before
  // xdg_ points into it, and the service runs before its CA file and origin are used. Destruction
  // runs in reverse, so the environment guards go before what they refer to.
  TempDir tmp_;
  ScopedEnv xdg_{"XDG_CONFIG_HOME", tmp_ / "config"};
  AccountService svc_;
  ScopedEnv trust_{"SSL_CERT_FILE", svc_.CAFile()};
  ScopedEnv trustDir_{"SSL_CERT_DIR", std::nullopt};
  TestDevice host_ = MakeDevice(svc_.Origin(), "Desk");
  TestDevice viewer_ = MakeDevice(svc_.Origin(), "Browser");
  // The expiry comes from the real clock here. The browser steps can take longer than 30 seconds,
  // so a test that streams has to answer lease renewals too.
  AccountSession pending_ = MakeSession(host_, viewer_, "webrtc", "pending", std::time(nullptr) + 30, "browser");
};

TEST_F(AccountSessionBrowser, ChromiumSeesTheDesktopAndClosingEndsTheSession) {
  auto x = test::Xvfb::Start(1280, 720);
  ASSERT_TRUE(x.ok()) << x.error().message();
  // Something to see and to type into: a window over the whole screen, red on the left, blue on the right.
  test::XClient::Spec layout;
  // Colours are 24-bit RGB, so 0xFF0000 is pure red and should come back from the decoded frame as
  // about (255, 0, 0).
  layout.left = 0xFF0000;
  layout.right = 0x0000FF;
  auto window = test::XClient::Open((*x)->display(), layout);
  ASSERT_TRUE(window.ok()) << window.error().message();
  std::string config = tmp_ / "stream-config.json";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the agent is given its path.
  std::ofstream(config) << json{{"display", (*x)->display()}}.dump();

  // Only the state differs from the invitation. The id, both peers and the transport stay the
  // same, so the accepted session is still the one invited.
  AccountSession approved = pending_;
  approved.state = "approved";
  std::atomic<int> renewals{0};
  svc_.Override(path("accept"), [&](const ServiceRequest&) { return ServiceAnswer::Json(200, SessionJSON(approved)); });
  svc_.Override(path("signal"), [](const ServiceRequest&) { return ServiceAnswer::Json(200, {{"accepted", true}}); });
  // Each renewal hands back a copy that expires 30 seconds after the moment of the request, so the
  // session can outlive the first expiry for as long as it keeps renewing.
  svc_.Override(path("lease"), [&](const ServiceRequest&) {
    ++renewals;
    AccountSession renewed = approved;
    renewed.expires = std::time(nullptr) + 30;
    return ServiceAnswer::Json(200, SessionJSON(renewed));
  });

  auto page = test::BrowserPage::Open("peer.html", 90s);
  ASSERT_TRUE(page.ok()) << page.error().message();
  // The patch affects only transceivers added after it, so it has to run before makeOffer().
  ASSERT_TRUE((*page)->Eval(kH264Only).ok());
  auto offer = (*page)->Eval("makeOffer()");
  ASSERT_TRUE(offer.ok()) << offer.error().message();
  // The offer is signed with the viewer's key, addressed from viewer to host, and carries sequence
  // 1 as the viewer's first signal.
  std::string signed_offer = viewer_.Sign(
      Signal{1, pending_.id, viewer_.peer.key_id, host_.peer.key_id, 1, "offer", offer->get<std::string>()});
  // Every poll gets the same answer, whatever cursor it sends. The offer is in place before the
  // session starts, so the first poll already finds it. The handler holds its own copy of the
  // signed text.
  svc_.Override(path("poll"), [signed_offer](const ServiceRequest&) {
    return ServiceAnswer::Json(200, {{"messages", {signed_offer}}, {"cursor", 1}, {"closed", false}});
  });

  auto client = account::Client::New(svc_.Origin(), false);
  ASSERT_TRUE(client.ok());
  NetworkOptions network;
  network.LocalAddresses = {"127.0.0.1"};
  // With room for one value the session thread can leave its result and finish, even if an
  // assertion has already ended the test body and nobody receives.
  base::Chan<base::Error> done(1);
  std::vector<std::string> events;
  // The callback adds events while the session is running and the test reads them before it ends,
  // so both sides take this lock.
  std::mutex eventsMu;
  // ServeAccountSession returns only when the session is over, so it needs a thread of its own
  // while the test plays the page's side.
  std::thread run([&] {
    done.TrySend(ServeAccountSession(base::Context::Background(), *client, host_.identity, pending_,
                                     std::string(TW_BIN_DIR) + "/tidewell-stream-server", config, network,
                                     [&](std::string_view e) {
                                       std::lock_guard lk(eventsMu);
                                       events.emplace_back(e);
                                     }));
  });
  // A failed ASSERT returns early, and destroying a joinable std::thread would terminate the
  // program. Closing the page's connection first gives the session a reason to end, so that join()
  // can return. The guard is declared after the thread and the page and is therefore destroyed
  // before them.
  struct Join {
    std::thread& t;
    std::unique_ptr<test::BrowserPage>& page;
    ~Join() {
      if (page) (void)page->Eval("t.pc && t.pc.close()");
      t.join();
    }
  } join{run, *page};

  // The signed answer reaches the page through the service.
  std::string answer;
  // 300 rounds of 50 ms wait at least 15 seconds for the answer. The loop stops as soon as a
  // verified answer signal is recorded.
  for (int i = 0; i < 300 && answer.empty(); ++i) {
    for (const auto& s : published()) {
      if (s.kind == "answer") answer = s.sdp;
    }
    if (answer.empty()) std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(answer.empty());
  // The description contains line breaks, so it has to be turned into a JavaScript string literal
  // before it is put into the call.
  ASSERT_TRUE((*page)->Eval("applyAnswer(" + test::jsString(answer) + ")").ok());
  // Wait returns an error, so a false value means the condition came true. The channel must be
  // open before any text is sent over it.
  ASSERT_FALSE((*page)->Wait("t.channels[0].readyState === 'open'", 15s)) << (*page)->Log();

  // The stream request on "control"; the page gets the cleaned response and the video.
  ASSERT_TRUE((*page)
                  ->Eval(R"(sendTexts(['{"type":"stream","version":1}',
                    '{"version":1,"width":640,"height":360,"fps":30,"kbps":1500}']))")
                  .ok());
  // The request asks for 640x360 from a 1280x720 screen. The aspect ratio is the same, so the
  // window's halves stay the halves of the picture.
  ASSERT_FALSE((*page)->Wait("t.received.length > 0", 15s)) << (*page)->Log();
  auto first = (*page)->Eval("t.received[0]");
  ASSERT_TRUE(first.ok());
  json resp = json::parse(first->get<std::string>());
  EXPECT_EQ(resp["transport"], "webrtc");
  EXPECT_EQ(resp["ready"], true);
  EXPECT_EQ(resp["width"], 640);
  // The keys must be absent altogether: a key present with a null value would still fail this
  // check.
  for (const char* key : {"udpPort", "session", "videoKey", "helloKey"}) EXPECT_FALSE(resp.contains(key)) << key;

  ASSERT_FALSE((*page)->Wait("document.getElementById('video').videoWidth > 0", 20s)) << (*page)->Log();
  auto before = (*page)->Eval("videoStats()");
  // At 30 frames per second, 1.5 seconds bring about 45 frames. Asking for more than 10 proves
  // that the video moves on and leaves room for a slow machine.
  std::this_thread::sleep_for(1500ms);
  auto later = (*page)->Eval("videoStats()");
  ASSERT_TRUE(before.ok() && later.ok());
  EXPECT_EQ((*later)["width"], 640) << later->dump();
  EXPECT_EQ((*later)["height"], 360) << later->dump();
  EXPECT_EQ((*later)["codec"], "video/H264");
  EXPECT_GT((*later)["framesDecoded"].get<int>(), (*before)["framesDecoded"].get<int>() + 10) << later->dump();
  // The picture is the desktop's: sample both halves of a decoded frame.
  auto colours = (*page)->Eval(R"((() => {
    const v = document.getElementById('video');
    const c = document.createElement('canvas');
    c.width = v.videoWidth;
    c.height = v.videoHeight;
    const g = c.getContext('2d');
    g.drawImage(v, 0, 0);
    const at = (x, y) => Array.from(g.getImageData(x, y, 1, 1).data.slice(0, 3));
    return [at(c.width / 4, c.height / 2), at(3 * c.width / 4, c.height / 2)];
  })())");
  // In a 640x360 frame the samples lie at (160, 180) and (480, 180), the middle of each half and
  // far from the edge where the colours meet.
  ASSERT_TRUE(colours.ok()) << colours.error().message();
  // Lossy coding and colour conversion shift the values a little, so each channel may be off by up
  // to 39. A red of 216 passes against 255, while 215 differs by 40 and fails.
  auto near = [](const json& rgb, int r, int g, int b) {
    return std::abs(rgb[0].get<int>() - r) < 40 && std::abs(rgb[1].get<int>() - g) < 40 &&
           std::abs(rgb[2].get<int>() - b) < 40;
  };
  EXPECT_TRUE(near((*colours)[0], 255, 0, 0)) << colours->dump();
  EXPECT_TRUE(near((*colours)[1], 0, 0, 255)) << colours->dump();
  // Input from the page reaches the desktop: a click and typed text, non-ASCII included.
  ASSERT_TRUE((*page)
                  ->Eval(R"(sendTexts(['{"type":"pointer","x":320,"y":180,"buttons":1}',
                    '{"type":"pointer","x":320,"y":180,"buttons":0}',
                    '{"type":"text","text":"Grüße"}']))")
                  .ok());
  EXPECT_TRUE((*window)->WaitForText("Grüße")) << (*window)->Text();
  // The pointer messages press button 1 and then release it. The window's events are scanned again
  // every 50 ms for about 5 seconds, and one press of button 1 is enough.
  bool clicked = false;
  for (int i = 0; i < 100 && !clicked; ++i) {
    for (const auto& b : (*window)->Buttons()) clicked |= b.press && b.button == 1;
    if (!clicked) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(clicked);

  // The picture goes outside tmp_ so that it can be looked at after the test. The process id keeps
  // runs at the same time from overwriting each other's file.
  const std::string shot =
      (std::filesystem::temp_directory_path() / ("tw-account-session-" + std::to_string(::getpid()) + ".png")).string();
  EXPECT_FALSE((*page)->Screenshot(shot));
  std::cerr << "screenshot: " << shot << "\n";
  {
    // The lock is held for this block only. Keeping it during the wait below would block the
    // session thread if it reported another event.
    std::lock_guard lk(eventsMu);
    EXPECT_EQ(events, std::vector<std::string>{"connected"});
  }

  // The viewer says "close": the agent ends, the session ends cleanly and the host says "close".
  ASSERT_TRUE((*page)->Eval(R"(sendTexts(['{"type":"close"}']))").ok());
  base::Error err;
  ASSERT_EQ(done.Recv(nullptr, &err, base::Clock::now() + 15s), base::RecvStatus::kOk);
  // An empty message stands for no error, so a close asked for by the viewer counts as a normal
  // end.
  EXPECT_EQ(err.message(), "");
  // The session has returned by now, so the list is final: the answer with sequence 1 and the
  // close with sequence 2.
  auto sent = published();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].kind, "close");
  EXPECT_EQ(sent[1].sequence, 2u);
}

// The H.264 patch is not applied and the page offers VP8 alone. The session ends during
// negotiation, so it can run on the test's own thread, without an X server, a stream configuration
// or a lease handler.
TEST_F(AccountSessionBrowser, OfferWithoutH264EndsBeforeAnyAnswer) {
  AccountSession approved = pending_;
  approved.state = "approved";
  svc_.Override(path("accept"), [&](const ServiceRequest&) { return ServiceAnswer::Json(200, SessionJSON(approved)); });
  svc_.Override(path("signal"), [](const ServiceRequest&) { return ServiceAnswer::Json(200, {{"accepted", true}}); });
  auto page = test::BrowserPage::Open("peer.html", 60s);
  ASSERT_TRUE(page.ok()) << page.error().message();
  auto offer = (*page)->Eval("makeOffer({codecs: 'vp8'})");
  ASSERT_TRUE(offer.ok()) << offer.error().message();
  std::string signed_offer = viewer_.Sign(
      Signal{1, pending_.id, viewer_.peer.key_id, host_.peer.key_id, 1, "offer", offer->get<std::string>()});
  svc_.Override(path("poll"), [signed_offer](const ServiceRequest&) {
    return ServiceAnswer::Json(200, {{"messages", {signed_offer}}, {"cursor", 1}, {"closed", false}});
  });
  auto client = account::Client::New(svc_.Origin(), false);
  ASSERT_TRUE(client.ok());
  NetworkOptions network;
  network.LocalAddresses = {"127.0.0.1"};
  base::Error err = ServeAccountSession(base::Context::Background(), *client, host_.identity, pending_,
                                        std::string(TW_BIN_DIR) + "/tidewell-stream-server", "/dev/null", network, {});
  EXPECT_TRUE(base::Is(err, kErrUnsupportedCodec)) << err.message();
  auto sent = published();
  // No answer was published, so the close takes sequence 1 here, where it has 2 after an answered
  // offer.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].kind, "close");
  EXPECT_EQ(sent[0].sequence, 1u);
}

}  // namespace
}  // namespace tw::browser
