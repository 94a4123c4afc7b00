// The real tidewell-portal attacked the way a hostile client would, over real sockets and real TLS on
// loopback: heads trickled a byte at a time, idle sockets, a flood of connections from one address, a
// flood of long polls from one device, and a stop while clients trickle. The attackers come from
// 127.0.0.2 and the normal client from 127.0.0.1; in every case the normal client is served within its
// usual time during and after the attack, and the portal's threads, descriptors and memory come back.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/base64.h"
#include "rendezvous/signal.h"
#include "support/account_fixture.h"
#include "support/portal_process.h"
#include "support/proc_stats.h"

namespace tw::test {
namespace {

using accounttest::ScopedEnv;
using accounttest::TempDir;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

int portOf(const std::string& origin) { return std::stoi(origin.substr(origin.rfind(':') + 1)); }

// A TCP connection from source to the portal, optionally through a TLS handshake (not verified: an
// attacker does not care).
class RawConn {
 public:
  RawConn(const char* source, int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source, &from.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof(from));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0;
  }
  ~RawConn() {
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
  }
  bool Handshake(SSL_CTX* ctx) {
    ssl_ = SSL_new(ctx);
    SSL_set_fd(ssl_, fd_);
    return SSL_connect(ssl_) == 1;
  }
  bool Send(std::string_view bytes) {
    if (ssl_) return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) > 0;
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Whether the portal has closed the connection (reads end of file or a reset), without waiting.
  bool ClosedByPeer() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    char c;
    ssize_t n = ::recv(fd_, &c, 1, MSG_DONTWAIT | MSG_PEEK);
    if (n == 0 || (n < 0 && errno != EAGAIN)) return true;
    // TLS records (a ticket) may be waiting before the end: the end is what counts.
    char buf[4096];
    while ((n = ::recv(fd_, buf, sizeof(buf), MSG_DONTWAIT)) > 0) {
    }
    return n == 0 || (n < 0 && errno != EAGAIN);
  }
  bool connected() const { return connected_; }
  int Group() const { return ssl_ ? SSL_get_negotiated_group(ssl_) : 0; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  SSL* ssl_ = nullptr;
};

class PortalAttack : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Attacks need more descriptors than a shell's default gives.
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }

  void SetUp() override {
    portal = PortalProcess::Start({"--dev-tls", tmp / "tls", "--auto-approve", "me@example.org",
                                   "--max-connections-per-address", "200", "--max-connections", "2000"});
    ca = std::make_unique<ScopedEnv>("SSL_CERT_FILE", portal->CAFile());
    web = std::make_unique<Web>(portal->Origin(), portal->CAFile());
    auto devices = EnrollAutoApproved(portal->Origin(), {{"Desk", false}, {"Laptop", true}});
    host = devices[0];
    viewer = devices[1];
    port = portOf(portal->Origin());
    client = SSL_CTX_new(TLS_client_method());
    // Settled after enrollment: every later reading is compared with this one.
    std::this_thread::sleep_for(200ms);
    baseline = StatsOf(portal->pid());
  }

  void TearDown() override { SSL_CTX_free(client); }

  // A normal client's call, timed; generous bound (its usual time is a few milliseconds).
  void expectServed(const char* when) {
    auto start = SteadyClock::now();
    WebAnswer a = web->Call("/api/connect/config", std::string("{}"), host.id.credential);
    auto took = SteadyClock::now() - start;
    EXPECT_EQ(a.status, 200) << when << ": " << a.body;
    EXPECT_LT(took, 3s) << when;
  }

  // Descriptors and threads back to the baseline and memory near it, once the attack is over. Under
  // ThreadSanitizer the portal's allocator and shadow memory keep several times more of what it once used.
#if defined(__SANITIZE_THREAD__)
  static constexpr int64_t kMemorySlackKiB = 512 * 1024;
#else
  static constexpr int64_t kMemorySlackKiB = 64 * 1024;
#endif
  void expectBaseline() {
    ProcStats now = WaitSettled(portal->pid(), baseline.fds, baseline.threads, 30s);
    EXPECT_EQ(now.fds, baseline.fds);
    EXPECT_EQ(now.threads, baseline.threads);
    EXPECT_LT(now.rssKiB, baseline.rssKiB + kMemorySlackKiB) << "resident memory stays near the baseline";
  }

  std::string openSession() {
    WebAnswer open = web->Call("/api/connect/open", nlohmann::json{{"host", host.id.device_id}}, viewer.id.credential);
    EXPECT_EQ(open.status, 200) << open.body;
    std::string session = open.Json().value("id", "");
    EXPECT_EQ(web->Call("/api/connect/" + session + "/accept", std::string("{}"), host.id.credential).status, 200);
    return session;
  }

  TempDir tmp;
  std::unique_ptr<PortalProcess> portal;
  std::unique_ptr<ScopedEnv> ca;
  std::unique_ptr<Web> web;
  EnrolledDevice host, viewer;
  int port = 0;
  SSL_CTX* client = nullptr;
  ProcStats baseline;
};

// Trickles a request head over every connection, one byte per connection and round, until stop.
void trickle(std::vector<std::unique_ptr<RawConn>>& conns, std::atomic<bool>& stop) {
  const std::string head = "POST /api/connect/config HTTP/1.1\r\nHost: x\r\nX-Padding: " + std::string(200, 'a');
  for (size_t i = 0; !stop.load() && i < head.size(); ++i) {
    for (auto& c : conns) c->Send(head.substr(i, 1));
    for (int k = 0; k < 10 && !stop.load(); ++k) std::this_thread::sleep_for(100ms);
  }
}

TEST_F(PortalAttack, SlowHeadsAreCutOffAtTheHeadDeadline) {
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < 150; ++i) {
    conns.push_back(std::make_unique<RawConn>("127.0.0.2", port));
    ASSERT_TRUE(conns.back()->Handshake(client));
  }
  std::atomic<bool> stop{false};
  std::thread attacker([&] { trickle(conns, stop); });
  expectServed("while 150 clients trickle their heads");
  // A byte a second keeps no connection alive past the head's deadline (10 s from its start).
  auto until = SteadyClock::now() + 30s;
  size_t closed = 0;
  while (SteadyClock::now() < until) {
    closed = 0;
    for (auto& c : conns) closed += c->ClosedByPeer();
    if (closed == conns.size()) break;
    std::this_thread::sleep_for(200ms);
  }
  stop.store(true);
  attacker.join();
  EXPECT_EQ(closed, conns.size()) << "every trickling connection is cut off";
  expectServed("after the trickle");
  conns.clear();
  expectBaseline();
}

TEST_F(PortalAttack, AFloodOfIdleConnectionsFromOneAddressIsCappedAndTimedOut) {
  // Twice the per-address cap of idle TCP connections, no TLS handshake ever started.
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < 400; ++i) conns.push_back(std::make_unique<RawConn>("127.0.0.2", port));
  expectServed("with the address's connections at their cap");
  // Past the cap a connection is closed at once; the ones within it at the handshake's deadline.
  size_t early = 0;
  auto soon = SteadyClock::now() + 5s;
  while (SteadyClock::now() < soon && early < 200) {
    early = 0;
    for (auto& c : conns) early += c->ClosedByPeer();
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_GE(early, 200u) << "connections past the per-address cap are closed at once";
  auto until = SteadyClock::now() + 30s;
  size_t closed = 0;
  while (SteadyClock::now() < until && closed < conns.size()) {
    closed = 0;
    for (auto& c : conns) closed += c->ClosedByPeer();
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(closed, conns.size()) << "idle connections are closed at the handshake's deadline";
  expectServed("after the flood");
  conns.clear();
  expectBaseline();
}

TEST_F(PortalAttack, LongPollsOfOneDeviceAreCappedWith429AndAnInterval) {
  std::string session = openSession();
  std::vector<std::future<WebAnswer>> polls;
  for (int i = 0; i < 40; ++i) {
    polls.push_back(std::async(std::launch::async, [&] {
      return web->Call("/api/connect/" + session + "/poll", nlohmann::json{{"after", 0}}, host.id.credential);
    }));
  }
  int limited = 0, waited = 0;
  for (auto& f : polls) {
    WebAnswer a = f.get();
    if (a.status == 429) {
      ++limited;
      EXPECT_EQ(a.Json().value("interval", 0), 10) << a.body;
    } else {
      EXPECT_EQ(a.status, 200) << a.body;
      ++waited;
    }
    if (limited == 1 && waited == 0) expectServed("while one device holds its polls");
  }
  EXPECT_GE(limited, 40 - 16) << "past 16 waiting polls a device is told to slow down";
  EXPECT_GE(waited, 1);
  expectServed("after the polls");
  expectBaseline();
}

TEST_F(PortalAttack, AStopWhileClientsTrickleAndPollEndsWithinThreeSeconds) {
  std::string session = openSession();
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < 100; ++i) {
    conns.push_back(std::make_unique<RawConn>("127.0.0.2", port));
    ASSERT_TRUE(conns.back()->Handshake(client));
  }
  std::atomic<bool> stop{false};
  std::thread attacker([&] { trickle(conns, stop); });
  std::vector<std::future<WebAnswer>> polls;
  for (int i = 0; i < 4; ++i) {
    polls.push_back(std::async(std::launch::async, [&] {
      return web->Call("/api/connect/" + session + "/poll", nlohmann::json{{"after", 0}}, host.id.credential);
    }));
  }
  expectServed("before the stop");
  std::this_thread::sleep_for(500ms);  // lets the polls reach their wait; not a correctness condition
  auto start = SteadyClock::now();
  EXPECT_EQ(portal->Stop(10s), 0);
  EXPECT_LT(SteadyClock::now() - start, 3500ms) << "the portal is gone within 3 s of SIGTERM";
  for (auto& f : polls) {
    WebAnswer a = f.get();
    // A poll waiting at the stop is answered at once, or its connection closes.
    if (a.status != 0) {
      EXPECT_EQ(a.status, 200) << a.body;
    }
  }
  stop.store(true);
  attacker.join();
}

// Per-address limits go by X-Forwarded-For only when the connection comes from the trusted proxy's range.
TEST(PortalProxy, ForwardedForNamesTheClientOnlyBehindTheTrustedProxy) {
  struct Case {
    const char* trusted;  // --trusted-proxy, "" for none
    bool limitedPerForwardedClient;
  };
  for (const Case& c : {Case{"127.0.0.0/8", true}, Case{"192.0.2.0/24", false}, Case{"", false}}) {
    SCOPED_TRACE(c.trusted);
    TempDir tmp;
    std::vector<std::string> args = {"--dev-tls", tmp / "tls"};
    if (*c.trusted) args.insert(args.end(), {"--trusted-proxy", c.trusted});
    auto portal = PortalProcess::Start(args);
    // The enrollment start's budget per address is a burst of 60, refilled 20 a second: requests go in
    // parallel bursts, since one at a time a loaded machine may ask slower than the bucket refills. Spend the
    // budget as one forwarded client, then a burst as another tells a budget of its own (none refused) from
    // the same budget (some refused).
    auto burst = [&](const std::string& forwarded, int each, bool untilRefused) {
      std::atomic<int> refused{0};
      std::vector<std::thread> threads;
      for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
          Web web(portal->Origin(), portal->CAFile());
          for (int i = 0; i < each && !(untilRefused && refused.load() > 0); ++i) {
            refused +=
                web.Post("/api/account/start", "{}", "application/json", {{"X-Forwarded-For", forwarded}}).status ==
                429;
          }
        });
      }
      for (auto& t : threads) t.join();
      return refused.load();
    };
    // One request from this thread first: the HTTP client library builds its function-local statics on
    // first use, and the burst's threads then find them made.
    Web(portal->Origin(), portal->CAFile())
        .Post("/api/account/start", "{}", "application/json", {{"X-Forwarded-For", "192.0.2.77"}});
    ASSERT_GE(burst("203.0.113.9, 198.51.100.7", 40, true), 1) << "one client's budget runs out";
    int otherRefused = burst("198.51.100.8", 6, false);
    if (c.limitedPerForwardedClient) {
      EXPECT_EQ(otherRefused, 0) << "another forwarded client has its own budget";
    } else {
      EXPECT_GE(otherRefused, 1) << "an untrusted X-Forwarded-For changes nothing";
    }
  }
}

// The handshake takes X25519 or P-256 and TLS 1.2 or 1.3 only, whatever the client offers first, and a
// SIGHUP (re-reading the certificate and key) leaves the portal serving new connections.
TEST(PortalTLS, GroupsAndVersionsArePinnedAndSIGHUPReloads) {
  TempDir tmp;
  auto portal = PortalProcess::Start({"--dev-tls", tmp / "tls"});
  int port = portOf(portal->Origin());
  struct Case {
    const char* groups;
    int max_version;
    int want_group;  // NID, 0: the handshake fails
  };
  for (const Case& c : {Case{"X25519:P-256", TLS1_3_VERSION, NID_X25519},
                        Case{"P-384:P-256", TLS1_3_VERSION, NID_X9_62_prime256v1}, Case{"P-384", TLS1_3_VERSION, 0},
                        // TLS 1.2 also needs the certificate's curve (P-256) among the groups.
                        Case{"X25519:P-256", TLS1_2_VERSION, NID_X25519}, Case{"X25519", TLS1_1_VERSION, 0}}) {
    SCOPED_TRACE(std::string(c.groups) + " max " + std::to_string(c.max_version));
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_security_level(ctx, 0);  // lets the client offer TLS 1.1 at all
    SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
    SSL_CTX_set_max_proto_version(ctx, c.max_version);
    ASSERT_EQ(SSL_CTX_set1_groups_list(ctx, c.groups), 1);
    RawConn conn("127.0.0.1", port);
    ASSERT_TRUE(conn.connected());
    bool ok = conn.Handshake(ctx);
    EXPECT_EQ(ok, c.want_group != 0);
    if (ok) {
      EXPECT_EQ(conn.Group(), c.want_group);
    }
    SSL_CTX_free(ctx);
  }
  ASSERT_EQ(::kill(portal->pid(), SIGHUP), 0);
  Web web(portal->Origin(), portal->CAFile());
  auto until = SteadyClock::now() + 10s;
  while (portal->Stderr().find("reloaded the TLS certificate and key") == std::string::npos &&
         SteadyClock::now() < until) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_NE(portal->Stderr().find("reloaded the TLS certificate and key"), std::string::npos);
  EXPECT_EQ(web.Call("/api/connect/config", std::string("{}")).status, 401) << "served after the reload";
}

// One account holding relay lanes with its own sessions fills only its share of the pool: past it the lane is
// refused with "account_lanes_full", and another account's sessions still get theirs.
TEST(PortalRelayShare, OneAccountHoardingLanesLeavesTheOthersTheirShare) {
  TempDir tmp;
  // Two portals on one database, each approving for its own account.
  auto portal = PortalProcess::Start(
      {"--dev-tls", tmp / "tls", "--db", tmp / "db", "--relay", "--auto-approve", "me@example.org"});
  auto other =
      PortalProcess::Start({"--dev-tls", tmp / "tls", "--db", tmp / "db", "--auto-approve", "you@example.org"});
  ScopedEnv ca("SSL_CERT_FILE", portal->CAFile());
  Web web(portal->Origin(), portal->CAFile());
  auto mine = EnrollAutoApproved(portal->Origin(), {{"Desk", false}, {"Laptop", true}});
  auto theirs = EnrollAutoApproved(other->Origin(), {{"Their desk", false}, {"Their laptop", true}});
  // A relayed session of (host, viewer), accepted: its id.
  auto session = [&](const EnrolledDevice& host, const EnrolledDevice& viewer) {
    WebAnswer route = web.Call("/api/connect/advertise-native-routes", nlohmann::json{{"version", 1}, {"https", true}},
                               host.id.credential);
    EXPECT_EQ(route.status, 200) << route.body;
    WebAnswer open = web.Call("/api/connect/open", nlohmann::json{{"host", host.id.device_id}, {"transport", "https"}},
                              viewer.id.credential);
    EXPECT_EQ(open.status, 200) << open.body;
    std::string id = open.Json().value("id", "");
    EXPECT_EQ(web.Call("/api/connect/" + id + "/accept", std::string("{}"), host.id.credential).status, 200);
    return id;
  };
  auto renew = [&](const EnrolledDevice& who, const std::string& lane) {
    return web.Post("/v1/packet-relay/" + lane + "/renew", "", "application/octet-stream",
                    {{"Authorization", "Bearer " + who.id.credential}});
  };
  int taken = 0;
  WebAnswer refused;
  for (int i = 0; i < 12 && refused.status == 0; ++i) {
    std::string id = session(mine[0], mine[1]);
    for (const std::string& lane : {id, id + "-media"}) {
      WebAnswer a = renew(mine[0], lane);
      if (a.status == 204) {
        ++taken;
      } else {
        refused = a;
        break;
      }
    }
  }
  EXPECT_EQ(taken, 16) << "an account's share of the lanes";
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.Json().value("error", ""), "account_lanes_full");
  std::string id = session(theirs[0], theirs[1]);
  EXPECT_EQ(renew(theirs[0], id).status, 204) << "another account still gets lanes";
  EXPECT_EQ(renew(theirs[1], id + "-media").status, 204);
}

}  // namespace
}  // namespace tw::test
