// Two tidewell-portal instances on one private PostgreSQL 15 database behind a real HAProxy running the
// shipped deploy/haproxy.cfg (addresses and files rewritten for loopback), with the real host, stream
// agent, native viewer and Debian's Chromium on the portal's viewer page. Skipped, with the reason, where
// PostgreSQL or HAProxy cannot start here. Every child dies with the test process (PR_SET_PDEATHSIG).
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/agent_process.h"
#include "support/browser_page.h"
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
  // Who the clients reach: HAProxy in front of both instances (each instance's --origin is HAProxy's), or
  // each instance at its own address under its own --origin and no HAProxy, where a test must pin which
  // instance a client talks to (the pages answer only under their instance's origin).
  enum class Front { kBalancer, kEachInstance };

  // Empty when the cluster runs; otherwise why it could not start.
  std::string Start(Front front = Front::kBalancer) {
    AgentProcess::KillChildrenWithStarter();
    auto& pg = pgtest::PostgresServer::Shared();
    if (!pg.error().empty()) return "PostgreSQL: " + pg.error();
    if (front == Front::kBalancer && !std::filesystem::exists(kHAProxy))
      return std::string("no HAProxy at ") + kHAProxy;
    db_ = pg.NewDatabase();
    if (db_.empty()) return "PostgreSQL: " + pg.error();
    front_ = FreeTcpPort();
    for (uint16_t& p : ports_) p = FreeTcpPort();
    for (int i = 0; i < 2; ++i) origins_[i] = front == Front::kBalancer ? Origin() : Direct(i);
    for (int i = 0; i < 2; ++i) StartPortal(i);  // the first makes the development CA the second uses
    ca_ = portals_[0]->CAFile();
    if (front == Front::kEachInstance) {
      for (int i = 0; i < 2; ++i) {
        if (!answers(i, 30s)) return "instance " + std::to_string(i + 1) + " does not answer";
      }
      return "";
    }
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
  AgentProcess& HAProxy() { return *haproxy_; }
  const std::string& Database() const { return db_; }
  // Chromium's pin of the instances' development certificate, as the browser suites trust a portal.
  std::string Pin() const { return SpkiPin(tmp_.path() + "/tls/server.pem"); }

  // A sign-in link for the account, made by the portal program on the shared database for instance i's
  // origin; "" when the program failed.
  std::string SignInLink(int i) {
    auto run = RunPortalToEnd({"--db", db_, "--db-password-file", pgtest::PostgresServer::Shared().passwordFile(),
                               "--origin", origins_[i], "--sign-in-link", "me@example.org"});
    if (run.code != 0) {
      ADD_FAILURE() << "--sign-in-link: " << run.err;
      return "";
    }
    return run.out.substr(0, run.out.find('\n'));
  }

  void StartPortal(int i) {
    portals_[i] = PortalProcess::Start(
        {"--listen", "127.0.0.1:" + std::to_string(ports_[i]), "--dev-tls", tmp_.path() + "/tls", "--db", db_,
         "--db-password-file", pgtest::PostgresServer::Shared().passwordFile(), "--origin", origins_[i],
         "--trusted-proxy", "127.0.0.1/32", "--instances", "2", "--relay", "--auto-approve", "me@example.org"});
  }
  void KillPortal(int i) {
    const pid_t pid = portals_[i]->pid();
    portals_[i]->Stop(5s, SIGKILL);
    ASSERT_FALSE(Alive(pid)) << "instance " << i + 1 << " did not end";
    portals_[i].reset();
  }
  // Ends instance i as an operator would (SIGTERM); false when it did not end cleanly.
  bool StopPortal(int i) {
    const pid_t pid = portals_[i]->pid();
    const int code = portals_[i]->Stop(10s);
    portals_[i].reset();
    return code == 0 && !Alive(pid);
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
  // Whether instance i serves a page under its own origin within the limit.
  bool answers(int i, std::chrono::milliseconds limit) {
    const auto end = base::Clock::now() + limit;
    while (Web(Direct(i), CAFile()).Get("/style.css", {{"Host", origins_[i].substr(8)}}).status != 200) {
      if (base::Clock::now() >= end) return false;
      std::this_thread::sleep_for(100ms);
    }
    return true;
  }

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
  std::string origins_[2];
  uint16_t front_ = 0;
  uint16_t ports_[2] = {0, 0};
  std::unique_ptr<PortalProcess> portals_[2];
  std::unique_ptr<AgentProcess> haproxy_;
};

#define START_CLUSTER(c) \
  Cluster c;             \
  if (std::string why = c.Start(); !why.empty()) GTEST_SKIP() << why
#define START_CLUSTER_AT(c, front) \
  Cluster c;                       \
  if (std::string why = c.Start(front); !why.empty()) GTEST_SKIP() << why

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

// The host's last_seen (Unix seconds) in the rig viewer's account status through origin; -1 when not listed.
int64_t lastSeenOf(const std::string& origin, const std::string& ca, const HostRig& rig) {
  auto a = Web(origin, ca).Call("/api/account/status", json::object(), rig.ViewerIdentity().credential);
  json j = a.Json();
  if (a.status != 200 || !j.is_object() || !j.contains("hosts")) return -1;
  for (const auto& h : j["hosts"]) {
    if (h.value("id", "") == rig.HostIdentity().device_id) return h.value("last_seen", int64_t{-1});
  }
  return -1;
}

std::string errorOf(const WebAnswer& a) {
  json j = a.Json();
  return j.is_object() ? j.value("error", "") : "";
}

const std::string kClosed = "Account host: session-closed";

// Debian's Chromium signed in to the account by a sign-in link for instance i's origin and its button, as
// a person does; it trusts the instances' development certificate by its key, as the browser suites do.
std::unique_ptr<BrowserPage> signedInBrowser(Cluster& c, int i) {
  const std::string link = c.SignInLink(i);
  if (link.empty()) return nullptr;
  auto page = BrowserPage::OpenURL(link, {"--ignore-certificate-errors-spki-list=" + c.Pin()}, 220s);
  if (!page.ok()) {
    ADD_FAILURE() << page.error().message();
    return nullptr;
  }
  if (base::Error e = ClickSignIn(**page)) {
    ADD_FAILURE() << "sign-in: " << e.message() << "\n" << (*page)->Log();
    return nullptr;
  }
  return std::move(*page);
}

void waitPage(BrowserPage& page, AgentProcess& host, const std::string& expr, std::chrono::milliseconds limit) {
  base::Error err = page.Wait(expr, limit);
  if (!err) return;
  auto state = page.Eval("JSON.stringify(window.tidewellViewer)");
  FAIL() << expr << ": " << err.message() << "\nstate: " << (state.ok() ? state->dump() : "?")
         << "\nhost: " << host.Stderr() << "\n"
         << page.Log();
}

long framesDecoded(BrowserPage& page) {
  auto v = page.Eval("window.tidewellViewer.stats ? window.tidewellViewer.stats.framesDecoded : 0");
  return v.ok() && v->is_number() ? v->get<long>() : -1;
}

// A browser session's processes under the host.
struct BrowserSession {
  pid_t agent = -1, encoder = -1;
};

// Opens the viewer page on the rig's host under origin and waits for decoded video; the session's agent and
// FFmpeg in *s.
void watch(BrowserPage& page, const std::string& origin, const HostRig& rig, AgentProcess& host, BrowserSession* s) {
  ASSERT_TRUE(page.Goto(origin + "/viewer?host=" + rig.HostIdentity().device_id).ok());
  ASSERT_NO_FATAL_FAILURE(waitPage(page, host, "window.tidewellViewer.phase === 'connected'", 60s));
  ASSERT_NO_FATAL_FAILURE(
      waitPage(page, host, "window.tidewellViewer.stats && window.tidewellViewer.stats.framesDecoded > 10", 30s));
  s->agent = HostRig::AgentOf(host.pid());
  ASSERT_GT(s->agent, 0) << "no stream agent under the host";
  s->encoder = HostRig::EncoderOf(s->agent);
  ASSERT_GT(s->encoder, 0) << "no FFmpeg under the agent";
}

// Leaving the page ends the session on the host: its closed-th session-closed, its agent and FFmpeg gone.
void leave(BrowserPage& page, AgentProcess& host, const BrowserSession& s, size_t closed) {
  ASSERT_TRUE(page.Goto("about:blank").ok());
  EXPECT_TRUE(HostRig::WaitCount(host, kClosed, closed, 60s)) << host.Stderr();
  for (pid_t p : {s.agent, s.encoder})
    EXPECT_TRUE(WaitGone(p, 20s)) << "process " << p << " of the session outlived it";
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

// Each side pinned to its instance: HAProxy would spread the page's requests over both, so the page is opened
// at instance 2's own address and the host knows only instance 1's. The browser signs in, enrolls (approved
// by the account's rule) and sends its signed offer through instance 2; the host takes the session from its
// inbox on instance 1, and its signal poll there wakes on the offer that instance 2 stored and announced.
TEST(Cluster, BrowserOnOneInstanceMeetsTheHostOnTheOther) {
  START_CLUSTER_AT(c, Cluster::Front::kEachInstance);
  HostRig rig(HostRig::Portals{c.Direct(0), c.Direct(1), c.CAFile()});
  auto host = rig.StartHost({"--development-loopback"});  // Chromium's candidates are on loopback
  ASSERT_TRUE(host);
  auto page = signedInBrowser(c, 1);
  ASSERT_TRUE(page);
  BrowserSession s;
  ASSERT_NO_FATAL_FAILURE(watch(*page, c.Direct(1), rig, *host, &s));
  const std::string shot =
      (std::filesystem::temp_directory_path() / ("tw-cluster-viewer-" + std::to_string(::getpid()) + ".png")).string();
  ASSERT_FALSE(page->Screenshot(shot));
  std::fprintf(stderr, "screenshot: %s\n", shot.c_str());
  ASSERT_NO_FATAL_FAILURE(leave(*page, *host, s, 1));
  // A native session across the instances, then the browser again: the host serves one after another.
  rig.CleanSession(*host);
  ASSERT_NO_FATAL_FAILURE(watch(*page, c.Direct(1), rig, *host, &s));
  ASSERT_NO_FATAL_FAILURE(leave(*page, *host, s, 3));
  EXPECT_FALSE(host->Wait(0ms).has_value()) << "the host ended: " << host->Stderr();
  EXPECT_EQ(rig.FindSecret(host->Stderr() + c.Portal(0).Stderr() + c.Portal(1).Stderr() + page->Log()), "");
}

// Through HAProxy as deployed: the instance killed under a browser session takes neither the picture (which
// never passes a portal) nor the host's hold on the session; the same browser, its enrollment kept, opens the
// next sessions on the remaining instance and after the killed one returns.
TEST(Cluster, ABrowserSessionOutlivesTheInstanceKilledUnderIt) {
  START_CLUSTER(c);
  HostRig rig(HostRig::Portals{c.Origin(), c.Origin(), c.CAFile()});
  auto host = rig.StartHost({"--development-loopback"});
  ASSERT_TRUE(host);
  auto page = signedInBrowser(c, 0);
  ASSERT_TRUE(page);
  BrowserSession s;
  ASSERT_NO_FATAL_FAILURE(watch(*page, c.Origin(), rig, *host, &s));
  c.KillPortal(0);
  const long before = framesDecoded(*page);
  ASSERT_NO_FATAL_FAILURE(
      waitPage(*page, *host, "window.tidewellViewer.stats.framesDecoded > " + std::to_string(before + 30), 30s));
  ASSERT_NO_FATAL_FAILURE(waitPage(*page, *host, "window.tidewellViewer.phase === 'connected'", 1s));
  ASSERT_NO_FATAL_FAILURE(leave(*page, *host, s, 1));
  ASSERT_NO_FATAL_FAILURE(watch(*page, c.Origin(), rig, *host, &s));
  ASSERT_NO_FATAL_FAILURE(leave(*page, *host, s, 2));
  c.StartPortal(0);
  ASSERT_TRUE(c.waitHealthy(0, 30s)) << "instance 1 not back in service";
  ASSERT_NO_FATAL_FAILURE(watch(*page, c.Origin(), rig, *host, &s));
  ASSERT_NO_FATAL_FAILURE(leave(*page, *host, s, 3));
  EXPECT_FALSE(host->Wait(0ms).has_value()) << "the host ended: " << host->Stderr();
}

// The database goes away for 10 s the way an outage takes it: the server shut down (fast: its connections
// closed, new ones refused), as a restart, a crash or a failover to a standby does, then started on the same
// data. Stopping its processes (SIGSTOP) would model something else, a hung server that refuses nothing.
TEST(Cluster, ADatabaseOutageAnswersTryAgainAndPasses) {
  START_CLUSTER(c);
  HostRig rig(HostRig::Portals{c.Origin(), c.Origin(), c.CAFile()});
  auto host = rig.StartHost();
  ASSERT_TRUE(host);
  rig.CleanSession(*host);

  // A person signed in on the portal's pages in Chromium, through HAProxy.
  auto page = signedInBrowser(c, 0);
  ASSERT_TRUE(page);
  const std::string text = "document.body ? document.body.innerText : ''";

  auto& pg = pgtest::PostgresServer::Shared();
  const size_t hostSaid = host->Stderr().size();
  pg.Stop();
  const auto stopped = base::Clock::now();
  // The person's next page says to reload in a moment, not that something broke.
  ASSERT_TRUE(page->Goto(c.Origin() + "/").ok());
  auto busy = page->Eval(text);
  ASSERT_TRUE(busy.ok()) << busy.error().message();
  EXPECT_NE(busy->get<std::string>().find("The portal is busy for a moment. Reload this page in a few seconds."),
            std::string::npos)
      << *busy;
  const std::string shot =
      (std::filesystem::temp_directory_path() / ("tw-cluster-busy-" + std::to_string(::getpid()) + ".png")).string();
  ASSERT_FALSE(page->Screenshot(shot));
  std::fprintf(stderr, "screenshot: %s\n", shot.c_str());
  // Every answer through HAProxy and from either instance is the store's "try again", none a failure.
  const std::string origins[] = {c.Origin(), c.Direct(0), c.Direct(1)};
  int answers = 0;
  while (base::Clock::now() < stopped + 10s) {
    for (const std::string& o : origins) {
      auto a = Web(o, c.CAFile()).Call("/api/account/status", json::object(), rig.ViewerIdentity().credential);
      EXPECT_EQ(a.status, 503) << o << ": " << a.body;
      EXPECT_EQ(errorOf(a), "identity_unavailable") << o << ": " << a.body;
      ++answers;
    }
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_GE(answers, 6);  // at least two rounds of the three, however slow the machine
  // HAProxy's checks need no database: both instances stayed in service.
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(c.waitHealthy(i, 1s)) << "instance " << i + 1 << "\n" << c.HAProxy().Stderr();
  ASSERT_TRUE(pg.Start()) << "PostgreSQL did not start again: " << pg.error();
  const int64_t resumed =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();

  // Each instance told its operator what failed.
  for (int i = 0; i < 2; ++i) {
    EXPECT_NE(c.Portal(i).Stderr().find(
                  "tidewell-portal: store unavailable: busy, locked or out of reach (answered 503, clients retry)\n"),
              std::string::npos)
        << "instance " << i + 1 << ": " << c.Portal(i).Stderr();
  }
  // The host waited it out without a word (the portal answered all along; only the round's store was away).
  EXPECT_EQ(host->Stderr().substr(hostSaid), "");
  ASSERT_FALSE(host->Wait(0ms).has_value()) << "the host ended: " << host->Stderr();

  // The host's next rounds reach the database through each instance: each sees it after the outage.
  for (int i = 0; i < 2; ++i) {
    const auto until = base::Clock::now() + 30s;
    int64_t seen = -1;
    while ((seen = lastSeenOf(c.Direct(i), c.CAFile(), rig)) <= resumed && base::Clock::now() < until) {
      std::this_thread::sleep_for(200ms);
    }
    EXPECT_GT(seen, resumed) << "instance " << i + 1;
  }
  // Both listeners are back (each instance's waits wake on the other's changes), and sessions work.
  auto count = [&](const std::string& where) {
    std::string n;
    std::string err = pg.Exec(c.Database(),
                              "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND pid <> "
                              "pg_backend_pid()" +
                                  where,
                              &n);
    return err.empty() ? std::atoi(n.c_str()) : -1;
  };
  const std::string listeners = " AND application_name = 'tidewell-portal-listener'";
  const auto until = base::Clock::now() + 30s;
  while (count(listeners) != 2 && base::Clock::now() < until) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(count(listeners), 2);
  rig.CleanSession(*host);
  rig.CleanSession(*host);
  // The person's reload finds the account's page again, the host on it.
  ASSERT_TRUE(page->Goto(c.Origin() + "/").ok());
  auto home = page->Eval(text);
  ASSERT_TRUE(home.ok()) << home.error().message();
  EXPECT_EQ(home->get<std::string>().find("busy"), std::string::npos) << *home;
  EXPECT_NE(home->get<std::string>().find("Desk"), std::string::npos) << *home;
  page.reset();

  // Nothing is left running: the host ends cleanly, and the instances end leaving no connection behind.
  host->Signal(SIGTERM);
  auto st = host->Wait(15s);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->Text(), "exit status 0") << host->Stderr();
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(c.StopPortal(i)) << "instance " << i + 1;
  const auto gone = base::Clock::now() + 20s;
  while (count("") != 0 && base::Clock::now() < gone) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(count(""), 0) << "connections left on the database";
}

}  // namespace
}  // namespace tw::test
