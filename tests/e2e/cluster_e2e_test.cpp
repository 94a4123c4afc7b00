// Two tidewell-portal instances on one private PostgreSQL 15 database behind a real HAProxy running the
// shipped deploy/haproxy.cfg (addresses and files rewritten for loopback), with the real host, stream
// agent and native viewer. Skipped, with the reason, where PostgreSQL or HAProxy cannot start here.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/agent_process.h"
#include "support/haproxy_config.h"
#include "support/host_rig.h"
#include "support/portal_process.h"
#include "support/postgres_server.h"
#include "support/proc_stats.h"

namespace tw::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kHAProxy = "/usr/sbin/haproxy";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class Cluster {
 public:
  // Empty when the cluster runs; otherwise why it could not start.
  std::string Start() {
    auto& pg = pgtest::PostgresServer::Shared();
    if (!pg.error().empty()) return "PostgreSQL: " + pg.error();
    if (!std::filesystem::exists(kHAProxy)) return std::string("no HAProxy at ") + kHAProxy;
    db_ = pg.NewDatabase();
    if (db_.empty()) return "PostgreSQL: " + pg.error();
    front_ = FreeTcpPort();
    for (uint16_t& p : ports_) p = FreeTcpPort();
    for (int i = 0; i < 2; ++i) StartPortal(i);  // the first makes the development CA the second uses
    ca_ = portals_[0]->CAFile();
    std::string why = startHAProxy();
    if (!why.empty()) return why;
    // Both instances in service before the tests lean on round-robin.
    for (int i = 0; i < 2; ++i) {
      if (!waitHealthy(i, 30s))
        return "HAProxy does not see instance " + std::to_string(i + 1) + " up: " + haproxy_->Stderr();
    }
    const auto end = base::Clock::now() + 30s;
    while (Web(Origin(), CAFile()).Get("/style.css", {{"Host", HostPort()}}).status != 200) {
      if (base::Clock::now() >= end) return "HAProxy does not answer: " + haproxy_->Stderr();
      std::this_thread::sleep_for(100ms);
    }
    return "";
  }

  std::string Origin() const { return "https://127.0.0.1:" + std::to_string(front_); }
  std::string Direct(int i) const { return "https://127.0.0.1:" + std::to_string(ports_[i]); }
  const std::string& CAFile() const { return ca_; }
  PortalProcess& Portal(int i) { return *portals_[i]; }

  void StartPortal(int i) {
    portals_[i] = PortalProcess::Start(
        {"--listen", "127.0.0.1:" + std::to_string(ports_[i]), "--dev-tls", tmp_.path() + "/tls", "--db", db_,
         "--db-password-file", pgtest::PostgresServer::Shared().passwordFile(), "--origin", Origin(), "--trusted-proxy",
         "127.0.0.1/32", "--instances", "2", "--relay", "--auto-approve", "me@example.org"});
  }
  void KillPortal(int i) {
    const pid_t pid = portals_[i]->pid();
    portals_[i]->Stop(5s, SIGKILL);
    ASSERT_FALSE(Alive(pid)) << "instance " << i + 1 << " did not end";
    portals_[i].reset();
  }

  // Whether HAProxy's health checks count instance i up (or, with up false, down) in both backends.
  bool waitHealthy(int i, std::chrono::milliseconds limit, bool up = true) {
    const std::string name = "portal" + std::to_string(i + 1);
    const auto end = base::Clock::now() + limit;
    for (;;) {
      const std::string log = haproxy_->Stderr();
      bool all = true;
      for (const char* backend : {"instances/", "relay/"}) {
        const std::string key = std::string("Server ") + backend + name + " is ";
        size_t at = log.rfind(key);
        // A server starts counted up: with no line for it, it is still up.
        bool isUp = at == std::string::npos ? true : log.compare(at + key.size(), 2, "UP") == 0;
        if (isUp != up) all = false;
      }
      if (all && (!up || Web(Direct(i), CAFile()).Get("/style.css", {{"Host", HostPort()}}).status == 200)) return true;
      if (base::Clock::now() >= end) return false;
      std::this_thread::sleep_for(100ms);
    }
  }

  std::string HostPort() const { return "127.0.0.1:" + std::to_string(front_); }

 private:
  std::string startHAProxy() {
    const std::string front = tmp_.path() + "/front.pem";
    { std::ofstream(front) << readFile(tmp_.path() + "/tls/server.pem") << readFile(tmp_.path() + "/tls/server.key"); }
    std::string cfg;
    if (std::string why = LoopbackHAProxyConfig({HostPort(), front, CAFile(), {ports_[0], ports_[1]}}, &cfg);
        !why.empty()) {
      return why;
    }
    const std::string path = tmp_.Write("haproxy.cfg", cfg);
    auto p = AgentProcess::Start({.args = {"-db", "-f", path}, .binary = kHAProxy});
    if (!p.ok()) return "HAProxy: " + p.error().message();
    haproxy_ = std::move(*p);
    return "";
  }

  TempDir tmp_;
  std::string db_, ca_;
  uint16_t front_ = 0;
  uint16_t ports_[2] = {0, 0};
  std::unique_ptr<PortalProcess> portals_[2];
  std::unique_ptr<AgentProcess> haproxy_;
};

#define START_CLUSTER(c) \
  Cluster c;             \
  if (std::string why = c.Start(); !why.empty()) GTEST_SKIP() << why

// The account status of the rig's viewer through origin: the answer's status, and the host's name when listed.
std::pair<int, std::string> statusOf(const std::string& origin, const std::string& ca, const HostRig& rig) {
  auto a = Web(origin, ca).Call("/api/account/status", json::object(), rig.ViewerIdentity().credential);
  std::string name;
  json j = a.Json();
  if (a.status == 200 && j.contains("hosts")) {
    for (const auto& h : j["hosts"]) {
      if (h.value("id", "") == rig.HostIdentity().device_id) name = h.value("name", "");
    }
  }
  return {a.status, name};
}

TEST(Cluster, HostAndViewerOnDifferentInstancesMeet) {
  START_CLUSTER(c);
  // Enrolled through different instances: one account, one database.
  HostRig rig(HostRig::Portals{c.Direct(0), c.Direct(1), c.CAFile()});
  EXPECT_EQ(statusOf(c.Direct(1), c.CAFile(), rig), std::make_pair(200, std::string("Desk")));
  // The host's inbox waits on instance 1 while the viewer opens the session on instance 2; each side's
  // signal poll wakes on what the other stored through the other instance.
  auto host = rig.StartHost();
  ASSERT_TRUE(host);
  rig.CleanSession(*host);
  rig.CleanSession(*host);
}

TEST(Cluster, RelayedSessionThroughTheBalancer) {
  START_CLUSTER(c);
  HostRig rig(HostRig::Portals{c.Origin(), c.Origin(), c.CAFile()});
  auto host = rig.StartHost({"--https-relay"});
  ASSERT_TRUE(host);
  // Round-robin would part the two directions of a lane, and a session's lanes, between the instances.
  for (int run = 0; run < 2; ++run) {
    const size_t closed = HostRig::Count(*host, "Account host: session-closed");
    auto viewer = rig.StartViewer(3, {"--relay"});
    ASSERT_TRUE(viewer);
    json report = HostRig::ReportOf(*viewer, 90s);
    auto st = viewer->Wait(10s);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->Text(), "exit status 0") << report << "\n" << viewer->Stderr() << "\nhost: " << host->Stderr();
    EXPECT_EQ(report.value("route", ""), "https") << report;
    EXPECT_GT(report.value("datagrams", 0), 10) << report;
    EXPECT_TRUE(report.value("gapless", false)) << report;
    EXPECT_TRUE(HostRig::WaitCount(*host, "Account host: session-closed", closed + 1, 20s)) << host->Stderr();
  }
}

TEST(Cluster, AnInstanceKilledDuringASessionTakesNothingWithIt) {
  START_CLUSTER(c);
  HostRig rig(HostRig::Portals{c.Origin(), c.Origin(), c.CAFile()});
  auto host = rig.StartHost();
  ASSERT_TRUE(host);
  rig.CleanSession(*host);

  // The session's leases and the host's polls move to the other instance; the video runs on.
  const size_t closed = HostRig::Count(*host, "Account host: session-closed");
  auto s = rig.StartStreaming(*host, 8);
  ASSERT_TRUE(s.viewer);
  c.KillPortal(0);
  json report = HostRig::ReportOf(*s.viewer, 60s);
  auto st = s.viewer->Wait(10s);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->Text(), "exit status 0") << report << "\n" << s.viewer->Stderr() << "\nhost: " << host->Stderr();
  EXPECT_TRUE(report.value("gapless", false)) << report;
  EXPECT_FALSE(report.contains("sessionError")) << report;
  EXPECT_TRUE(HostRig::WaitCount(*host, "Account host: session-closed", closed + 1, 30s)) << host->Stderr();

  // What was stored through the dead instance is there; the next sessions work, before and after it returns.
  EXPECT_EQ(statusOf(c.Direct(1), c.CAFile(), rig), std::make_pair(200, std::string("Desk")));
  rig.CleanSession(*host);
  c.StartPortal(0);
  ASSERT_TRUE(c.waitHealthy(0, 30s)) << "instance 1 not back in service";
  rig.CleanSession(*host);
  rig.CleanSession(*host);
}

TEST(Cluster, ADatabaseOutageAnswersTryAgainAndPasses) {
  START_CLUSTER(c);
  HostRig rig(HostRig::Portals{c.Origin(), c.Origin(), c.CAFile()});
  auto host = rig.StartHost();
  ASSERT_TRUE(host);
  rig.CleanSession(*host);

  auto& pg = pgtest::PostgresServer::Shared();
  pg.Stop();
  // Ten seconds without the database: every answer through either instance is "try again", none a failure.
  const auto end = base::Clock::now() + 10s;
  int answers = 0;
  while (base::Clock::now() < end) {
    auto [status, name] = statusOf(c.Origin(), c.CAFile(), rig);
    EXPECT_EQ(status, 503);
    ++answers;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_GT(answers, 10);
  ASSERT_TRUE(pg.Start()) << "PostgreSQL did not start again";

  // Both instances serve again (each answers on its own pool), and so does the waiting host.
  for (int i = 0; i < 2; ++i) {
    const auto until = base::Clock::now() + 30s;
    std::pair<int, std::string> got;
    while ((got = statusOf(c.Direct(i), c.CAFile(), rig)).first != 200 && base::Clock::now() < until) {
      std::this_thread::sleep_for(200ms);
    }
    EXPECT_EQ(got, std::make_pair(200, std::string("Desk"))) << "instance " << i + 1;
  }
  rig.CleanSession(*host);
  EXPECT_FALSE(host->Wait(0ms).has_value()) << "the host ended: " << host->Stderr();
}

}  // namespace
}  // namespace tw::test
