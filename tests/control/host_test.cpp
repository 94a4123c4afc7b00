/*
 * Checks the host's option rules, its polling loop with the account heartbeat, and the temporary
 * Stream configuration that carries a STUN endpoint. In the loop tests RunHost runs on its own
 * thread against a local HTTPS account service, whose answers come from members the test changes
 * between rounds. Sessions listed in an inbox go to recording handlers, which note them and fail.
 * The clock is manual: the test advances it, waits until the loop and the heartbeat both sleep
 * again, and then reads what was recorded. The recorded state and the scripted answers are shared
 * between threads under one mutex, and the fixture stops the run and the service before those
 * members go away.
 */
#include "control/host.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "account/broker.h"
#include "base/sync.h"
#include "control/fake_host_clock.h"
#include "support/account_fixture.h"

namespace tw::control {
namespace {

using accounttest::AccountService;
using accounttest::InboxJSON;
using accounttest::MakeDevice;
using accounttest::MakeSession;
using accounttest::ScopedEnv;
using accounttest::ServiceAnswer;
using accounttest::ServiceRequest;
using accounttest::TempDir;
using accounttest::TestDevice;
using base::Error;
using nlohmann::json;
using rendezvous::AccountSession;
using rendezvous::STUNEndpoint;
using namespace std::chrono_literals;

// The second at which the manual clock starts; expiries in the loop tests are offsets from it.
constexpr int64_t kStart = 1800000000;

// The stream is a temporary, so it is flushed and closed at the end of the statement and the file
// is complete when the function returns.
void writeFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Besides the accepted ranges, this fixes which error wins when several options are wrong: the ICE
// port is checked before the public address, and the worker path before the config path.
TEST(HostOptions, Validation) {
  TempDir tmp;
  std::string worker = tmp / "worker", config = tmp / "config.json";
  writeFile(worker, "#!/bin/sh\n");
  writeFile(config, "{}");
  ::mkdir((tmp / "dir").c_str(), 0700);
  struct Case {
    std::string name;
    std::function<void(HostOptions&)> change;
    std::string error;
  } cases[] = {
      {"defaults", [](HostOptions&) {}, ""},
      {"loopback STUN",
       [](HostOptions& o) {
         o.stun = STUNEndpoint{"127.0.0.1", 3478};
       },
       ""},
      {"public STUN",
       [](HostOptions& o) {
         o.stun = STUNEndpoint{"203.0.113.7", 3478};
       },
       ""},
      {"private STUN",
       [](HostOptions& o) {
         o.stun = STUNEndpoint{"10.0.0.1", 3478};
       },
       "explicit public IPv4 STUN endpoint required"},
      {"STUN port 0",
       [](HostOptions& o) {
         o.stun = STUNEndpoint{"203.0.113.7", 0};
       },
       "explicit public IPv4 STUN endpoint required"},
      {"port 1024", [](HostOptions& o) { o.ice_port = 1024; }, ""},
      {"port 65535", [](HostOptions& o) { o.ice_port = 65535; }, ""},
      {"port 1023", [](HostOptions& o) { o.ice_port = 1023; }, "ICE UDP port must be zero or 1024–65535"},
      {"port 65536", [](HostOptions& o) { o.ice_port = 65536; }, "ICE UDP port must be zero or 1024–65535"},
      {"port -1", [](HostOptions& o) { o.ice_port = -1; }, "ICE UDP port must be zero or 1024–65535"},
      {"public IP with port",
       [](HostOptions& o) {
         o.public_ip = "203.0.113.9";
         o.ice_port = 40000;
       },
       ""},
      {"public IP without port", [](HostOptions& o) { o.public_ip = "203.0.113.9"; },
       "explicit public IPv4 and fixed ICE UDP port required"},
      {"bad port before bad IP",
       [](HostOptions& o) {
         // Both values are wrong: a private address and a port below 1024. The port's message must
         // win.
         o.public_ip = "10.1.2.3";
         o.ice_port = 80;
       },
       "ICE UDP port must be zero or 1024–65535"},
      {"worker checked after the network", [](HostOptions& o) { o.worker = "worker"; }, ""},
  };
  // Private, loopback, unspecified, link-local, multicast and broadcast addresses, then IPv6
  // forms, a leading zero, a leading space and a host name. The port used with them is valid, so
  // the address alone causes the error.
  const char* badIPs[] = {"10.1.2.3",     "192.168.1.1",  "172.16.0.1",      "127.0.0.1", "0.0.0.0",
                          "169.254.1.1",  "224.0.0.1",    "255.255.255.255", "::1",       "::ffff:203.0.113.9",
                          "203.0.113.09", " 203.0.113.9", "example.test"};
  for (const auto& c : cases) {
    HostOptions o{.worker = worker, .config = config};
    c.change(o);
    std::string want = c.error;
    // The expected text is set here by case name, so renaming that case in the table would leave
    // it expecting success.
    if (c.name == "worker checked after the network") want = "absolute local Stream worker and config required";
    EXPECT_EQ(o.validate().message(), want) << c.name;
  }
  for (const char* ip : badIPs) {
    HostOptions o{.worker = worker, .config = config, .ice_port = 40000, .public_ip = ip};
    EXPECT_EQ(o.validate().message(), "explicit public IPv4 and fixed ICE UDP port required") << ip;
  }
  // An empty or relative path fails the first message, an absolute path that is no regular file
  // the second. In the last row the worker is missing and the config relative, and the worker's
  // file error is reported, so the worker is fully checked before the config is looked at.
  struct PathCase {
    std::string worker, config, error;
  } paths[] = {
      {"", config, "absolute local Stream worker and config required"},
      {worker, "", "absolute local Stream worker and config required"},
      {"worker", config, "absolute local Stream worker and config required"},
      {worker, "config.json", "absolute local Stream worker and config required"},
      {tmp / "missing", config, "local Stream worker/config must be regular files"},
      {worker, tmp / "dir", "local Stream worker/config must be regular files"},
      {tmp / "missing", "relative", "local Stream worker/config must be regular files"},  // worker first
  };
  for (const auto& p : paths) {
    HostOptions o{.worker = p.worker, .config = p.config};
    EXPECT_EQ(o.validate().message(), p.error) << p.worker << " " << p.config;
  }
}

// HTTP 401, 402 and 403 count as a denial; 404 and the absence of an error do not. The loop tests
// below rely on this split, since a denial ends the run where other failures let it go on.
TEST(HostOptions, AuthorizationDenied) {
  EXPECT_FALSE(authorizationDenied(Error()));
  EXPECT_TRUE(authorizationDenied(account::connectionHTTPError("inbox", 401)));
  EXPECT_TRUE(authorizationDenied(account::connectionHTTPError("abc/lease", 402)));
  EXPECT_TRUE(
      authorizationDenied(Error::WithPayload("account access denied (HTTP403)", account::HTTPStatusError{403})));
  EXPECT_FALSE(authorizationDenied(account::connectionHTTPError("inbox", 404)));
  // The status decides, not the text.
  EXPECT_FALSE(authorizationDenied(Error("account connection HTTP401 (inbox)")));
  EXPECT_FALSE(authorizationDenied(Error("account access inactive")));
}

// One run of the host against an HTTPS account service, on a manual clock.
class HostLoopTest : public ::testing::Test {
 public:
  // The answers are installed before a run starts, so the first poll already sees them. The
  // handlers read the members at request time and under mu, which lets a test change an inbox in
  // the middle of a run.
  HostLoopTest() {
    svc.Enroll(host.identity.device_id, host.identity.credential);
    writeFile(worker, "#!/bin/sh\n");
    writeFile(config, "{}");
    // The request's transport selects the inbox, with the empty string for the default one. An
    // inbox that was not set answers with an empty list, and a set one gives the same answer until
    // the test replaces it.
    svc.Override("/api/connect/inbox", [this](const ServiceRequest& r) {
      std::string transport = json::parse(r.body).value("transport", "");
      std::lock_guard lock(mu);
      ++inbox_calls[transport];
      auto it = inboxes.find(transport);
      return it == inboxes.end() ? ServiceAnswer::Json(200, InboxJSON({})) : it->second;
    });
    svc.Override("/api/connect/advertise-native-routes", [this](const ServiceRequest&) {
      std::lock_guard lock(mu);
      // Unless a test sets an answer, the route is confirmed for 60 s counted from the manual
      // clock at the time of the request.
      return advertise
                 ? *advertise
                 : ServiceAnswer::Json(200, {{"version", 1}, {"https", true}, {"expires", clock->UnixNow() + 60}});
    });
  }
  // The cancel has to come before the join: the manual clock no longer moves, so a sleeping run
  // would otherwise not wake. After finish() the thread is already joined and that step is
  // skipped.
  ~HostLoopTest() override {
    ctx->Cancel();
    if (runner.joinable()) runner.join();
    // The service's handlers use the members below, which go before it.
    svc.Stop();
  }

  // A new option set with the native handler alone; tests add webrtc or https when they want those
  // inboxes polled.
  HostOptions options() {
    HostOptions o{.worker = worker, .config = config};
    o.native = recorder("native");
    o.notify = [this](std::string_view e) {
      std::lock_guard lock(mu);
      events.emplace_back(e);
    };
    return o;
  }
  // A handler that notes the session and fails it the ordinary way.
  SessionHandler recorder(std::string name) {
    // The returned error carries no HTTP status, so it is no denial: the loop closes the session
    // and carries on. The name prefix in the record shows which handler got the session.
    return [this, name](const base::Ctx&, const account::Identity& id, const AccountSession& s) {
      EXPECT_EQ(id, host.identity);
      std::lock_guard lock(mu);
      served.push_back(name + ":" + s.id);
      return Error("viewer went away");
    };
  }
  void setInbox(const std::string& transport, ServiceAnswer a) {
    std::lock_guard lock(mu);
    inboxes[transport] = std::move(a);
  }
  // Replaces the whole list of that inbox; sessions set earlier are no longer listed.
  void setSessions(const std::string& transport, const std::vector<AccountSession>& sessions) {
    setInbox(transport, ServiceAnswer::Json(200, InboxJSON(sessions)));
  }
  // nullopt goes back to the default confirmation.
  void setAdvertise(std::optional<ServiceAnswer> a) {
    std::lock_guard lock(mu);
    advertise = std::move(a);
  }
  std::vector<std::string> servedNow() {
    std::lock_guard lock(mu);
    return served;
  }
  int inboxCalls(const std::string& transport) {
    std::lock_guard lock(mu);
    return inbox_calls[transport];
  }

  // The options are copied into the thread, so the caller's object may go away. result is stored
  // before the signal fires, and finish() reads it after joining.
  void start(HostOptions o) {
    runner = std::jthread([this, o] {
      result = client.RunHost(ctx, host.identity, o);
      finished.Fire();
    });
  }
  // Waits for the run to end (bounded) and returns its result.
  Error finish() {
    // The limit is real time, not the manual clock's. A run that does not end is reported and then
    // cancelled, so that the join below can return. Call this once per start(), because the thread
    // cannot be joined twice.
    if (!finished.WaitFor(20s)) {
      ADD_FAILURE() << "RunHost did not return";
      ctx->Cancel();
      finished.WaitFor(20s);
    }
    runner.join();
    return result;
  }
  // Lets the poll pause pass and waits until the loop and the heartbeat wait again.
  void round(std::chrono::milliseconds d = 2s) {
    // The default of 2 s is the loop's poll pause, so one call gives one poll. Two sleepers mean
    // that the loop and the heartbeat have both finished their work, which makes the recorded
    // state stable to read. While a handler blocks, the heartbeat is the one sleeper and this
    // would time out.
    clock->Advance(d);
    ASSERT_TRUE(clock->WaitSleepers(2)) << "the loop did not come back to its pause";
  }
  void ready() { ASSERT_TRUE(clock->WaitSleepers(2)) << "the run did not start"; }

  // The declaration order matters: the directory exists before the paths made from it, the service
  // before the variable naming its CA file, and the environment and the clock before the client.
  TempDir tmp;
  ScopedEnv xdg{"XDG_CONFIG_HOME", tmp / "xdg"};
  AccountService svc;
  ScopedEnv trust{"SSL_CERT_FILE", svc.CAFile()};
  ScopedEnv trustDir{"SSL_CERT_DIR", std::nullopt};
  std::shared_ptr<FakeHostClock> clock = std::make_shared<FakeHostClock>(kStart);
  Client client{*account::Client::New(svc.Origin(), false), clock};
  TestDevice host = MakeDevice(svc.Origin(), "Desk");
  TestDevice viewer = MakeDevice(svc.Origin(), "Phone");
  std::string worker = tmp / "tidewell-stream-server", config = tmp / "stream-config.json";
  base::Ctx ctx = base::WithCancel(base::Context::Background());

  std::mutex mu;
  std::map<std::string, ServiceAnswer> inboxes;
  std::map<std::string, int> inbox_calls;
  std::optional<ServiceAnswer> advertise;
  std::vector<std::string> served;
  std::vector<std::string> events;

  // finished and result are declared later and so are destroyed first. The thread's own joining
  // destructor would come too late for them, which is why the fixture's destructor joins
  // explicitly.
  std::jthread runner;
  base::Signal finished;
  Error result;
};

// The handler fails, yet the session is not tried again while its entry lasts. The entry keeps the
// expiry seen when the session was taken.
TEST_F(HostLoopTest, ServesASessionOnceUntilItsEntryExpires) {
  AccountSession s = MakeSession(host, viewer, "", "pending", kStart + 10);
  setSessions("", {s});
  start(options());
  ready();
  EXPECT_EQ(servedNow(), std::vector<std::string>{"native:" + s.id});
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(events, (std::vector<std::string>{"ready", "connecting", "session-closed"}));
  }
  // These two rounds reach kStart+2 and kStart+4, both before the expiry at kStart+10.
  round();
  round();
  EXPECT_EQ(servedNow().size(), 1u);  // listed again, but taken

  // The service lists it again with a later expiry: still taken until the first expiry passes.
  AccountSession later = s;
  // The same id with a new expiry. If the loop refreshed its entry from this listing, the round at
  // kStart+10 would not serve the session a second time.
  later.expires = kStart + 100;
  setSessions("", {later});
  round();  // kStart+6
  round();  // kStart+8
  EXPECT_EQ(servedNow().size(), 1u);
  round();  // kStart+10: the entry expires
  EXPECT_EQ(servedNow(), (std::vector<std::string>{"native:" + s.id, "native:" + s.id}));

  ctx->Cancel();
  EXPECT_EQ(finish().message(), "context canceled");
}

// A session whose expiry equals the current second is already expired. At kStart the first one is
// passed over and a is served; b has to wait for the next round.
TEST_F(HostLoopTest, ExpiredSessionsAreNeverServedAndOneIsServedPerRound) {
  AccountSession expired = MakeSession(host, viewer, "", "pending", kStart);
  AccountSession a = MakeSession(host, viewer, "", "pending", kStart + 3);
  AccountSession b = MakeSession(host, viewer);
  setSessions("", {expired, a, b});
  start(options());
  ready();
  EXPECT_EQ(servedNow(), std::vector<std::string>{"native:" + a.id});
  round();  // kStart+2
  EXPECT_EQ(servedNow(), (std::vector<std::string>{"native:" + a.id, "native:" + b.id}));
  // At kStart+4 the entry for a has run out, but so has the session, which expired at kStart+3. It
  // is still listed and must not be served again.
  round();
  round();
  EXPECT_EQ(servedNow().size(), 2u);
  // One poll at the start and one in each of the three rounds.
  EXPECT_GE(inboxCalls(""), 4);
  EXPECT_EQ(inboxCalls("webrtc"), 0);  // no browser handler: that inbox is not asked
  EXPECT_EQ(inboxCalls("https"), 0);
}

// Fills the table of taken sessions to its limit and shows that a full table turns new sessions
// away until entries expire.
TEST_F(HostLoopTest, TakesNoMoreThan256SessionsUntilEntriesExpire) {
  std::vector<AccountSession> first;
  for (int i = 0; i < 256; ++i) first.push_back(MakeSession(host, viewer, "", "pending", kStart + 1000));
  AccountSession late = MakeSession(host, viewer, "", "pending", kStart + 5000);
  setSessions("", {first[0]});
  start(options());
  ready();
  // One session is served per round, so filling takes 255 rounds after the start. The previous
  // session stays listed beside the new one and must be recognised as taken.
  for (size_t i = 1; i < first.size(); ++i) {
    setSessions("", {first[i - 1], first[i]});
    round();
  }
  ASSERT_EQ(servedNow().size(), 256u);
  setSessions("", {late});
  round();
  round();
  EXPECT_EQ(servedNow().size(), 256u);  // the table is full
  // kStart+1000 passes: every entry expires at once and the late session is taken.
  clock->Advance(std::chrono::seconds(1000 - 2 * 257));
  // The 255 filling rounds and the two on a full table took 257 * 2 = 514 s, so the 486 s just
  // added bring the clock to exactly kStart+1000. The late session runs until kStart+5000 and is
  // still valid.
  ASSERT_TRUE(clock->WaitSleepers(2));
  round();
  ASSERT_EQ(servedNow().size(), 257u);
  EXPECT_EQ(servedNow().back(), "native:" + late.id);
}

// For an optional inbox, 404 and 400 mean that the service does not offer it, and the default
// inbox is served as usual. A 500 is a real failure and holds back the default inbox's sessions
// too.
TEST_F(HostLoopTest, OptionalInboxesThatAreAbsentDoNotStopTheDefaultInbox) {
  HostOptions o = options();
  o.webrtc = recorder("webrtc");
  AccountSession s1 = MakeSession(host, viewer), s2 = MakeSession(host, viewer), s3 = MakeSession(host, viewer);
  setInbox("webrtc", ServiceAnswer::Json(404, {{"error", "not_found"}}));
  setSessions("", {s1});
  start(o);
  ready();
  EXPECT_EQ(servedNow(), std::vector<std::string>{"native:" + s1.id});

  setInbox("webrtc", ServiceAnswer::Json(400, {{"error", "bad_request"}}));
  setSessions("", {s2});
  round();
  EXPECT_EQ(servedNow().back(), "native:" + s2.id);

  // Any other failure of the optional inbox skips the round.
  setInbox("webrtc", ServiceAnswer::Json(500, {{"error", "boom"}}));
  // s3 is listed in the default inbox through both rounds but stays unserved, so the count remains
  // at 2.
  setSessions("", {s3});
  round();
  round();
  EXPECT_EQ(servedNow().size(), 2u);

  AccountSession browser = MakeSession(host, viewer, "webrtc", "pending", kStart + 60, "browser");
  // This also replaces the 500 answer, which frees s3. With a session waiting in both inboxes, s3
  // goes first and the browser's session one round later.
  setSessions("webrtc", {browser});
  round();  // the default inbox comes first
  round();
  EXPECT_EQ(servedNow(), (std::vector<std::string>{"native:" + s1.id, "native:" + s2.id, "native:" + s3.id,
                                                   "webrtc:" + browser.id}));
}

TEST_F(HostLoopTest, NativeSessionsFailWithoutANativePath) {
  HostOptions o = options();
  // The session is still taken and reported as connecting, then closed as failed.
  o.native = nullptr;
  setSessions("", {MakeSession(host, viewer)});
  start(o);
  ready();
  // A second round that comes back to its pause shows that the loop survived. The unchanged events
  // show that the session was not tried again.
  round();
  std::lock_guard lock(mu);
  EXPECT_EQ(events, (std::vector<std::string>{"ready", "connecting", "session-closed"}));  // and the loop goes on
}

// In these cases the run must end by itself in its first pass: the clock is not advanced, and
// finish() returns the error that stopped it.
TEST_F(HostLoopTest, DenialsEndTheRun) {
  struct Case {
    std::string name;
    std::function<void(HostLoopTest&, HostOptions&)> setup;
    std::string error;
  } cases[] = {
      {"default inbox", [](HostLoopTest& t, HostOptions&) { t.setInbox("", ServiceAnswer::Json(403, json::object())); },
       "account connection HTTP403 (inbox)"},
      {"webrtc inbox",
       [](HostLoopTest& t, HostOptions& o) {
         o.webrtc = t.recorder("webrtc");
         t.setInbox("webrtc", ServiceAnswer::Json(401, json::object()));
       },
       "account connection HTTP401 (inbox)"},
      {"https inbox",
       [](HostLoopTest& t, HostOptions& o) {
         o.https = t.recorder("https");
         t.setInbox("https", ServiceAnswer::Json(402, json::object()));
       },
       "account connection HTTP402 (inbox)"},
      {"session handler",
       [](HostLoopTest& t, HostOptions& o) {
         t.setSessions("", {MakeSession(t.host, t.viewer)});
         o.native = [](const base::Ctx&, const account::Identity&, const AccountSession&) {
           // The path given is abc/lease, but the expected message names just its last part, so
           // the leading id does not show up in it.
           return account::connectionHTTPError("abc/lease", 403);
         };
       },
       "account connection HTTP403 (lease)"},
      {"first status",
       [](HostLoopTest& t, HostOptions&) {
         // A refused status call has its own wording, unlike the refusals of the connection calls
         // above.
         t.svc.Override("/api/account/status",
                        [](const ServiceRequest&) { return ServiceAnswer::Json(401, json::object()); });
       },
       "account access denied (HTTP401)"},
      {"first status without access", [](HostLoopTest& t, HostOptions&) { t.svc.SetAccess(false); },
       "account access inactive"},
      {"first advertisement",
       [](HostLoopTest& t, HostOptions& o) {
         o.https = t.recorder("https");
         t.setAdvertise(ServiceAnswer::Json(403, json::object()));
       },
       "account connection HTTP403 (request)"},
      {"discovery changed",
       [](HostLoopTest& t, HostOptions& o) {
         o.stun = STUNEndpoint{"203.0.113.7", 3478};
         t.svc.Override("/api/connect/config", [](const ServiceRequest&) {
           return ServiceAnswer::Json(
               200, {{"version", 1}, {"stun", {{"host", "203.0.113.8"}, {"port", 3478}}}, {"relay", false}});
         });
         t.setSessions("", {MakeSession(t.host, t.viewer)});
       },
       "account discovery configuration changed; restart host"},
      {"discovery gone",
       [](HostLoopTest& t, HostOptions& o) {
         o.stun = STUNEndpoint{"203.0.113.7", 3478};
         // A 404 here means that the service no longer offers an endpoint, which counts as a
         // change as well.
         t.svc.Override("/api/connect/config",
                        [](const ServiceRequest&) { return ServiceAnswer::Json(404, json::object()); });
         t.setSessions("", {MakeSession(t.host, t.viewer)});
       },
       "account discovery configuration changed; restart host"},
      {"discovery check fails",
       [](HostLoopTest& t, HostOptions& o) {
         o.stun = STUNEndpoint{"203.0.113.7", 3478};
         t.svc.Override("/api/connect/config", [](const ServiceRequest&) {
           // An answer the client cannot accept ends the run with its own message, not with the
           // one about a changed configuration.
           return ServiceAnswer::Json(200, {{"version", 1}, {"relay", true}});
         });
         t.setSessions("", {MakeSession(t.host, t.viewer)});
       },
       "unsupported connectivity policy"},
  };
  for (const auto& c : cases) {
    // A fresh fixture per case: each run ends the host.
    struct One : HostLoopTest {
      // The base class leaves TestBody pure, so it has to be defined before a fixture can be
      // created by hand. GoogleTest does not run this object, so its preparation must sit in the
      // constructor and not in SetUp.
      void TestBody() override {}
    } t;
    HostOptions o = t.options();
    // The setup runs before the start, so the first status call, advertisement and poll already
    // meet the scripted answer.
    c.setup(t, o);
    t.start(o);
    EXPECT_EQ(t.finish().message(), c.error) << c.name;
    if (c.name.starts_with("discovery")) {
      // The session was listed, so an empty record shows that the discovery check comes before the
      // handler.
      EXPECT_TRUE(t.servedNow().empty()) << c.name;  // the session never reached its handler
    }
  }
}

// The credential must have its exact length, and the identity must belong to the client's own
// service: one character less, one more and a foreign origin are refused alike.
TEST_F(HostLoopTest, StartRequiresAnIdentityEnrolledAtThisService) {
  account::Identity shortCredential = host.identity, longCredential = host.identity, other = host.identity;
  shortCredential.credential.pop_back();
  longCredential.credential += "A";
  other.origin = "https://127.0.0.2:9";
  for (const auto& id : {shortCredential, longCredential, other}) {
    EXPECT_EQ(client.RunHost(ctx, id, options()).message(), "enrolled host identity required");
  }
  HostOptions bad = options();
  bad.ice_port = 1;
  EXPECT_EQ(client.RunHost(ctx, host.identity, bad).message(), "ICE UDP port must be zero or 1024–65535");
  // The identity and the options are checked before any network call, so the service has seen no
  // request.
  EXPECT_TRUE(svc.Requests().empty());
}

TEST_F(HostLoopTest, AccessLostDuringASessionCancelsItAndEndsTheRun) {
  base::Signal entered, cancelled;
  HostOptions o = options();
  // This handler holds the session open until its context ends. The 20 s are real time and keep
  // the test from hanging if the cancel does not come.
  o.native = [&](const base::Ctx& c, const account::Identity&, const AccountSession&) {
    entered.Fire();
    if (c->WaitUntil(base::Clock::now() + 20s)) cancelled.Fire();
    return c->Err();
  };
  setSessions("", {MakeSession(host, viewer)});
  start(o);
  ASSERT_TRUE(entered.WaitFor(20s));
  ASSERT_TRUE(clock->WaitSleepers(1));  // the heartbeat
  clock->Advance(20s);                  // a heartbeat round that still sees access
  // The heartbeat sleeping again means that its round is over, so a wrong cancel would be visible
  // in the next check.
  ASSERT_TRUE(clock->WaitSleepers(1));
  EXPECT_FALSE(cancelled.Fired());
  svc.SetAccess(false);
  clock->Advance(20s);
  // The handler returns its context's error, but the run must report why that context was
  // cancelled.
  EXPECT_EQ(finish().message(), "account access inactive");
  EXPECT_TRUE(cancelled.Fired());
  std::lock_guard lock(mu);
  // The closing event is sent even when the session ends through lost access.
  EXPECT_EQ(events.back(), "session-closed");
}

TEST_F(HostLoopTest, HeartbeatDenialEndsTheRunAndOtherFailuresPass) {
  start(options());
  ready();
  svc.Override("/api/account/status", [](const ServiceRequest&) { return ServiceAnswer::Json(500, json::object()); });
  // The heartbeat's interval is 20 s, so this advance wakes it together with the loop.
  round(20s);  // an error is taken as passing
  round();
  svc.Override("/api/account/status", [](const ServiceRequest&) { return ServiceAnswer::Json(403, json::object()); });
  // A plain advance and not round(): the run is about to end, so two sleepers would not come back.
  // The clock goes from kStart+22 to kStart+42, past the tick at kStart+40.
  clock->Advance(20s);
  EXPECT_EQ(finish().message(), "account access denied (HTTP403)");
}

TEST_F(HostLoopTest, HeartbeatRoundsKeepTheirTicks) {
  start(options());
  ready();
  // Each status call from here on takes 5 s of the clock.
  svc.Override("/api/account/status", [this](const ServiceRequest&) {
    // The service moves the clock while the heartbeat waits for its answer, which makes the call
    // appear to take 5 s.
    clock->Advance(5s);
    return ServiceAnswer::Json(200, {{"device_id", host.identity.device_id}, {"access", true}});
  });
  round(20s);  // the round of the tick at +20 ends at +25
  size_t calls = svc.Requests("/api/account/status").size();
  // A heartbeat that slept a full 20 s after ending at +25 would be due at +45. No status call
  // would fall into this round and the count would not grow.
  round(15s);  // +40: the next tick, 15 s after that round ended
  EXPECT_EQ(svc.Requests("/api/account/status").size(), calls + 1);
}

TEST_F(HostLoopTest, HeartbeatAdvertisementDenialEndsTheRun) {
  HostOptions o = options();
  o.https = recorder("https");
  start(o);
  ready();
  // Set after ready(), so the advertisement at the start was still confirmed and the heartbeat is
  // the first to meet the failure.
  setAdvertise(ServiceAnswer::Json(500, json::object()));  // ignored
  round(20s);
  round();
  setAdvertise(ServiceAnswer::Json(401, json::object()));
  clock->Advance(20s);
  EXPECT_EQ(finish().message(), "account connection HTTP401 (request)");
}

// Advertisements are made at the start and by the heartbeat, so a changed answer takes effect at
// the next 20 s tick and not at the next poll.
TEST_F(HostLoopTest, HTTPSInboxIsPolledOnlyWhileTheRouteIsAdvertised) {
  HostOptions o = options();
  o.https = recorder("https");
  // A STUN check that would fail: HTTPS-relay sessions do not use the account's STUN server.
  o.stun = STUNEndpoint{"203.0.113.7", 3478};
  svc.Override("/api/connect/config", [](const ServiceRequest&) { return ServiceAnswer::Json(404, json::object()); });
  // Refused at the start (not a denial): the run goes on without the route.
  setAdvertise(ServiceAnswer::Json(503, json::object()));
  AccountSession relay = MakeSession(host, viewer, "https", "pending", kStart + 600);
  setSessions("https", {relay});
  start(o);
  ready();
  round();
  setAdvertise(ServiceAnswer::Json(200, {{"version", 1}, {"https", false}, {"expires", kStart + 60}}));  // withheld
  round();
  // The relay session has been listed since the start, but without a confirmed route its inbox
  // must not even be asked.
  EXPECT_EQ(inboxCalls("https"), 0);
  EXPECT_TRUE(servedNow().empty());

  setAdvertise(std::nullopt);  // confirmed from now on
  round(16s);                  // kStart+20: the heartbeat advertises (and touches the https inbox)
  round();
  EXPECT_GE(inboxCalls("https"), 1);
  EXPECT_EQ(servedNow(), std::vector<std::string>{"https:" + relay.id});
  // The STUN endpoint is set in the options, yet serving the relay session asked for no discovery
  // configuration.
  EXPECT_EQ(svc.Requests("/api/connect/config").size(), 0u);

  // Withheld again at the next heartbeat: polling stops.
  setAdvertise(ServiceAnswer::Json(200, {{"version", 1}, {"https", false}, {"expires", clock->UnixNow() + 60}}));
  round(20s);
  // Read after the heartbeat's round, because the loop may have polled once more before the route
  // was withdrawn. From here the count must stand still.
  int calls = inboxCalls("https");
  round();
  round();
  EXPECT_EQ(inboxCalls("https"), calls);
  auto adv = svc.Requests("/api/connect/advertise-native-routes");
  // One advertisement at the start, one at kStart+20 and one in the round that reached kStart+42.
  ASSERT_GE(adv.size(), 3u);
  EXPECT_EQ(adv[0].body, R"({"version":1,"https":true})");
}

TEST_F(HostLoopTest, DiscoveryCheckPassesForTheSameEndpoint) {
  HostOptions o = options();
  o.stun = STUNEndpoint{"203.0.113.7", 3478};
  svc.Override("/api/connect/config", [](const ServiceRequest&) {
    return ServiceAnswer::Json(200,
                               {{"version", 1}, {"stun", {{"host", "203.0.113.7"}, {"port", 3478}}}, {"relay", false}});
  });
  AccountSession s = MakeSession(host, viewer);
  setSessions("", {s});
  start(o);
  ready();
  EXPECT_EQ(servedNow(), std::vector<std::string>{"native:" + s.id});
  // One session was served, and the configuration was fetched once for it.
  EXPECT_EQ(svc.Requests("/api/connect/config").size(), 1u);
}

// PrepareDiscoveryConfig on real files.
class DiscoveryConfigTest : public ::testing::Test {
 protected:
  // Directory iteration has no fixed order, so the names are sorted to make them comparable.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(tmp.path())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  TempDir tmp;
  std::string source = tmp / "stream-config.json";
  STUNEndpoint stun{"203.0.113.7", 3478};
};

TEST_F(DiscoveryConfigTest, WritesAPrivateCopyWithTheSTUNEndpoint) {
  // The source already has a stun object, which must be replaced as a whole. The nested array with
  // its null checks that unrelated values pass through unchanged.
  writeFile(source, R"({"udpPort":5002,"stun":{"host":"198.51.100.1","port":1},"display":":7","x":[1,{"y":null}]})");
  auto copy = PrepareDiscoveryConfig(source, stun);
  ASSERT_TRUE(copy.ok()) << copy.error().message();
  std::string name = std::filesystem::path(copy->path).filename();
  EXPECT_EQ(std::filesystem::path(copy->path).parent_path(), tmp.path());
  EXPECT_TRUE(name.starts_with(".solvane-discovery-") && name.ends_with(".json")) << name;
  // The prefix has 19 characters and the suffix .json has 5; what remains between them must be a
  // non-empty run of digits.
  std::string digits = name.substr(19, name.size() - 19 - 5);
  EXPECT_FALSE(digits.empty());
  EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << name;
  struct stat st {};
  // lstat does not follow a symbolic link, so the type and mode checked are those of the entry
  // itself. The mode gives access to the owner alone.
  ASSERT_EQ(::lstat(copy->path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::ifstream in(copy->path);
  json doc = json::parse(in);
  // Parsed documents are compared, so key order and spacing in the copy do not matter.
  EXPECT_EQ(doc, json::parse(R"({"udpPort":5002,"stun":{"host":"203.0.113.7","port":3478},"display":":7",
                                 "x":[1,{"y":null}]})"));
  auto second = PrepareDiscoveryConfig(source, stun);
  ASSERT_TRUE(second.ok());
  EXPECT_NE(second->path, copy->path);  // never reuses a file
  copy->cleanup();
  // The second call finds the file already gone and must do no harm.
  copy->cleanup();
  second->cleanup();
  EXPECT_EQ(entries(), std::vector<std::string>{"stream-config.json"});
}

TEST_F(DiscoveryConfigTest, WithoutSTUNTheConfigurationIsUsedAsItIs) {
  // The path is relative and names no file, yet the call succeeds: without an endpoint the path is
  // returned unchecked.
  auto same = PrepareDiscoveryConfig("relative/or/missing.json", std::nullopt);
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(same->path, "relative/or/missing.json");
  // cleanup is set even though there is nothing to remove, so a caller can run it without asking
  // which case it got.
  ASSERT_TRUE(same->cleanup);
  same->cleanup();
  EXPECT_TRUE(entries().empty());
}

TEST_F(DiscoveryConfigTest, Failures) {
  std::string head = R"({"pad":")", tail = R"("})";
  // Builds a valid document of exactly n bytes: the frame takes 8 + 2 bytes, so 16384 needs 16374
  // fill characters. n must be at least 10, or the unsigned subtraction wraps.
  auto sized = [&](size_t n) { return head + std::string(n - head.size() - tail.size(), 'x') + tail; };
  struct Case {
    std::string name;
    std::function<std::string()> prepare;  // returns the source path
    std::optional<STUNEndpoint> stun;
    std::string error;
  } cases[] = {
      {"exactly 16384 bytes",
       [&] {
         // The size limit is inclusive: 16384 bytes pass, and one more is refused.
         writeFile(source, sized(16384));
         return source;
       },
       stun, ""},
      {"16385 bytes",
       [&] {
         writeFile(source, sized(16385));
         return source;
       },
       stun, "bounded local config required"},
      {"null",
       [&] {
         // Valid JSON, but not an object, so there is nowhere to put the endpoint; the array below
         // fails for the same reason.
         writeFile(source, "null");
         return source;
       },
       stun, "invalid local Stream config"},
      {"array",
       [&] {
         writeFile(source, "[1]");
         return source;
       },
       stun, "invalid local Stream config"},
      {"invalid JSON",
       [&] {
         writeFile(source, "{\"a\":");
         return source;
       },
       stun, "invalid local Stream config"},
      {"two values",
       [&] {
         // The first value alone would be acceptable. Text after it makes the file invalid.
         writeFile(source, "{} {}");
         return source;
       },
       stun, "invalid local Stream config"},
      {"relative", [&] { return std::string("stream-config.json"); }, stun, "absolute local config required"},
      {"directory", [&] { return tmp / "sub"; }, stun, "regular local config required"},
      {"missing", [&] { return tmp / "missing.json"; }, stun,
       "open " + (tmp / "missing.json") + ": No such file or directory"},
      {"bad STUN", [&] { return std::string("relative"); }, STUNEndpoint{"10.0.0.1", 3478},
       "explicit public IPv4 STUN endpoint required"},
  };
  ::mkdir((tmp / "sub").c_str(), 0700);
  for (const auto& c : cases) {
    // The files are written here, just before each check, because several cases reuse the same
    // source path. In the last case the path is relative as well, and the STUN error must win, so
    // the endpoint is checked first.
    std::string path = c.prepare();
    auto got = PrepareDiscoveryConfig(path, c.stun);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
      got->cleanup();
    } else {
      EXPECT_EQ(got.error().message(), c.error) << c.name;
    }
    // Nothing is left behind either way.
    for (const auto& name : entries()) EXPECT_FALSE(name.starts_with(".solvane-discovery-")) << c.name;
  }
  // A FIFO in place of the file is refused without blocking.
  std::string fifo = tmp / "fifo.json";
  // Opening a FIFO for reading normally waits for a writer, and none comes here, so a plain open
  // would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(PrepareDiscoveryConfig(fifo, stun).error().message(), "regular local config required");
}

}  // namespace
}  // namespace tw::control
