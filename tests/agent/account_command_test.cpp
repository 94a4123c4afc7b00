/*
 * Runs the account actions login, status and logout, and the heartbeat task, against a local test
 * service. A test looks at the results from three sides: the messages written, the requests the
 * service recorded and the identity file left on disk. Replacing the service's answer for one path
 * produces the failure cases. The state file carries over between runs within a test, so the order
 * of the calls matters: a login that succeeds makes the next one refuse until a logout.
 */
#include "agent/account_command.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "account/identity.h"
#include "support/account_fixture.h"

namespace tw::agent {
namespace {

namespace fs = std::filesystem;
using accounttest::AccountService;
using accounttest::ScopedEnv;
using accounttest::ServiceAnswer;
using accounttest::ServiceRequest;
using accounttest::TempDir;
using namespace std::chrono_literals;

// Collects output under a lock, because the heartbeat task writes from its own thread while the
// test reads. text returns a copy made under the lock, which stays valid when more is written.
class Messages : public base::Writer {
 public:
  base::Error Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    text_.append(data);
    return {};
  }
  std::string text() const {
    std::lock_guard lock(mu_);
    return text_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    text_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// One service "second" is a millisecond here, so the service's 5-second minimum interval costs 5 ms.
AccountTimings fast() {
  AccountTimings t;
  t.second = 1ms;
  // The limit and the heartbeat values are given in real time. 10 s leaves ample room for polls
  // that are about 5 ms apart.
  t.limit = 10s;
  t.heartbeat_every = 5ms;
  t.heartbeat_timeout = 2s;
  return t;
}

class AccountCommandTest : public ::testing::Test {
 protected:
  // With two pending answers, a normal login takes three polls.
  explicit AccountCommandTest(AccountService::Options o = {.pending_polls = 2}) : svc(std::move(o)) {}

  // Runs one action with the fixture's current url, state and ctx, so a test can change those
  // members between runs. Messages add up over runs unless the test clears them.
  base::Error run(const std::string& action, const AccountTimings& t = fast()) {
    AccountCommandOptions o;
    o.action = action;
    o.url = url;
    o.state = state;
    o.name = "Studio desk";
    return agentAccount(ctx, o, messages, t);
  }

  TempDir tmp;
  ScopedEnv xdg{"XDG_CONFIG_HOME", tmp / "config"};
  AccountService svc;
  // This and url below take their values from the service, so svc must be declared before them.
  ScopedEnv trust{"SSL_CERT_FILE", svc.CAFile()};
  // The extra slash makes the runs cover the normalising of the origin; the saved identity must
  // not contain it.
  std::string url = svc.Origin() + "/";
  std::string state = tmp / "state/host.json";
  base::Ctx ctx = base::Context::Background();
  Messages messages;
};

TEST_F(AccountCommandTest, LoginEnrollsThenStatusAndLogout) {
  ASSERT_FALSE(run("login")) << messages.text();
  EXPECT_EQ(messages.text(), "Open this verification page and confirm code WXYZ-2345:\n" + svc.Origin() +
                                 "/device?code=WXYZ-2345\nTidewell server enrolled; private identity saved.\n");
  auto polls = svc.Requests("/api/account/poll");
  ASSERT_EQ(polls.size(), 3u);  // two pending answers, then the approval
  // Sequence numbers start at 1 and rise by one with each poll, pending answers included.
  for (size_t i = 0; i < polls.size(); ++i) EXPECT_EQ(polls[i].payload["sequence"], i + 1);
  auto start = svc.Requests("/api/account/start");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0].payload["name"], "Studio desk");
  EXPECT_EQ(start[0].payload["host"], true);
  EXPECT_EQ(start[0].payload["viewer"], false);

  auto id = account::Load(state);
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(id->origin, svc.Origin());  // the normalised origin, without the trailing "/"
  EXPECT_EQ(id->device_id, svc.DeviceID());
  EXPECT_EQ(id->credential, svc.Credential());
  EXPECT_EQ(id->email, "person@example.test");

  // A second login refuses to replace the enrollment, before contacting the service.
  EXPECT_EQ(run("login").message(), "device already enrolled; use --account-status or revoke before signing in again");
  EXPECT_EQ(svc.Requests("/api/account/start").size(), 1u);

  messages.clear();
  ASSERT_FALSE(run("status"));
  EXPECT_EQ(messages.text(), "Account verified; device " + id->device_id + "; access true\n");

  messages.clear();
  ASSERT_FALSE(run("logout"));
  EXPECT_EQ(messages.text(), "");
  EXPECT_TRUE(svc.Revoked());
  auto revoked = account::Load(state);
  ASSERT_TRUE(revoked.ok());
  // Logout clears the device, credential and email but keeps the origin and the seed. That is why
  // the login further down presents the same public key.
  EXPECT_EQ(*revoked, (account::Identity{id->origin, id->seed, "", "", ""}));
  EXPECT_EQ(run("status").message(), "account access denied (HTTP401)");

  // A new login after revocation reuses the same key.
  ASSERT_FALSE(run("login"));
  EXPECT_EQ(svc.Requests("/api/account/start").back().public_key, start[0].public_key);
}

TEST_F(AccountCommandTest, LoginSavesAFreshIdentityBeforeContactingTheService) {
  // This handler runs while login waits for its answer, so it sees the file as it is at that
  // moment. It answers 503 when an identity without a credential is there and 400 otherwise, so
  // the HTTP503 message below proves the order.
  svc.Override("/api/account/start", [&](const ServiceRequest&) {
    // The identity is on disk by the time the service hears from the agent.
    auto id = account::Load(state);
    return ServiceAnswer::Json(id.ok() && id->credential.empty() ? 503 : 400, {{"error", "down"}});
  });
  EXPECT_EQ(run("login").message(), "account login unavailable (HTTP503)");
  auto first = account::Load(state);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->origin, svc.Origin());
  EXPECT_EQ(first->credential, "");
  // An interrupted login leaves the key that the next one uses.
  EXPECT_EQ(run("login").message(), "account login unavailable (HTTP503)");
  EXPECT_EQ(account::Load(state)->seed, first->seed);
  auto starts = svc.Requests("/api/account/start");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0].public_key, starts[1].public_key);
}

TEST_F(AccountCommandTest, RefusalsBeforeAnyTraffic) {
  struct Case {
    std::string action, url, state;
    std::string error;
  } cases[] = {
      {"status", url, state, ""},  // filled in below: the missing file's own error
      {"logout", url, state, ""},
      {"login", "", state, "portal origin required"},
      {"login", "http://127.0.0.1:9", state, "verified HTTPS required"},
      {"login", url, "", "--account-state private identity path required"},
  };
  for (const auto& c : cases) {
    AccountCommandOptions o{c.action, c.url, c.state};
    base::Error err = agentAccount(ctx, o, messages, fast());
    if (c.error.empty()) {
      // The kind of error is compared here instead of its text, which comes from the system.
      EXPECT_TRUE(base::Is(err, account::kErrNotExist)) << c.action << ": " << err.message();
    } else {
      EXPECT_EQ(err.message(), c.error);
    }
  }
  EXPECT_FALSE(fs::exists(tmp / "state"));  // status and logout create nothing

  // An identity made for another service.
  ASSERT_FALSE(account::Save(state, *account::NewIdentity("https://accounts.example.test")));
  for (const char* action : {"login", "status", "logout"}) {
    EXPECT_EQ(run(action).message(), "identity belongs to another account service") << action;
  }
  // No request was recorded in either half of the test: the wrong origin is noticed from the file
  // alone.
  EXPECT_TRUE(svc.Requests().empty());
  EXPECT_EQ(messages.text(), "");
}

TEST_F(AccountCommandTest, SignInEndsAtTheTimeLimit) {
  // The service never approves. Its interval of 5 becomes 5 ms with these timings, so many polls
  // fit into the 300 ms limit.
  svc.Override("/api/account/poll", [](const ServiceRequest&) {
    return ServiceAnswer::Json(202, {{"error", "authorization_pending"}, {"interval", 5}});
  });
  AccountTimings t = fast();
  t.limit = 300ms;
  EXPECT_EQ(run("login", t).message(), "account sign-in timed out");
  EXPECT_GE(svc.Requests("/api/account/poll").size(), 1u);
  EXPECT_EQ(account::Load(state)->credential, "");

  // A cancelled caller is not a time-out.
  base::Ctx c = base::WithCancel(ctx);
  // run uses the fixture's ctx, so the cancellable context is swapped into it. The thread holds a
  // handle to the same context, and its cancel after 30 ms comes well before the 10 s limit.
  std::swap(ctx, c);
  std::jthread canceller([c = ctx] {
    std::this_thread::sleep_for(30ms);
    c->Cancel();
  });
  EXPECT_TRUE(base::Is(run("login"), base::kErrCanceled));
}

TEST_F(AccountCommandTest, PollFailuresEndTheLoginAndKeepTheFile) {
  struct Case {
    ServiceAnswer answer;
    std::string error;
  } cases[] = {
      {ServiceAnswer::Json(403, {{"error", "access_denied"}}), "account login denied (HTTP403)"},
      {ServiceAnswer::Json(429, {{"interval", 500}}), "invalid polling interval"},
      {ServiceAnswer::Json(200, {{"device_id", "short"}}), "invalid session response"},
  };
  for (const auto& c : cases) {
    // The answer is copied into the handler because the service belongs to the fixture and
    // outlives the local table.
    svc.Override("/api/account/poll", [answer = c.answer](const ServiceRequest&) { return answer; });
    EXPECT_EQ(run("login").message(), c.error);
    // The empty credential also lets the next round start, since an enrolled identity would make
    // login refuse.
    EXPECT_EQ(account::Load(state)->credential, "");
  }
}

TEST_F(AccountCommandTest, HeartbeatSpeaksOnlyWhenChecksFail) {
  base::Ctx stop = base::WithCancel(ctx);
  {  // No identity yet: one message, no task.
    std::jthread task = startAgentAccountHeartbeat(state, false, messages, fast(), stop);
    EXPECT_FALSE(task.joinable());
    EXPECT_EQ(messages.text(), "Account heartbeat unavailable: private identity cannot be read\n");
  }
  {  // An identity whose origin is not acceptable.
    // A separate writer keeps the message of the first block out of this exact comparison.
    Messages m;
    ASSERT_FALSE(account::Save(state, {"http://accounts.example.test", "seed", "", "", ""}));
    EXPECT_FALSE(startAgentAccountHeartbeat(state, true, m, fast(), stop).joinable());
    EXPECT_EQ(m.text(), "Account service URL rejected\n");
  }
  // The saved identity names another origin, so login would refuse it. Removing the file lets
  // login make a new one.
  fs::remove(state);
  ASSERT_FALSE(run("login"));

  Messages beat;
  auto checks = [&] { return svc.Requests("/api/account/status").size(); };
  {
    std::jthread task = startAgentAccountHeartbeat(state, false, beat, fast(), stop);
    ASSERT_TRUE(task.joinable());
    // The wait ends as soon as three checks have arrived, and gives up after 2000 sleeps so that a
    // stalled task fails the test instead of hanging it.
    for (int i = 0; i < 2000 && checks() < 3; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_GE(checks(), 3u);
    EXPECT_EQ(beat.text(), "");

    svc.Override("/api/account/status", [](const ServiceRequest&) {
      return ServiceAnswer::Json(403, {{"error", "suspended"}});
    });
    // The count is taken after the answer has changed. Waiting for two further checks, not one,
    // gives the task time to report the first failure.
    size_t seen = checks();
    for (int i = 0; i < 2000 && checks() < seen + 2; ++i) std::this_thread::sleep_for(1ms);
    // The cancel comes before the closing brace, where the thread is joined. After that nothing
    // writes to beat, so the text read below is complete.
    stop->Cancel();
  }
  std::string text = beat.text();
  ASSERT_FALSE(text.empty());
  const std::string line = "Account heartbeat failed; existing manual SSH transport remains independent\n";
  // The number of failed checks depends on timing, so the test does not fix it. It requires the
  // text to start with this line and its length to be a whole multiple of the line's.
  EXPECT_EQ(text.substr(0, line.size()), line);
  EXPECT_EQ(text.size() % line.size(), 0u);
  // The heartbeat never changes the identity.
  EXPECT_EQ(account::Load(state)->credential, svc.Credential());
}

}  // namespace
}  // namespace tw::agent
