// The browser account session against the account service on loopback (TLS with a test CA) and a browser
// peer stand-in; the streaming phase runs the real agent on a private Xvfb.
#include "browser/account_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "account/broker.h"
#include "base/base64.h"
#include "support/account_fixture.h"
#include "support/fake_stream_peer.h"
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

// Complete descriptions as far as the signal rules look: ICE credentials and a candidate.
std::string description(const std::string& who) {
  // The name appears only in the o= line, which is enough to tell the offer from the answer in the
  // checks. The credentials have the shortest lengths ICE allows: 4 characters for the ufrag and
  // 22 for the password.
  return "v=0\r\no=" + who +
         " 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=ice-ufrag:abcd\r\n"
         "a=ice-pwd:abcdefghijklmnopqrstuv\r\na=candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host\r\n";
}
const std::string kOffer = description("browser");
const std::string kAnswer = description("host");

// The browser peer's stand-in: answers at once (or never), opens its channel when told.
class FakeSessionPeer : public test::BasicFakeStreamPeer<SessionPeer> {
 public:
  // Keeps the offer so that a test can compare it with what the viewer signed. The context is not
  // looked at, since the answer is there at once.
  base::Result<std::string> Answer(const base::Ctx&, std::string_view offer) override {
    offer_ = std::string(offer);
    return kAnswer;
  }
  const base::Signal& Ready() const override { return ready_; }
  // May be called before the session starts, as the streaming test does; the session then finds
  // the channel already open.
  void Open() { ready_.Fire(); }
  // Written on the session's thread. Tests read it only after Result() has reported the end, so it
  // needs no lock.
  std::string offer_;

 private:
  base::Signal ready_;
};

// Two clocks are at work here. Lease expiry follows now_, which stands still until a test moves
// it, while the handshake budget and the renewal wake-ups pass in real time. A lease therefore
// runs out only where a test makes it, and the timeout tests really take that long.
class AccountSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This must come before the overrides, because path() is built from the id of pending_.
    pending_ = MakeSession(host_, viewer_, "webrtc", "pending", now_ + 30);
    approved_ = MakeSession(host_, viewer_, "webrtc", "approved", now_ + 30);
    // The approved session has to be the invited one, so it takes over the id instead of keeping
    // its own.
    approved_.id = pending_.id;
    // The handler reads approved_ when the request arrives, so a test can still change the session
    // after SetUp.
    svc_.Override(path("accept"),
                  [this](const ServiceRequest&) { return ServiceAnswer::Json(200, SessionJSON(approved_)); });
    svc_.Override(path("signal"), [](const ServiceRequest&) { return ServiceAnswer::Json(200, {{"accepted", true}}); });
    svc_.Override(path("lease"), [this](const ServiceRequest&) {
      AccountSession renewed = approved_;
      // Computed from now_ at the time of the request, so a renewal after the clock has moved runs
      // 30 seconds from the new time.
      renewed.expires = now_ + 30;
      return ServiceAnswer::Json(200, SessionJSON(renewed));
    });
    // The default is a browser that has not offered yet: no messages, and the invitation still
    // open.
    Poll({});
  }

  std::string path(const std::string& op) const { return "/api/connect/" + pending_.id + "/" + op; }
  std::string viewerSignal(uint64_t seq, const std::string& kind, const std::string& sdp = "") const {
    return viewer_.Sign(Signal{1, pending_.id, viewer_.peer.key_id, host_.peer.key_id, seq, kind, sdp});
  }
  std::string offer() const { return viewerSignal(1, "offer", kOffer); }
  // What every poll answers from now on.
  void Poll(std::vector<std::string> messages, bool closed = false) {
    // The handler ignores the cursor in the request and repeats the same messages at every poll.
    // The returned cursor is their number, so an empty list gives 0 and an offer followed by a
    // close gives 2.
    svc_.Override(path("poll"), [messages, closed](const ServiceRequest&) {
      return ServiceAnswer::Json(200, {{"messages", messages}, {"cursor", messages.size()}, {"closed", closed}});
    });
  }
  account::Client client() const {
    // The session's threads read the clock through this function while a test may be moving it,
    // which is why now_ is atomic. The client refers to the fixture and must not outlive it.
    return account::Client::New(svc_.Origin(), false)->WithUnixClock([this] { return now_.load(); });
  }
  // The signals the host published, as (kind, sequence, sdp).
  std::vector<std::tuple<std::string, uint64_t, std::string>> published() const {
    // Also usable while the session is still running; it then gives the signals recorded so far,
    // in order.
    std::vector<std::tuple<std::string, uint64_t, std::string>> out;
    for (const auto& r : svc_.Requests(path("signal"))) {
      auto jws = json::parse(r.body)["jws"].get<std::string>();
      auto key = base::Base64RawURLDecode(host_.peer.public_key);
      auto s = rendezvous::Verify(*key, jws);
      EXPECT_TRUE(s.ok()) << s.error().message();
      if (s.ok()) out.emplace_back(s->kind, s->sequence, s->sdp);
    }
    return out;
  }
  using Published = std::vector<std::tuple<std::string, uint64_t, std::string>>;

  // Runs the session on a thread of its own.
  struct Run {
    // The defaults suit tests that never get as far as streaming, so neither the worker nor its
    // configuration matters there. The factory hands out the fixture's own peer_, which lets the
    // test steer the peer during the session and inspect it afterwards.
    Run(AccountSessionTest& t, base::Ctx parent, std::string worker = "/bin/false", std::string config = "/dev/null")
        : thread([&t, parent, worker, config, this] {
            auto c = t.client();
            done.TrySend(serveAccountSession(
                parent, c, t.host_.identity, t.pending_, worker, config,
                [&t]() -> base::Result<std::shared_ptr<SessionPeer>> { return std::shared_ptr<SessionPeer>(t.peer_); },
                [this](std::string_view e) { events.push_back(std::string(e)); }));
          }) {}
    // Waits for as long as the session needs. The thread uses both this object and the fixture, so
    // neither may go away before it has finished.
    ~Run() { thread.join(); }
    // Gives "still running" when the limit passes, an empty string for an end without error, and
    // the error's text otherwise. The result is taken out of the channel, so ask again only after
    // "still running".
    std::string Result(std::chrono::milliseconds limit) {
      base::Error err;
      if (done.Recv(nullptr, &err, base::Clock::now() + limit) != base::RecvStatus::kOk) return "still running";
      return err.message();
    }
    base::Chan<base::Error> done{1};
    // Filled by the session's thread without a lock, so read it only after Result() has returned
    // the session's end.
    std::vector<std::string> events;
    // Declared last so that done and events exist before the thread starts to use them.
    std::thread thread;
  };

  TempDir tmp_;
  ScopedEnv xdg_{"XDG_CONFIG_HOME", tmp_ / "config"};
  AccountService svc_;
  ScopedEnv trust_{"SSL_CERT_FILE", svc_.CAFile()};
  ScopedEnv trustDir_{"SSL_CERT_DIR", std::nullopt};
  TestDevice host_ = MakeDevice(svc_.Origin(), "Desk");
  TestDevice viewer_ = MakeDevice(svc_.Origin(), "Browser");
  std::atomic<int64_t> now_{1800000000};
  AccountSession pending_, approved_;
  // Shared with the session, so the test can still look at the peer after the session has let go
  // of it.
  std::shared_ptr<FakeSessionPeer> peer_ = std::make_shared<FakeSessionPeer>();
  base::Ctx root_ = base::Context::Background();
};

TEST_F(AccountSessionTest, OnlyWebRTCInvitationsForThisHost) {
  auto c = client();
  bool created = false;
  auto newPeer = [&]() -> base::Result<std::shared_ptr<SessionPeer>> {
    created = true;
    return std::shared_ptr<SessionPeer>(peer_);
  };
  // Three copies, each wrong in one way: the relay transport, no transport named, and a host other
  // than this one.
  AccountSession https = pending_;
  https.transport = "https";
  AccountSession native = pending_;
  native.transport = "";
  AccountSession other = pending_;
  other.host = MakeDevice(svc_.Origin(), "Other").peer;
  for (const auto& s : {https, native, other}) {
    EXPECT_EQ(serveAccountSession(root_, c, host_.identity, s, "/bin/false", "/dev/null", newPeer, nullptr).message(),
              "WebRTC host invitation required");
  }
  // The refusal comes before any effect: no peer is made, and the service sees neither an
  // acceptance nor a signal.
  EXPECT_FALSE(created);
  EXPECT_TRUE(svc_.Requests(path("accept")).empty());
  EXPECT_TRUE(svc_.Requests(path("signal")).empty());
}

TEST_F(AccountSessionTest, RefusedAcceptancePublishesNothing) {
  svc_.Override(path("accept"), [](const ServiceRequest&) { return ServiceAnswer::Json(409, json::object()); });
  Run run(*this, root_);
  EXPECT_EQ(run.Result(10s), "account connection HTTP409 (accept)");
  // Without an accepted session there is nobody to say "close" to. This differs from the failures
  // after acceptance below, which each publish one.
  EXPECT_TRUE(svc_.Requests(path("signal")).empty());
  EXPECT_FALSE(peer_->Done().Fired());
}

TEST_F(AccountSessionTest, OfferMustBeTheOnlySignal) {
  // Both signals are validly signed and in sequence. What is refused is that a single poll brings
  // anything besides the offer.
  Poll({offer(), viewerSignal(2, "close")});
  Run run(*this, root_);
  EXPECT_EQ(run.Result(10s), "signed offer required");
  // The host numbers its own signals, so its close has sequence 1 although the viewer has already
  // used 1 and 2.
  EXPECT_EQ(published(), (Published{{"close", 1, ""}}));
  EXPECT_TRUE(peer_->Done().Fired());
}

TEST_F(AccountSessionTest, ViewerClosingTheInvitation) {
  Poll({}, true);
  Run run(*this, root_);
  EXPECT_EQ(run.Result(10s), "viewer closed invitation");
  EXPECT_EQ(published(), (Published{{"close", 1, ""}}));
}

TEST_F(AccountSessionTest, BrowserThatNeverOffers) {
  Run run(*this, root_);
  auto start = base::Clock::now();
  // The limit has to be longer than the handshake budget, or the result would be "still running".
  EXPECT_EQ(run.Result(50s), "context deadline exceeded");
  auto took = base::Clock::now() - start;
  EXPECT_GE(took, kHandshakeBudget - 1s);
  EXPECT_LT(took, kHandshakeBudget + 5s);
  // Every 250 ms, give or take the round trips.
  size_t polls = svc_.Requests(path("poll")).size();
  // The upper bound is 40 seconds at 250 ms, which makes 160 intervals, plus the first poll at the
  // start. The lower bound allows for slow round trips.
  EXPECT_GT(polls, 100u);
  EXPECT_LE(polls, 161u);
  EXPECT_EQ(svc_.Requests(path("poll")).front().body, R"({"after":0})");
  EXPECT_EQ(published(), (Published{{"close", 1, ""}}));
}

TEST_F(AccountSessionTest, APollStillUnderWayWhenTheBudgetEndsGivesTheDeadlineError) {
  // A slow service near the end of the budget: a poll that arrives in its last seconds is answered only
  // after it (but well within the client's own exchange limit). The session still reports that the budget
  // ran out, not a lost connection.
  const auto until = base::Clock::now() + kHandshakeBudget + 3s;
  std::atomic<int> held{0};
  svc_.Override(path("poll"), [until, &held](const ServiceRequest&) {
    auto a = ServiceAnswer::Json(200, {{"messages", json::array()}, {"cursor", 0}, {"closed", false}});
    const auto now = base::Clock::now();
    // The window opens 7 seconds before the budget ends and closes 3 seconds after it. A poll that
    // falls into it is held until the window closes, for at most 10 seconds.
    if (now >= until - 10s && now < until) {
      a.delay = std::chrono::duration_cast<decltype(a.delay)>(until - now);
      ++held;
    }
    return a;
  });
  Run run(*this, root_);
  EXPECT_EQ(run.Result(60s), "context deadline exceeded");
  // The session waits for the held poll instead of sending another, so exactly one falls into the
  // window.
  EXPECT_EQ(held.load(), 1);
  EXPECT_EQ(published(), (Published{{"close", 1, ""}}));
}

TEST_F(AccountSessionTest, BrowserThatNeverOpensTheChannel) {
  Poll({offer()});
  Run run(*this, root_);
  // The offer is answered but Open() is never called, so waiting for the channel uses up the rest
  // of the same budget.
  EXPECT_EQ(run.Result(50s), "context deadline exceeded");
  EXPECT_EQ(peer_->offer_, kOffer);
  EXPECT_EQ(published(), (Published{{"answer", 1, kAnswer}, {"close", 2, ""}}));
  // "connected" is reported only once the channel is open, so the answer alone gives no event.
  EXPECT_TRUE(run.events.empty());
}

TEST_F(AccountSessionTest, PeerClosingBeforeTheChannelOpens) {
  Poll({offer()});
  Run run(*this, root_);
  // Waits up to about 5 seconds for the answer to be published. Failing the peer earlier could end
  // the session before the answer and change the signals expected below.
  for (int i = 0; i < 500 && published().empty(); ++i) std::this_thread::sleep_for(10ms);
  peer_->Fail(base::Error("browser Stream transport closed"));
  // The peer's own error comes through unchanged, well before the budget would have ended the
  // wait.
  EXPECT_EQ(run.Result(10s), "browser Stream transport closed");
  EXPECT_EQ(published(), (Published{{"answer", 1, kAnswer}, {"close", 2, ""}}));
}

TEST_F(AccountSessionTest, ExpiredLeaseEndsTheSessionAtOnce) {
  // Both copies are set, because the accept handler answers with approved_ and would otherwise
  // give the session a valid lease again.
  approved_.expires = pending_.expires = now_ - 1;
  Run run(*this, root_);
  // The offer poll under way ends with the session token: its error ends the session.
  std::string result = run.Result(10s);
  // Which call notices the end first is a matter of timing, so only an end with some error is
  // required, not a certain text.
  EXPECT_NE(result, "still running");
  EXPECT_NE(result, "");
  EXPECT_TRUE(peer_->Done().Fired());
  // A lease that has already run out is not renewed.
  EXPECT_TRUE(svc_.Requests(path("lease")).empty());
  EXPECT_EQ(published(), (Published{{"close", 1, ""}}));
}

TEST_F(AccountSessionTest, RenewalRefusedWith409EndsTheSession) {
  Poll({offer()});
  svc_.Override(path("lease"), [](const ServiceRequest&) { return ServiceAnswer::Json(409, json::object()); });
  Run run(*this, root_);
  auto start = base::Clock::now();
  // Waiting for the channel, the session sees the cancelled token or the closed peer, whichever first.
  std::string result = run.Result(15s);
  EXPECT_TRUE(result == "context canceled" || result == "fake viewer closed") << result;
  auto took = base::Clock::now() - start;
  // The first renewal comes one wake-up after the start. now_ has not moved and the lease is still
  // valid, so the refusal alone ends the session.
  EXPECT_GE(took, kLeaseWake - 500ms);
  EXPECT_LT(took, kLeaseWake + 3s);
  // A 409 is final and is not tried again, unlike the 500 in the next test.
  EXPECT_EQ(svc_.Requests(path("lease")).size(), 1u);
  EXPECT_TRUE(peer_->Done().Fired());
}

TEST_F(AccountSessionTest, RenewalFailingWith500IsRetried) {
  Poll({offer()});
  auto renewals = std::make_shared<std::atomic<int>>(0);
  auto retried = std::make_shared<base::Signal>();
  AccountSession renewed = approved_;
  renewed.expires = now_ + 30;
  // The handler owns what it uses: the service may still run it while the test moves on.
  svc_.Override(path("lease"), [renewals, retried, renewed](const ServiceRequest&) {
    // The first renewal gets the 500 and later ones succeed. The signal fires at the second, which
    // shows that the session came back after the failure.
    int n = ++*renewals;
    if (n >= 2) retried->Fire();
    return n == 1 ? ServiceAnswer::Json(500, json::object()) : ServiceAnswer::Json(200, SessionJSON(renewed));
  });
  Run run(*this, root_);
  ASSERT_TRUE(retried->WaitFor(kLeaseWake * 2 + 10s)) << "the failed renewal was not retried";
  EXPECT_EQ(renewals->load(), 2);
  // A limit of zero only looks: the session has survived the failed renewal.
  EXPECT_EQ(run.Result(0ms), "still running");
  // The lease running out without a renewal ends the session within one wake-up.
  svc_.Override(path("lease"), [](const ServiceRequest&) { return ServiceAnswer::Json(503, json::object()); });
  // The renewed lease ends at 1800000030 and the clock now stands at 1800000031, one second past
  // it. The failing handler is installed first, so that no renewal can extend the lease from the
  // new time.
  now_ += 31;
  // Waiting for the channel, the session sees the cancelled token or the closed peer, whichever first.
  std::string result = run.Result(kLeaseWake + 3s);
  EXPECT_TRUE(result == "context canceled" || result == "fake viewer closed") << result;
  EXPECT_TRUE(peer_->Done().Fired());
}

// ---- Streaming with the real agent ----

TEST_F(AccountSessionTest, ConnectedSessionStreamsAndCancellationClosesWithSequence2) {
  auto x = test::Xvfb::Start(1280, 720);
  ASSERT_TRUE(x.ok()) << x.error().message();
  std::string config = tmp_ / "stream-config.json";
  {
    // The inner block closes the file, so its contents are written before the agent starts.
    std::ofstream f(config);
    f << json{{"display", (*x)->display()}}.dump();
  }
  Poll({offer()});
  // The offer, the open channel and both control messages are ready before the session starts, so
  // the test needs no further steps in between. The request must come before its parameters.
  peer_->Open();
  peer_->Push(R"({"type":"stream","version":1})");
  peer_->Push(json{{"version", 1}, {"width", 640}, {"height", 360}, {"fps", 30}, {"kbps", 1500}}.dump());
  auto parent = base::WithCancel(root_);
  Run run(*this, parent, std::string(TW_BIN_DIR) + "/tidewell-stream-server", config);
  ASSERT_TRUE(peer_->WaitRtp(30, 20s));
  json resp = json::parse(peer_->Sent().at(0));
  EXPECT_EQ(resp["transport"], "webrtc");
  EXPECT_FALSE(resp.contains("videoKey"));
  // Cancelled only after 30 packets have arrived, so this ends a session that is really streaming
  // and not one still being set up.
  parent->Cancel();
  EXPECT_EQ(run.Result(15s), "context canceled");
  EXPECT_EQ(run.events, std::vector<std::string>{"connected"});
  EXPECT_TRUE(peer_->Done().Fired());
  // The close is still published although the session's own context has been cancelled, and it
  // follows the answer's sequence 1 with 2.
  EXPECT_EQ(published(), (Published{{"answer", 1, kAnswer}, {"close", 2, ""}}));
}

}  // namespace
}  // namespace tw::browser
