// The real tidewell-stream-server's account commands against a real account service on loopback.
#include <gtest/gtest.h>

#include "account/identity.h"
#include "support/account_fixture.h"
#include "support/agent_process.h"

namespace tw::test {
namespace {

using accounttest::AccountService;
using accounttest::ScopedEnv;
using accounttest::ServiceAnswer;
using accounttest::ServiceRequest;
using namespace std::chrono_literals;

// Runs account commands as separate agent processes and judges them by exit code and exact
// standard error text, then checks what reached the service and what was left on disk. Because
// agent() starts a new process per call, an enrolment passes from one command to the next through
// the state file and the configuration directory, which the test process shares to read the
// identity itself. The first test takes one identity from login to revocation, so its steps depend
// on their order. The second saves a ready-made identity and needs no login.
struct Outcome {
  // Stays -1 when the agent does not start or is still running at the time limit, so callers'
  // checks for 0 or 1 fail as well.
  int code = -1;
  std::string err;
};

class AccountE2E : public ::testing::Test {
 protected:
  // Runs the agent to its end, with this test's configuration directory and trust anchor.
  Outcome agent(std::vector<std::string> args, const std::string& caFile) {
    auto a = AgentProcess::Start(
        {std::move(args), {"XDG_CONFIG_HOME=" + config, "HOME=" + tmp.path(), "SSL_CERT_FILE=" + caFile}});
    // ASSERT macros return void and cannot be used in a function that returns a value, hence
    // EXPECT followed by an explicit return.
    EXPECT_TRUE(a.ok()) << a.error().message();
    if (!a.ok()) return {};
    auto st = (*a)->Wait(60s);
    EXPECT_TRUE(st.has_value()) << "agent still running";
    return {st ? st->code : -1, (*a)->Stderr()};
  }

  // Declaration order matters: config and state are built from tmp, and xdg from config.
  accounttest::TempDir tmp;
  std::string config = tmp / "config";
  ScopedEnv xdg{"XDG_CONFIG_HOME", config};  // the test reads the identity with the agent's key
  std::string state = tmp / "state/host.json";
};

TEST_F(AccountE2E, EnrollVerifyAndRevoke) {
  AccountService svc;  // HTTPS; the first poll is approved after the start answer's 5-second interval
  std::vector<std::string> common = {"--account-url", svc.Origin(), "--account-state", state};
  // Puts the action first, then the shared options, then the extras: the login below gets 1 + 4 +
  // 2 = 7 arguments.
  auto with = [&](std::string action, std::vector<std::string> more = {}) {
    std::vector<std::string> a = {action};
    a.insert(a.end(), common.begin(), common.end());
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };

  Outcome login = agent(with("--account-login", {"--account-name", "E2E desk"}), svc.CAFile());
  EXPECT_EQ(login.code, 0) << login.err;
  EXPECT_EQ(login.err, "Open this verification page and confirm code WXYZ-2345:\n" + svc.Origin() +
                           "/device?code=WXYZ-2345\nTidewell server enrolled; private identity saved.\n");
  // ASSERT, because the next lines index element 0.
  ASSERT_EQ(svc.Requests("/api/account/start").size(), 1u);
  EXPECT_EQ(svc.Requests("/api/account/start")[0].proof_problem, "");
  EXPECT_EQ(svc.Requests("/api/account/start")[0].payload["name"], "E2E desk");
  ASSERT_EQ(svc.Requests("/api/account/poll").size(), 1u);
  EXPECT_EQ(svc.Requests("/api/account/poll")[0].proof_problem, "");
  auto id = account::Load(state);
  ASSERT_TRUE(id.ok()) << id.error().message();
  EXPECT_EQ(id->credential, svc.Credential());
  EXPECT_EQ(id->device_id, svc.DeviceID());
  // No secret reaches the person's terminal.
  EXPECT_EQ(login.err.find(id->credential), std::string::npos);
  // An empty seed would fail here too, since searching for an empty string returns 0, not npos.
  EXPECT_EQ(login.err.find(id->seed), std::string::npos);

  Outcome status = agent(with("--account-status"), svc.CAFile());
  EXPECT_EQ(status.code, 0) << status.err;
  EXPECT_EQ(status.err, "Account verified; device " + id->device_id + "; access true\n");

  Outcome again = agent(with("--account-login"), svc.CAFile());
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.err, "device already enrolled; use --account-status or revoke before signing in again\n");

  // One dash here and two in the other commands: both spellings must work.
  Outcome logout = agent(with("-account-logout"), svc.CAFile());
  EXPECT_EQ(logout.code, 0) << logout.err;
  EXPECT_EQ(logout.err, "");
  EXPECT_TRUE(svc.Revoked());
  // Logout clears the credential but keeps the seed, so the file must still load. id was read
  // before the logout and holds the old seed to compare with.
  EXPECT_EQ(account::Load(state)->credential, "");
  EXPECT_EQ(account::Load(state)->seed, id->seed);

  Outcome denied = agent(with("--account-status"), svc.CAFile());
  EXPECT_EQ(denied.code, 1);
  EXPECT_EQ(denied.err, "account access denied (HTTP401)\n");
}

TEST_F(AccountE2E, DevelopmentLoopbackAndRefusals) {
  AccountService svc({.tls = false});
  // Answers 200 just for the credential saved below, so a successful run shows that the agent sent
  // the stored one. The device_id returned differs from the stored 43 d's, which shows that the
  // printed name comes from this answer.
  svc.Override("/api/account/status", [](const ServiceRequest& r) {
    return r.authorization == "Bearer " + std::string(43, 'c')
               ? ServiceAnswer::Json(200, {{"device_id", "dev-device"}, {"access", false}})
               : ServiceAnswer::Json(401, {{"error", "unauthorized"}});
  });
  auto id = account::NewIdentity(svc.Origin());
  ASSERT_TRUE(id.ok());
  id->device_id = std::string(43, 'd');
  id->credential = std::string(43, 'c');
  id->email = "dev@example.test";
  // Save returns an error object that is false on success.
  ASSERT_FALSE(account::Save(state, *id));
  std::vector<std::string> status = {"--account-status", "--account-url", svc.Origin(), "--account-state", state};

  Outcome plain = agent(status, "");
  EXPECT_EQ(plain.code, 1);
  EXPECT_EQ(plain.err, "verified HTTPS required\n");

  // Extends the same argument list, so this flag is the sole difference from the refused run
  // above.
  status.push_back("--account-development-loopback");
  Outcome dev = agent(status, "");
  EXPECT_EQ(dev.code, 0) << dev.err;
  EXPECT_EQ(dev.err, "Account verified; device dev-device; access false\n");

  Outcome two = agent({"--account-login", "--account-status", "--account-url", svc.Origin(), "--account-state", state,
                       "--account-development-loopback"},
                      "");
  EXPECT_EQ(two.code, 1);
  EXPECT_EQ(two.err, "Choose one account action\n");

  Outcome noState = agent({"--account-status", "--account-url", svc.Origin(), "--account-development-loopback"}, "");
  EXPECT_EQ(noState.code, 1);
  EXPECT_EQ(noState.err, "--account-state private identity path required\n");
  EXPECT_EQ(svc.Requests("/api/account/status").size(), 1u);  // only the development run reached the service
}

}  // namespace
}  // namespace tw::test
