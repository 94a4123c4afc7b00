// The real solvane-host program against an HTTPS account service on loopback: start-up failures and their
// single messages, "Account host:" lines, exit statuses, stop signals and the discovery copy's lifetime.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "account/identity.h"
#include "rendezvous/signal.h"
#include "support/account_fixture.h"
#include "support/agent_process.h"
#include "support/portal_process.h"

namespace tw {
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
using nlohmann::json;
using namespace std::chrono_literals;

const std::string kStopped = "Account host stopped; verify access, identity and local worker/config\n";

// The program's own lines: a sanitizer build adds its reports to standard error, and those are judged by the
// exit status instead.
std::string hostLines(const std::string& err) {
  std::string out;
  size_t at = 0;
  while (at < err.size()) {
    size_t end = err.find('\n', at);
    std::string line = err.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at);
    if (line.starts_with("Account host")) out += line;
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return out;
}

class HostCommandTest : public ::testing::Test {
 protected:
  HostCommandTest() {
    svc.Enroll(host.identity.device_id, host.identity.credential);
    EXPECT_FALSE(account::Save(identityFile, host.identity));
    std::ofstream(worker) << "#!/bin/sh\n";
    std::ofstream(config) << R"({"udpPort":5002})";
    noSTUN();
  }

  void noSTUN() {
    svc.Override("/api/connect/config", [](const ServiceRequest&) { return ServiceAnswer::Json(404, json::object()); });
  }
  void withSTUN() {
    svc.Override("/api/connect/config", [](const ServiceRequest&) {
      return ServiceAnswer::Json(
          200, {{"version", 1}, {"stun", {{"host", "203.0.113.7"}, {"port", 3478}}}, {"relay", false}});
    });
  }
  std::vector<std::string> args() const {
    return {"--account-state", identityFile, "--worker", worker, "--config", config};
  }
  std::unique_ptr<test::AgentProcess> start(std::vector<std::string> a) {
    auto p = test::AgentProcess::Start({.args = std::move(a), .binary = std::string(TW_BIN_DIR) + "/solvane-host"});
    EXPECT_TRUE(p.ok()) << p.error().message();
    return p.ok() ? std::move(*p) : nullptr;
  }
  // Runs the program to its end; its exit code and standard error.
  std::pair<int, std::string> run(std::vector<std::string> a) {
    auto p = start(std::move(a));
    if (!p) return {-1, ""};
    auto status = p->Wait(20s);
    if (!status) {
      p->Signal(SIGKILL);
      ADD_FAILURE() << "solvane-host did not exit";
      return {-1, p->Stderr()};
    }
    return {status->code, p->Stderr()};
  }
  // Waits until standard error holds text.
  bool waitFor(test::AgentProcess& p, const std::string& text) {
    for (int i = 0; i < 400; ++i) {
      if (hostLines(p.Stderr()).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(25ms);
    }
    return false;
  }
  std::vector<std::string> discoveryCopies() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(tmp.path())) {
      std::string name = e.path().filename();
      if (name.starts_with(".solvane-discovery-")) out.push_back(e.path());
    }
    return out;
  }

  TempDir tmp;
  ScopedEnv xdg{"XDG_CONFIG_HOME", tmp / "xdg"};
  AccountService svc;
  ScopedEnv trust{"SSL_CERT_FILE", svc.CAFile()};
  ScopedEnv trustDir{"SSL_CERT_DIR", std::nullopt};
  TestDevice host = MakeDevice(svc.Origin(), "Desk");
  TestDevice viewer = MakeDevice(svc.Origin(), "Phone");
  std::string identityFile = tmp / "state/host.json";
  std::string worker = tmp / "tidewell-stream-server", config = tmp / "stream-config.json";
};

TEST_F(HostCommandTest, UsageErrors) {
  auto [code, err] = run({});
  EXPECT_EQ(code, 2);
  EXPECT_EQ(err, "--account-state, --worker and --config required\n");
  std::vector<std::string> stray = args();
  stray.push_back("extra");
  std::tie(code, err) = run(stray);
  EXPECT_EQ(code, 2);
  EXPECT_EQ(err, "--account-state, --worker and --config required\n");

  std::tie(code, err) = run({"--bogus"});
  EXPECT_EQ(code, 2);
  EXPECT_TRUE(err.starts_with("flag provided but not defined: -bogus\nUsage of solvane-host:\n")) << err;
  std::tie(code, err) = run({"--ice-port", "many"});
  EXPECT_EQ(code, 2);

  auto p = start({"-h"});
  ASSERT_TRUE(p);
  auto status = p->Wait(20s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
  err = p->Stderr();
  EXPECT_TRUE(err.starts_with("Usage of solvane-host:\n")) << err;
  EXPECT_NE(err.find("Explicit public IPv4 of a known 1:1 mapping; requires fixed --ice-port"), std::string::npos);
  EXPECT_TRUE(svc.Requests().empty());
}

TEST_F(HostCommandTest, StartUpFailuresPrintOneMessage) {
  std::vector<std::string> missing = args();
  missing[1] = tmp / "missing.json";
  auto [code, err] = run(missing);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(err, "Cannot read private account identity\n");

  // An identity of a plain-HTTP service is refused outside development mode.
  account::Identity plain = host.identity;
  plain.origin = "http://127.0.0.1:9";
  std::string plainFile = tmp / "state/plain.json";
  ASSERT_FALSE(account::Save(plainFile, plain));
  std::vector<std::string> a = args();
  a[1] = plainFile;
  std::tie(code, err) = run(a);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(err, "Verified HTTPS account service required\n");

  svc.Override("/api/connect/config", [](const ServiceRequest&) { return ServiceAnswer::Json(500, json::object()); });
  std::tie(code, err) = run(args());
  EXPECT_EQ(code, 1);
  EXPECT_EQ(err, "Cannot verify account connectivity configuration\n");

  // The account names a STUN server but there is no configuration to copy it into.
  withSTUN();
  std::tie(code, err) = run({"--account-state", identityFile, "--worker", worker});
  EXPECT_EQ(code, 1);
  EXPECT_EQ(err, "Cannot prepare private local connectivity configuration\n");
  // Without a STUN server the configuration is used as given, and the run's own check refuses it.
  noSTUN();
  std::tie(code, err) = run({"--account-state", identityFile, "--worker", worker});
  EXPECT_EQ(code, 1);
  EXPECT_EQ(err, kStopped);

  std::vector<std::string> noPort = args();
  noPort.insert(noPort.end(), {"--ice-public-ip", "203.0.113.9"});
  std::tie(code, err) = run(noPort);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(err, kStopped);
  EXPECT_TRUE(discoveryCopies().empty());
}

TEST_F(HostCommandTest, ADeniedInboxStopsTheHostWithTheConnectionError) {
  withSTUN();
  svc.Override("/api/connect/inbox", [](const ServiceRequest&) { return ServiceAnswer::Json(403, json::object()); });
  auto [code, err] = run(args());
  EXPECT_EQ(code, 1);
  EXPECT_EQ(err, "Account host: ready\nAccount host: account connection HTTP403 (inbox)\n" + kStopped);
  EXPECT_TRUE(discoveryCopies().empty());
}

TEST_F(HostCommandTest, FailedSessionsEndAndTheHostGoesOnUntilASignal) {
  withSTUN();
  rendezvous::AccountSession native = MakeSession(host, viewer);
  rendezvous::AccountSession browser = MakeSession(host, viewer, "webrtc", "pending", 4102444800, "browser");
  svc.Override("/api/connect/inbox", [&](const ServiceRequest& r) {
    std::string transport = json::parse(r.body).value("transport", "");
    if (transport == "") return ServiceAnswer::Json(200, InboxJSON({native}));
    if (transport == "webrtc") return ServiceAnswer::Json(200, InboxJSON({browser}));
    return ServiceAnswer::Json(404, json::object());
  });
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    auto p = start(args());
    ASSERT_TRUE(p);
    // Both sessions are taken one round apart (2 s); each fails (no native path here, and this service
    // refuses the browser session's acceptance), and the host keeps polling.
    ASSERT_TRUE(waitFor(*p, "Account host: session-closed\nAccount host: connecting\nAccount host: session-closed\n"))
        << p->Stderr();
    // The discovery copy exists while the host runs, with the account's STUN server in it.
    auto copies = discoveryCopies();
    ASSERT_EQ(copies.size(), 1u);
    std::ifstream in(copies[0]);
    json doc = json::parse(in);
    EXPECT_EQ(doc["stun"], (json{{"host", "203.0.113.7"}, {"port", 3478}}));
    EXPECT_EQ(doc["udpPort"], 5002);

    p->Signal(sig);
    auto status = p->Wait(20s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0) << p->Stderr();
    EXPECT_EQ(hostLines(p->Stderr()),
              "Account host: ready\nAccount host: connecting\nAccount host: session-closed\n"
              "Account host: connecting\nAccount host: session-closed\n");
    EXPECT_TRUE(discoveryCopies().empty());
  }
  // No "https" inbox without --https-relay, and no route advertisement.
  for (const auto& r : svc.Requests("/api/connect/inbox")) EXPECT_EQ(r.body.find("https"), std::string::npos);
  EXPECT_TRUE(svc.Requests("/api/connect/advertise-native-routes").empty());
}

TEST_F(HostCommandTest, HTTPSRelayFlagAdvertisesTheRoute) {
  svc.Override("/api/connect/inbox", [](const ServiceRequest&) { return ServiceAnswer::Json(200, InboxJSON({})); });
  svc.Override("/api/connect/advertise-native-routes", [](const ServiceRequest&) {
    return ServiceAnswer::Json(200, {{"version", 1}, {"https", true}, {"expires", std::time(nullptr) + 50}});
  });
  std::vector<std::string> a = args();
  a.push_back("--https-relay");
  auto p = start(a);
  ASSERT_TRUE(p);
  ASSERT_TRUE(waitFor(*p, "Account host: ready\n"));
  for (int i = 0; i < 200 && svc.Requests("/api/connect/inbox").size() < 3; ++i) std::this_thread::sleep_for(25ms);
  p->Signal(SIGINT);
  auto status = p->Wait(20s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0) << p->Stderr();
  EXPECT_EQ(svc.Requests("/api/connect/advertise-native-routes").size(), 1u);
  bool httpsPolled = false;
  for (const auto& r : svc.Requests("/api/connect/inbox")) httpsPolled |= r.body == R"({"transport":"https"})";
  EXPECT_TRUE(httpsPolled);
}

// The whole conversation with the real tidewell-portal: the host starts, takes a viewer's sessions from its
// inboxes, stops on a signal in the middle of one, and, started again, stops with the service's refusal once
// its device is revoked.
TEST(HostCommandPortal, ServesSessionsUntilTheDeviceIsRevoked) {
  TempDir tmp;
  ScopedEnv xdg{"XDG_CONFIG_HOME", tmp / "xdg"};
  auto portal = test::PortalProcess::Start(
      // No STUN server: the native session gathers for real here, and tests send nothing beyond loopback.
      {"--dev-tls", tmp / "tls", "--auto-approve", "me@example.org"});
  ASSERT_TRUE(portal);
  ScopedEnv trust{"SSL_CERT_FILE", portal->CAFile()};
  ScopedEnv trustDir{"SSL_CERT_DIR", std::nullopt};
  auto devices = test::EnrollAutoApproved(portal->Origin(), {{"Desk", false}, {"Laptop", true}});
  ASSERT_EQ(devices.size(), 2u);
  const auto& host = devices[0];
  const auto& viewer = devices[1];
  std::string identityFile = tmp / "state/host.json";
  ASSERT_FALSE(account::Save(identityFile, host.id));
  std::string worker = tmp / "tidewell-stream-server", config = tmp / "stream-config.json";
  std::ofstream(worker) << "#!/bin/sh\n";
  std::ofstream(config) << R"({"udpPort":5002})";

  auto startHost = [&] {
    auto p =
        test::AgentProcess::Start({.args = {"--account-state", identityFile, "--worker", worker, "--config", config},
                                   .binary = std::string(TW_BIN_DIR) + "/solvane-host"});
    EXPECT_TRUE(p.ok()) << p.error().message();
    return p.ok() ? std::move(*p) : nullptr;
  };
  auto discoveryCopies = [&] {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(tmp.path())) {
      n += e.path().filename().string().starts_with(".solvane-discovery-");
    }
    return n;
  };
  std::unique_ptr<test::AgentProcess> process = startHost();
  ASSERT_TRUE(process);
  auto waitFor = [&](const std::string& text) {
    for (int i = 0; i < 600; ++i) {
      if (hostLines(process->Stderr()).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(25ms);
    }
    return false;
  };
  ASSERT_TRUE(waitFor("Account host: ready\n")) << process->Stderr();

  test::Web web(portal->Origin(), portal->CAFile());
  // The viewer of a session gives up with a signed close (the host's acceptance may still be on its way).
  auto giveUp = [&](const std::string& id) {
    auto close =
        rendezvous::Sign(viewer.private_key, rendezvous::Signal{1, id, viewer.key_id, host.key_id, 1, "close", ""});
    EXPECT_TRUE(close.ok()) << close.error().message();
    test::WebAnswer published;
    for (int i = 0; close.ok() && i < 200; ++i) {
      published = web.Call("/api/connect/" + id + "/signal", json{{"jws", *close}}, viewer.id.credential);
      if (published.status == 200) break;
      std::this_thread::sleep_for(25ms);
    }
    EXPECT_EQ(published.status, 200) << published.body;
  };

  // A native session: the host accepts it and waits for the viewer's offer; the viewer gives up.
  test::WebAnswer opened = web.Call("/api/connect/open", json{{"host", host.id.device_id}}, viewer.id.credential);
  ASSERT_EQ(opened.status, 200) << opened.body;
  ASSERT_TRUE(waitFor("Account host: ready\nAccount host: connecting\n")) << process->Stderr();
  giveUp(opened.Json()["id"]);
  ASSERT_TRUE(waitFor("Account host: ready\nAccount host: connecting\nAccount host: session-closed\n"))
      << process->Stderr();

  // A browser session: the host accepts it and waits for the offer; the viewer gives up with a signed close.
  opened = web.Call("/api/connect/open",
                    json{{"host", host.id.device_id}, {"transport", "webrtc"}, {"viewer_kind", "browser"}},
                    viewer.id.credential);
  ASSERT_EQ(opened.status, 200) << opened.body;
  std::string id = opened.Json()["id"];
  ASSERT_TRUE(waitFor("Account host: session-closed\nAccount host: connecting\n")) << process->Stderr();
  auto close =
      rendezvous::Sign(viewer.private_key, rendezvous::Signal{1, id, viewer.key_id, host.key_id, 1, "close", ""});
  ASSERT_TRUE(close.ok()) << close.error().message();
  test::WebAnswer published;
  for (int i = 0; i < 200; ++i) {  // the host's acceptance may still be on its way
    published = web.Call("/api/connect/" + id + "/signal", json{{"jws", *close}}, viewer.id.credential);
    if (published.status == 200) break;
    std::this_thread::sleep_for(25ms);
  }
  ASSERT_EQ(published.status, 200) << published.body;
  ASSERT_TRUE(
      waitFor("Account host: ready\nAccount host: connecting\nAccount host: session-closed\n"
              "Account host: connecting\nAccount host: session-closed\n"))
      << process->Stderr();

  // A stop signal during a session: the session is cancelled, no message, the copy goes, status 0.
  opened = web.Call("/api/connect/open",
                    json{{"host", host.id.device_id}, {"transport", "webrtc"}, {"viewer_kind", "browser"}},
                    viewer.id.credential);
  ASSERT_EQ(opened.status, 200) << opened.body;
  ASSERT_TRUE(
      waitFor("session-closed\nAccount host: connecting\nAccount host: session-closed\n"
              "Account host: connecting\n"))
      << process->Stderr();
  EXPECT_EQ(discoveryCopies(), 0);  // no STUN server: the host uses its configuration as it is
  process->Signal(SIGINT);
  auto status = process->Wait(20s);
  ASSERT_TRUE(status) << process->Stderr();
  EXPECT_EQ(status->code, 0) << process->Stderr();
  EXPECT_TRUE(hostLines(process->Stderr()).ends_with("Account host: connecting\nAccount host: session-closed\n"))
      << process->Stderr();
  EXPECT_EQ(discoveryCopies(), 0);

  // Started again, the host stops with the service's refusal once its device is revoked.
  process = startHost();
  ASSERT_TRUE(process);
  ASSERT_TRUE(waitFor("Account host: ready\n")) << process->Stderr();
  ASSERT_EQ(web.Call("/api/account/logout", json(nullptr), host.id.credential).status, 200);
  status = process->Wait(20s);
  ASSERT_TRUE(status) << process->Stderr();
  EXPECT_EQ(status->code, 1) << process->Stderr();
  EXPECT_EQ(hostLines(process->Stderr()),
            "Account host: ready\nAccount host: account connection HTTP401 (inbox)\n" + kStopped);
  EXPECT_EQ(discoveryCopies(), 0);
}

}  // namespace
}  // namespace tw
