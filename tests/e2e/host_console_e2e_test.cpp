// What the real solvane-host says on its console about things only its owner can fix: a portal certificate
// it does not trust, the portal out of reach for a while and back, and its agent failing in a session.
#include <gtest/gtest.h>
#include <signal.h>

#include "support/account_fixture.h"
#include "support/host_rig.h"

namespace tw::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

std::unique_ptr<AgentProcess> startHostWith(HostRig& rig, std::vector<std::string> env) {
  const std::string state = rig.Dir() + "/console-host.json";
  EXPECT_FALSE(account::Save(state, rig.HostIdentity()));
  auto p = AgentProcess::Start({.args = {"--account-state", state, "--worker",
                                         std::string(TW_BIN_DIR) + "/tidewell-stream-server", "--config", rig.Config()},
                                .env = std::move(env),
                                .binary = std::string(TW_BIN_DIR) + "/solvane-host"});
  EXPECT_TRUE(p.ok()) << p.error().message();
  return p.ok() ? std::move(*p) : nullptr;
}

TEST(HostConsole, APortalCertificateItDoesNotTrustIsSaidWithTheFix) {
  HostRig rig;
  accounttest::TempDir other;
  auto pki = accounttest::MakeTestPki(other.path());
  auto host = startHostWith(rig, {"SSL_CERT_FILE=" + pki.ca_file});
  ASSERT_TRUE(host);
  auto status = host->Wait(30s);
  ASSERT_TRUE(status.has_value()) << host->Stderr();
  EXPECT_EQ(status->Text(), "exit status 1");
  const std::string err = host->Stderr();
  EXPECT_NE(err.find("Account host: cannot reach the portal " + rig.Portal().Origin() + ": certificate not trusted"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("set SSL_CERT_FILE to its PEM file"), std::string::npos) << err;
}

TEST(HostConsole, APortalGoneForMoreThanARoundIsSaidOnceAndItsReturnOnce) {
  HostRig rig;
  auto host = rig.StartHost();
  ASSERT_TRUE(host);
  rig.KillPortal(SIGKILL);
  ASSERT_TRUE(HostRig::WaitFor(*host, "Account host: portal unreachable, retrying (", 30s)) << host->Stderr();
  rig.StartPortal();
  ASSERT_TRUE(HostRig::WaitFor(*host, "Account host: portal reachable again", 40s)) << host->Stderr();
  // The host serves on; every round meanwhile stayed quiet.
  rig.CleanSession(*host);
  EXPECT_EQ(HostRig::Count(*host, "portal unreachable"), 1u) << host->Stderr();
  EXPECT_EQ(HostRig::Count(*host, "portal reachable again"), 1u) << host->Stderr();
}

TEST(HostConsole, AnAgentThatFailsInASessionIsNamedAfterSessionClosed) {
  HostRig rig;
  auto host = rig.StartHost();
  ASSERT_TRUE(host);
  rig.KillXServer();  // the agent of the next session finds no display
  auto viewer = rig.StartViewer(5);
  ASSERT_TRUE(viewer);
  ASSERT_TRUE(HostRig::WaitFor(*host, "Account host: session-closed\nAccount host: the session's agent failed: ", 60s))
      << host->Stderr() << "\nviewer: " << viewer->Stderr();
  auto st = viewer->Wait(30s);
  ASSERT_TRUE(st.has_value()) << viewer->Stderr();
  EXPECT_EQ(st->Text(), "exit status 1") << viewer->Stderr();
}

}  // namespace
}  // namespace tw::test
