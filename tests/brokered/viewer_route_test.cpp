// tidewell-viewer as people run it, with the real programs and no fake: the real tidewell-portal, the real
// solvane-host with the real stream agent on a private Xvfb and the real FFmpeg. The viewer enrolls itself
// on first use into its default state file and names the host as the account lists it; a host whose direct
// route cannot work (its ICE port blocked in this suite's private network namespace) is reached through
// the HTTPS relay once the direct route has failed, and without the relay the direct route's error stands.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "account/identity.h"
#include "support/account_fixture.h"
#include "support/agent_process.h"
#include "support/loopback_network.h"
#include "support/media_viewer.h"
#include "support/portal_process.h"
#include "support/xvfb.h"

namespace tw::test {
namespace {

// Everything here reaches only 127.0.0.1, and the UDP blocking below stays inside this namespace.
const base::Error kLoopbackOnly = EnterLoopbackNetwork();

using accounttest::ScopedEnv;
using accounttest::TempDir;
using nlohmann::json;
using namespace std::chrono_literals;

const std::string kViewer = std::string(TW_BIN_DIR) + "/tidewell-viewer";

bool waitFor(AgentProcess& p, const std::string& text, base::Clock::duration limit) {
  const auto end = base::Clock::now() + limit;
  while (base::Clock::now() < end) {
    if (p.Stderr().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// The viewer's run to its end: the report line (empty when none came), the exit status and standard error.
struct ViewerRun {
  std::string report;
  std::string status;
  std::string err;
  json Report() const { return json::parse(report, nullptr, false); }
};

class ViewerRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(kLoopbackOnly) << kLoopbackOnly.message();
    auto x = Xvfb::Start(1280, 720);
    ASSERT_TRUE(x.ok()) << x.error().message();
    xvfb = std::move(*x);
    config = tmp / "stream-config.json";
    std::ofstream(config) << json({{"display", xvfb->display()}}).dump();
  }

  void startPortal(bool relay) {
    std::vector<std::string> args{"--dev-tls", tmp / "tls", "--auto-approve", "me@example.org"};
    if (relay) args.push_back("--relay");
    portal = PortalProcess::Start(args);
    ASSERT_TRUE(portal);
    ca = std::make_unique<ScopedEnv>("SSL_CERT_FILE", portal->CAFile());
  }

  // Enrolls hosts (by name) and one viewer at the portal; the viewer's identity goes to viewerState.
  void enroll(const std::vector<std::string>& hostNames) {
    std::vector<std::pair<std::string, bool>> devices;
    for (const auto& n : hostNames) devices.push_back({n, false});
    devices.push_back({"Laptop", true});
    auto enrolled = EnrollAutoApproved(portal->Origin(), devices);
    ASSERT_EQ(enrolled.size(), devices.size());
    for (size_t i = 0; i < hostNames.size(); ++i) hosts.push_back(enrolled[i].id);
    ASSERT_FALSE(account::Save(viewerState, enrolled.back().id));
  }

  std::unique_ptr<AgentProcess> startHost(const account::Identity& id, std::vector<std::string> extra) {
    std::string state = tmp / ("host-" + std::to_string(hostProcesses++) + ".json");
    EXPECT_FALSE(account::Save(state, id));
    std::vector<std::string> args{
        "--account-state", state, "--worker", std::string(TW_BIN_DIR) + "/tidewell-stream-server", "--config", config};
    args.insert(args.end(), extra.begin(), extra.end());
    auto p = AgentProcess::Start({.args = args, .binary = std::string(TW_BIN_DIR) + "/solvane-host"});
    EXPECT_TRUE(p.ok()) << p.error().message();
    if (!p.ok()) return nullptr;
    EXPECT_TRUE(waitFor(**p, "Account host: ready", 15s)) << (*p)->Stderr();
    return std::move(*p);
  }

  ViewerRun runViewer(std::vector<std::string> args, std::chrono::seconds limit = 120s) {
    std::vector<std::string> all{"--out", tmp / "recording.h264", "--seconds", "3", "--width", "640", "--height",
                                 "360"};
    all.insert(all.end(), args.begin(), args.end());
    auto p = AgentProcess::Start({.args = all, .binary = kViewer});
    EXPECT_TRUE(p.ok()) << p.error().message();
    if (!p.ok()) return {};
    ViewerRun run;
    auto line = (*p)->ReadLine(limit);
    if (line.ok()) run.report = *line;
    auto status = (*p)->Wait(line.ok() ? 15s : 1s);
    if (!status) {
      (*p)->Signal(SIGKILL);
      status = (*p)->Wait(5s);
    }
    run.status = status ? status->Text() : "still running";
    run.err = (*p)->Stderr();
    return run;
  }

  void expectDecodes(const ViewerRun& run) {
    json report = run.Report();
    ASSERT_TRUE(report.is_object()) << run.report << "\n" << run.err;
    EXPECT_GT(report["datagrams"].get<int>(), 5) << run.report;
    std::ifstream f(tmp / "recording.h264", std::ios::binary);
    auto size = DecodedSize(std::string(std::istreambuf_iterator<char>(f), {}), tmp.path());
    ASSERT_TRUE(size.ok()) << size.error().message();
    EXPECT_EQ(*size, "640x360");
  }

  TempDir tmp;
  ScopedEnv noCertDir{"SSL_CERT_DIR", std::nullopt};
  // The per-user configuration directory of every program here, so the default state file is private.
  ScopedEnv xdg{"XDG_CONFIG_HOME", tmp / "xdg"};
  std::unique_ptr<Xvfb> xvfb;
  std::unique_ptr<PortalProcess> portal;
  std::unique_ptr<ScopedEnv> ca;
  std::string config;
  std::string viewerState = tmp / "viewer.json";
  std::vector<account::Identity> hosts;
  int hostProcesses = 0;
};

TEST_F(ViewerRoute, EnrollsOnFirstUseIntoItsDefaultStateAndReachesTheHostByName) {
  ASSERT_NO_FATAL_FAILURE(startPortal(false));
  ASSERT_NO_FATAL_FAILURE(enroll({"Desk"}));
  auto host = startHost(hosts[0], {});
  ASSERT_TRUE(host);

  ViewerRun first = runViewer({"--portal", portal->Origin(), "--host", "Desk", "--ice-loopback", "--name", "Tablet"});
  EXPECT_EQ(first.status, "exit status 0") << first.report << "\n" << first.err << "\nhost: " << host->Stderr();
  EXPECT_NE(first.err.find("open " + portal->Origin() + "/verify"), std::string::npos) << first.err;
  EXPECT_NE(first.err.find("confirm the code"), std::string::npos) << first.err;
  ASSERT_NO_FATAL_FAILURE(expectDecodes(first));
  EXPECT_FALSE(first.Report().contains("route")) << "the direct route served it: " << first.report;

  // The identity is private, in the per-user configuration directory, and enrolled at this portal.
  const std::string state = tmp / "xdg/tidewell/viewer.json";
  struct stat st {};
  ASSERT_EQ(::stat(state.c_str(), &st), 0) << first.err;
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto id = account::Load(state);
  ASSERT_TRUE(id.ok()) << id.error().message();
  EXPECT_EQ(id->origin, portal->Origin());
  EXPECT_EQ(id->credential.size(), 43u);

  // Enrolled once: the next run connects at once, naming the host in other letter case.
  ASSERT_TRUE(waitFor(*host, "Account host: session-closed", 20s)) << host->Stderr();
  ViewerRun second = runViewer({"--portal", portal->Origin(), "--host", "dESK", "--ice-loopback"});
  EXPECT_EQ(second.status, "exit status 0") << second.report << "\n" << second.err;
  EXPECT_EQ(second.err.find("confirm the code"), std::string::npos) << second.err;
  ASSERT_NO_FATAL_FAILURE(expectDecodes(second));
  auto again = account::Load(state);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->device_id, id->device_id);

  // An identity of this portal is not used for another service.
  ViewerRun other = runViewer({"--portal", "https://127.0.0.2:1", "--host", "Desk"}, 20s);
  EXPECT_EQ(other.status, "exit status 1");
  EXPECT_NE(other.err.find("belongs to the account service " + portal->Origin()), std::string::npos) << other.err;
}

TEST_F(ViewerRoute, UnknownAndAmbiguousNamesFailListingTheChoices) {
  ASSERT_NO_FATAL_FAILURE(startPortal(false));
  ASSERT_NO_FATAL_FAILURE(enroll({"Desk", "Desk", "Attic"}));

  ViewerRun twice = runViewer({"--account-state", viewerState, "--host", "Desk"}, 30s);
  EXPECT_EQ(twice.status, "exit status 1");
  EXPECT_TRUE(twice.report.empty()) << twice.report;
  EXPECT_NE(twice.err.find("several hosts of me@example.org are named \"Desk\""), std::string::npos) << twice.err;
  EXPECT_NE(twice.err.find(hosts[0].device_id), std::string::npos) << twice.err;
  EXPECT_NE(twice.err.find(hosts[1].device_id), std::string::npos) << twice.err;
  EXPECT_EQ(twice.err.find(hosts[2].device_id), std::string::npos) << "only the matching hosts: " << twice.err;

  ViewerRun none = runViewer({"--account-state", viewerState, "--host", "Cellar"}, 30s);
  EXPECT_EQ(none.status, "exit status 1");
  EXPECT_NE(none.err.find("no host named \"Cellar\" in the account me@example.org; its hosts:"), std::string::npos)
      << none.err;
  EXPECT_NE(none.err.find("\"Attic\" (" + hosts[2].device_id + ")"), std::string::npos) << none.err;
  EXPECT_EQ(count(none.err, "\"Desk\" ("), 2u) << none.err;

  // Not enrolled and no service to enroll at: the message says what to give.
  ViewerRun fresh = runViewer({"--host", "Attic"}, 30s);
  EXPECT_EQ(fresh.status, "exit status 1");
  EXPECT_NE(fresh.err.find("give --portal"), std::string::npos) << fresh.err;
}

// The host's ICE port is blocked, so its direct route fails whatever the viewer does; HTTPS (TCP) and the
// host's own loopback media socket still work.
class BlockedDirectRoute : public ViewerRoute {
 protected:
  void SetUp() override {
    ViewerRoute::SetUp();
    if (HasFatalFailure()) return;
    icePort = FreeUdpPort();
    base::Error blocked = BlockUdpPort(icePort);
    // A kernel without nf_tables (or one that refuses it to a user namespace) cannot stand for the firewall.
    if (blocked && blocked.message().rfind("nft add table", 0) == 0) {
      GTEST_SKIP() << "cannot block a UDP port here: " << blocked.message();
    }
    ASSERT_FALSE(blocked) << blocked.message();
  }
  uint16_t icePort = 0;
};

TEST_F(BlockedDirectRoute, FallsBackToTheRelayOnceAndRecordsThroughIt) {
  ASSERT_NO_FATAL_FAILURE(startPortal(true));
  ASSERT_NO_FATAL_FAILURE(enroll({"Desk"}));
  auto host = startHost(hosts[0], {"--https-relay", "--ice-port", std::to_string(icePort)});
  ASSERT_TRUE(host);

  ViewerRun run = runViewer({"--account-state", viewerState, "--host", "Desk", "--ice-loopback"}, 150s);
  EXPECT_EQ(run.status, "exit status 0") << run.report << "\n" << run.err << "\nhost: " << host->Stderr();
  EXPECT_EQ(count(run.err, "trying the host through the HTTPS relay"), 1u) << run.err;
  EXPECT_NE(run.err.find("the direct route failed (cannot connect to the host"), std::string::npos) << run.err;
  ASSERT_NO_FATAL_FAILURE(expectDecodes(run));
  EXPECT_EQ(run.Report()["route"], "https") << run.report;
  EXPECT_TRUE(run.Report()["gapless"].get<bool>()) << run.report;

  // The host served the failed direct attempt and then the relayed session, and serves on.
  ASSERT_TRUE(waitFor(*host, "Account host: session-closed\nAccount host: connecting\nAccount host: connected", 5s))
      << host->Stderr();
  host->Signal(SIGTERM);
  auto status = host->Wait(15s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->Text(), "exit status 0") << host->Stderr();
}

TEST_F(BlockedDirectRoute, WithoutAnHTTPSRouteTheDirectRoutesErrorStands) {
  ASSERT_NO_FATAL_FAILURE(startPortal(true));
  ASSERT_NO_FATAL_FAILURE(enroll({"Desk"}));
  auto host = startHost(hosts[0], {"--ice-port", std::to_string(icePort)});
  ASSERT_TRUE(host);

  ViewerRun run = runViewer({"--account-state", viewerState, "--host", hosts[0].device_id, "--ice-loopback"}, 150s);
  EXPECT_EQ(run.status, "exit status 1") << run.report << "\n" << run.err;
  EXPECT_TRUE(run.report.empty()) << run.report;
  EXPECT_NE(run.err.find("the host offers no HTTPS relay route"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("trying the host through the HTTPS relay"), std::string::npos) << run.err;
  // The last line is the direct route's own failure.
  std::string last = run.err.substr(run.err.rfind('\n', run.err.size() - 2) + 1);
  EXPECT_EQ(last.rfind("tidewell-viewer: cannot connect to the host: ", 0), 0u) << run.err;
}

TEST_F(BlockedDirectRoute, NoRelayForbidsTheFallback) {
  ASSERT_NO_FATAL_FAILURE(startPortal(true));
  ASSERT_NO_FATAL_FAILURE(enroll({"Desk"}));
  auto host = startHost(hosts[0], {"--https-relay", "--ice-port", std::to_string(icePort)});
  ASSERT_TRUE(host);

  ViewerRun run = runViewer({"--account-state", viewerState, "--host", "Desk", "--ice-loopback", "--no-relay"}, 150s);
  EXPECT_EQ(run.status, "exit status 1") << run.report << "\n" << run.err;
  EXPECT_TRUE(run.report.empty()) << run.report;
  EXPECT_EQ(run.err.find("HTTPS relay"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("tidewell-viewer: cannot connect to the host: "), std::string::npos) << run.err;
}

}  // namespace
}  // namespace tw::test
