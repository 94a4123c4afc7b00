// Faults around a session that runs through the real solvane-host: the agent's FFmpeg killed or stopped,
// the X server killed, the viewer killed without "close", a flood of garbage and replayed datagrams at the
// host's and the agent's UDP ports, and the portal killed and restarted on its database. The host must end
// the session, leave no agent or FFmpeg behind, serve the next session, and come back to the descriptors
// and threads it had after its first session; no credential, seed or key appears in any output. Beside
// them: the portal's store and the host's private configuration copy on a full file system.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "account/client.h"
#include "base/net.h"
#include "support/host_rig.h"
#include "support/media_viewer.h"
#include "support/proc_stats.h"

namespace tw::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kClosed = "Account host: session-closed";

// The two halves of the lease of the host's latest session as the portal's database holds them (Unix
// seconds): each peer's renewal sets its own half, and is given back the earlier of the two as its lease.
// Read-only, beside a running portal too (the database is in WAL mode, where a reader never blocks it).
struct LeaseHalves {
  int64_t host = 0, viewer = 0;
};

std::optional<LeaseHalves> leaseHalves(const std::string& db, const std::string& hostId) {
  sqlite3* h = nullptr;
  std::optional<LeaseHalves> out;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(h, 2000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(
            h, "SELECT host_until, viewer_until FROM sessions WHERE host_id = ? ORDER BY rowid DESC LIMIT 1", -1, &st,
            nullptr) == SQLITE_OK &&
        sqlite3_bind_text(st, 1, hostId.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
      out = LeaseHalves{sqlite3_column_int64(st, 0), sqlite3_column_int64(st, 1)};
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(h);
  return out;
}

// Waits until both peers have renewed since `since` was read; returns the halves then.
std::optional<LeaseHalves> renewedSince(const std::string& db, const std::string& hostId, const LeaseHalves& since,
                                        std::chrono::milliseconds limit) {
  for (const auto end = base::Clock::now() + limit; base::Clock::now() < end; std::this_thread::sleep_for(100ms)) {
    auto now = leaseHalves(db, hostId);
    if (now && now->host > since.host && now->viewer > since.viewer) return now;
  }
  return std::nullopt;
}

// From now until the Unix second `unix` begins (zero once it has).
std::chrono::milliseconds untilUnix(int64_t unix) {
  auto d = std::chrono::system_clock::time_point(std::chrono::seconds(unix)) - std::chrono::system_clock::now();
  return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(d), std::chrono::milliseconds(0));
}

class HostFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    rig = std::make_unique<HostRig>();
    host = rig->StartHost();
    ASSERT_TRUE(host);
    // One session first: what the host holds at rest after a session is the baseline.
    rig->CleanSession(*host);
    ASSERT_TRUE(WaitNoChildren(host->pid(), 15s));
    std::this_thread::sleep_for(2500ms);  // the close notice's task and the relays have ended
    before = rig->HoldingsOf(host->pid());
  }

  // A session whose video runs; the agent and its FFmpeg of it are noted for the end check.
  std::unique_ptr<AgentProcess> streamingViewer(int seconds) {
    auto s = rig->StartStreaming(*host, seconds);
    EXPECT_TRUE(s.viewer);
    agent = s.agent;
    encoder = s.encoder;
    if (!s.viewer) return nullptr;
    std::this_thread::sleep_for(2s);  // video reaches the viewer
    outputs += s.viewer->Stderr();
    return std::move(s.viewer);
  }

  // After the fault: the session's processes are gone, the host still runs and serves the next session,
  // it holds what it held before, and it stops cleanly; no secret in anything written.
  void expectHostRecovered(const std::string& name) {
    for (pid_t p : {agent, encoder}) {
      if (p <= 0) continue;
      EXPECT_TRUE(WaitGone(p, 15s)) << "process " << p << " of the session outlived it";
    }
    ASSERT_FALSE(host->Wait(0ms).has_value()) << "the host went down: " << host->Stderr();
    rig->CleanSession(*host);
    EXPECT_TRUE(WaitNoChildren(host->pid(), 15s)) << "an agent outlived the next session";
    HostRig::Holdings after = rig->SettledHoldings(host->pid(), before, 15s);
    std::printf(
        "%s: host fds %d -> %d, sockets %d -> %d (net of %d -> %d pooled connections), threads %d -> %d, "
        "rss %ld -> %ld KiB\n",
        name.c_str(), before.fds, after.fds, before.sockets, after.sockets, before.pooled, after.pooled, before.threads,
        after.threads, before.rssKiB, after.rssKiB);
    EXPECT_LE(after.pooled, 4) << "connections to the portal";
    EXPECT_EQ(after.fds, before.fds) << "descriptors of the host:\n" << HostRig::DescriptorChanges(before, after);
    EXPECT_EQ(after.sockets, before.sockets) << "sockets of the host";
    EXPECT_EQ(after.threads, before.threads) << "threads of the host";
    host->Signal(SIGTERM);
    auto st = host->Wait(15s);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->Text(), "exit status 0") << host->Stderr();
    const std::string err = host->Stderr();
    EXPECT_EQ(err.find("Account host stopped"), std::string::npos) << err;
    EXPECT_EQ(rig->FindSecret(err), "") << "on the host's standard error";
    EXPECT_EQ(rig->FindSecret(outputs), "") << "in the viewer's output";
    EXPECT_EQ(rig->FindSecret(rig->Portal().Stderr()), "") << "on the portal's standard error";
  }

  // The viewer's report of a session that the host ended under it.
  void expectEndedUnderTheViewer(AgentProcess& viewer, std::chrono::milliseconds limit) {
    json report = HostRig::ReportOf(viewer, limit);
    EXPECT_TRUE(report.contains("sessionError")) << report.dump();
    EXPECT_GT(report.value("datagrams", 0), 0) << report.dump();
    auto st = viewer.Wait(10s);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->Text(), "exit status 1");
    outputs += report.dump() + viewer.Stderr();
    EXPECT_TRUE(HostRig::WaitCount(*host, kClosed, 2, 20s)) << host->Stderr();
  }
  // The report of a session that ran its time. gapless: every video datagram arrived, in order (the
  // viewer's own receive buffer can overflow on a machine loaded by a flood, so that case only prints it).
  void expectRanItsTime(AgentProcess& viewer, std::chrono::milliseconds limit, bool gapless = true) {
    json report = HostRig::ReportOf(viewer, limit);
    EXPECT_FALSE(report.contains("sessionError")) << report.dump();
    if (gapless) {
      EXPECT_TRUE(report.value("gapless", false)) << report.dump();
    }
    std::printf("viewer report: %s\n", report.dump().c_str());
    EXPECT_GT(report.value("datagrams", 0), 0) << report.dump();
    auto st = viewer.Wait(10s);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->Text(), "exit status 0") << viewer.Stderr();
    outputs += report.dump() + viewer.Stderr();
    EXPECT_TRUE(HostRig::WaitCount(*host, kClosed, 2, 20s)) << host->Stderr();
  }

  std::unique_ptr<HostRig> rig;
  std::unique_ptr<AgentProcess> host;
  HostRig::Holdings before;
  pid_t agent = -1, encoder = -1;
  std::string outputs;
};

TEST_F(HostFaults, EncoderKilledEndsTheSessionAndTheHostServesTheNext) {
  auto viewer = streamingViewer(60);
  ASSERT_TRUE(viewer);
  ASSERT_EQ(::kill(encoder, SIGKILL), 0);
  expectEndedUnderTheViewer(*viewer, 20s);
  expectHostRecovered("FFmpeg killed");
}

TEST_F(HostFaults, EncoderStoppedStallsTheVideoAndTheSessionStillEndsOnTime) {
  auto viewer = streamingViewer(8);
  ASSERT_TRUE(viewer);
  ASSERT_EQ(::kill(encoder, SIGSTOP), 0);
  expectRanItsTime(*viewer, 30s);
  expectHostRecovered("FFmpeg stopped");
}

TEST_F(HostFaults, XServerKilledEndsTheSessionAndTheHostServesTheNext) {
  auto viewer = streamingViewer(60);
  ASSERT_TRUE(viewer);
  rig->KillXServer();
  expectEndedUnderTheViewer(*viewer, 20s);
  rig->ReplaceXServer();
  expectHostRecovered("X server killed");
}

TEST_F(HostFaults, ViewerKilledWithoutCloseEndsTheSessionWithinTheIdleMinute) {
  auto viewer = streamingViewer(120);
  ASSERT_TRUE(viewer);
  const auto gone = base::Clock::now();
  viewer->Signal(SIGKILL);
  ASSERT_TRUE(viewer->Wait(5s).has_value());
  // The host keeps renewing the lease itself, so the agent's one-minute rule for a silent viewer ends it.
  EXPECT_TRUE(HostRig::WaitCount(*host, kClosed, 2, 90s)) << host->Stderr();
  const auto took = std::chrono::duration_cast<std::chrono::seconds>(base::Clock::now() - gone);
  std::printf("viewer killed: the host's session ended after %lld s\n", static_cast<long long>(took.count()));
  EXPECT_LT(took, 80s);
  expectHostRecovered("viewer killed");
}

// A hung worker: the viewer's "close" goes unanswered, so the supervisor kills the agent after its graces,
// and the agent's FFmpeg must not outlive it.
TEST_F(HostFaults, WorkerStoppedIsKilledWithItsEncoderAndTheHostServesTheNext) {
  auto viewer = streamingViewer(4);
  ASSERT_TRUE(viewer);
  ASSERT_EQ(::kill(agent, SIGSTOP), 0);
  json report = HostRig::ReportOf(*viewer, 30s);
  outputs += report.dump() + viewer->Stderr();
  ASSERT_TRUE(viewer->Wait(10s).has_value());
  // Input closed, 7 s for the exit, then killed: well within 20 s of the viewer's end.
  EXPECT_TRUE(HostRig::WaitCount(*host, kClosed, 2, 20s)) << host->Stderr();
  expectHostRecovered("worker stopped");
}

// The host stopped by a signal while its agent's FFmpeg is stopped: it still ends promptly with status 0
// and leaves neither the agent nor FFmpeg running.
TEST_F(HostFaults, HostStoppedWhileTheEncoderIsStoppedLeavesNothingRunning) {
  auto viewer = streamingViewer(60);
  ASSERT_TRUE(viewer);
  ASSERT_EQ(::kill(encoder, SIGSTOP), 0);
  std::this_thread::sleep_for(500ms);
  const auto stopping = base::Clock::now();
  host->Signal(SIGTERM);
  auto st = host->Wait(20s);
  ASSERT_TRUE(st.has_value()) << "the host did not stop";
  EXPECT_EQ(st->Text(), "exit status 0") << host->Stderr();
  EXPECT_LT(base::Clock::now() - stopping, 15s);
  for (pid_t p : {agent, encoder}) {
    bool gone = false;
    for (auto end = base::Clock::now() + 10s; !(gone = !Alive(p)) && base::Clock::now() < end;) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(gone) << "process " << p << " outlived the host";
    if (!gone) ::kill(p, SIGKILL);  // ours: started under this test's host
  }
  json report = HostRig::ReportOf(*viewer, 20s);
  EXPECT_TRUE(report.contains("sessionError")) << report.dump();
  ASSERT_TRUE(viewer->Wait(10s).has_value());
  EXPECT_EQ(rig->FindSecret(host->Stderr() + report.dump() + viewer->Stderr()), "");
}

// Datagrams to the given loopback ports as the kernel delivers them, recorded while `until` is ahead;
// needs a packet socket (CAP_NET_RAW). The reason is returned when none can be opened.
std::string recordLoopback(const std::set<uint16_t>& ports, base::Clock::time_point until,
                           std::vector<std::pair<uint16_t, std::string>>* out) {
  int fd = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
  if (fd < 0) return std::string("no packet socket: ") + std::strerror(errno);
  sockaddr_ll sll{};
  sll.sll_family = AF_PACKET;
  sll.sll_protocol = htons(ETH_P_IP);
  sll.sll_ifindex = static_cast<int>(::if_nametoindex("lo"));
  timeval tv{0, 100000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0) {
    ::close(fd);
    return std::string("cannot bind a packet socket to lo: ") + std::strerror(errno);
  }
  char buf[65536];
  while (base::Clock::now() < until && out->size() < 2000) {
    sockaddr_ll from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < static_cast<ssize_t>(sizeof(iphdr))) continue;
    if (from.sll_pkttype == PACKET_OUTGOING) continue;  // each loopback packet is seen leaving and arriving
    const auto* ip = reinterpret_cast<const iphdr*>(buf);
    const size_t ihl = ip->ihl * 4u;
    if (ip->protocol != IPPROTO_UDP || static_cast<size_t>(n) < ihl + sizeof(udphdr)) continue;
    const auto* udp = reinterpret_cast<const udphdr*>(buf + ihl);
    const uint16_t dst = ntohs(udp->dest);
    if (!ports.count(dst)) continue;
    out->emplace_back(dst, std::string(buf + ihl + sizeof(udphdr), static_cast<size_t>(n) - ihl - sizeof(udphdr)));
  }
  ::close(fd);
  return "";
}

TEST_F(HostFaults, GarbageAndReplayedDatagramsAtTheSessionPortsChangeNothing) {
  auto viewer = streamingViewer(9);
  ASSERT_TRUE(viewer);
  std::set<uint16_t> ports = UdpPortsOf(host->pid());
  for (uint16_t p : UdpPortsOf(agent)) ports.insert(p);
  ASSERT_FALSE(ports.empty()) << "the session has no UDP port";

  // What the session's ports receive for a second (ICE checks, DTLS records, HELLO and control traffic), to
  // be sent again from another address.
  std::vector<std::pair<uint16_t, std::string>> recorded;
  const std::string why = recordLoopback(ports, base::Clock::now() + 1s, &recorded);
  if (!why.empty()) std::printf("no replays, garbage only: %s\n", why.c_str());

  auto attacker = base::UdpSocket::Bind("127.0.0.1", 0);
  ASSERT_TRUE(attacker.ok());
  std::mt19937 rng(4242);
  auto garbage = [&](size_t i) {
    std::string d(rng() % 1500 + 1, '\0');
    for (auto& c : d) c = static_cast<char>(rng());
    if (i % 4 == 0 && d.size() >= 20) d.replace(0, 8, std::string("\x00\x01\x00\x00\x21\x12\xa4\x42", 8));  // STUN
    if (i % 4 == 1 && d.size() >= 13) d.replace(0, 3, "\x17\xfe\xfd");  // a DTLS application record
    if (i % 4 == 2 && d.size() >= 17) d.replace(0, 4, "TWU1");          // a media datagram header
    return d;
  };
  const std::vector<uint16_t> targets(ports.begin(), ports.end());
  size_t sent = 0, replayed = 0;
  std::set<pid_t> encoders;
  for (auto end = base::Clock::now() + 2s; base::Clock::now() < end; ++sent) {
    const bool replay = !recorded.empty() && sent % 2 == 0;
    const auto& [port, d] = replay ? recorded[sent / 2 % recorded.size()]
                                   : std::pair<uint16_t, std::string>{targets[sent % targets.size()], garbage(sent)};
    (void)(*attacker)->SendTo(d, {0x7F000001, port});
    replayed += replay;
    if (sent % 64 == 0) {
      for (pid_t p : ChildrenOf(agent)) encoders.insert(p);
      std::this_thread::sleep_for(1ms);
    }
  }
  std::printf("flood: %zu datagrams at %zu ports, %zu of them replays of %zu recorded\n", sent, ports.size(), replayed,
              recorded.size());
  EXPECT_GT(sent, 5000u);
  EXPECT_EQ(encoders, std::set<pid_t>{encoder}) << "the agent started another FFmpeg";
  EXPECT_EQ(HostRig::AgentOf(host->pid(), 0ms), agent) << "the host started another agent";
  expectRanItsTime(*viewer, 30s, /*gapless=*/false);
  expectHostRecovered("datagram flood");
}

TEST_F(HostFaults, PortalKilledAndRestartedMidSessionTheSessionGoesOnAndTheHostServesTheNext) {
  auto viewer = streamingViewer(20);
  ASSERT_TRUE(viewer);
  std::this_thread::sleep_for(1s);
  rig->KillPortal(SIGKILL);
  std::this_thread::sleep_for(2s);  // renewals, inbox polls and the heartbeat meet a closed port meanwhile
  rig->StartPortal();
  expectRanItsTime(*viewer, 40s);
  expectHostRecovered("portal restarted");
}

// The portal gone for longer than a lease: renewals fail with network errors and are retried, so the
// session lives to its lease end and no earlier, then ends; the host keeps polling and serves the next
// session once the portal is back. The lease each peer holds is what its last renewal was given back: the
// earlier of its own new half and the other's half at that moment. So once both peers have renewed twice
// (the halves read after the first round), each holds a lease no earlier than the first round's earlier
// half, and none later than the latest half the database holds when the portal dies.
TEST_F(HostFaults, PortalGonePastTheLeaseEndsTheSessionAtItsLeaseEnd) {
  auto viewer = streamingViewer(120);
  ASSERT_TRUE(viewer);
  const std::string db = rig->Dir() + "/portal.db", hostId = rig->HostIdentity().device_id;
  auto start = leaseHalves(db, hostId);
  ASSERT_TRUE(start) << "no session in the portal's database";
  auto first = renewedSince(db, hostId, *start, 30s);
  ASSERT_TRUE(first) << "the peers do not renew the lease";
  ASSERT_TRUE(renewedSince(db, hostId, *first, 30s)) << "the peers do not renew the lease";
  rig->KillPortal(SIGKILL);
  const auto gone = base::Clock::now();
  const auto goneAt = std::chrono::system_clock::now();
  auto last = leaseHalves(db, hostId);
  ASSERT_TRUE(last);
  const int64_t earliest = std::min(first->host, first->viewer), latest = std::max(last->host, last->viewer);
  // A quarter of a second for the two clocks the host compares the lease with.
  EXPECT_FALSE(HostRig::WaitCount(*host, kClosed, 2, untilUnix(earliest) - 250ms))
      << "the session ended before its lease: " << host->Stderr();
  EXPECT_TRUE(HostRig::WaitCount(*host, kClosed, 2, untilUnix(latest) + 10s))
      << "the session outlived its lease: " << host->Stderr();
  auto after = [&](int64_t unix) {
    return std::chrono::duration<double>(std::chrono::system_clock::time_point(std::chrono::seconds(unix)) - goneAt)
        .count();
  };
  std::printf("portal gone: the host's session ended after %.1f s (its lease ends %.1f to %.1f s after)\n",
              std::chrono::duration<double>(base::Clock::now() - gone).count(), after(earliest), after(latest));
  json report = HostRig::ReportOf(*viewer, 20s);
  EXPECT_TRUE(report.contains("sessionError")) << report.dump();
  outputs += report.dump() + viewer->Stderr();
  ASSERT_TRUE(viewer->Wait(10s).has_value());
  rig->StartPortal();
  expectHostRecovered("portal gone past the lease");
}

TEST(PortalStoreFull, AFullFileSystemRefusesWritesWithAnErrorAndLosesNothingStored) {
  TempDir tmp;
  const std::string mnt = tmp.path() + "/mnt", saved = tmp.path() + "/saved";
  fs::create_directory(mnt);
  fs::create_directory(saved);
  if (std::string why = TmpfsRefusal(mnt); !why.empty()) {
    GTEST_SKIP() << "cannot mount a small tmpfs here, so no full file system for the store: " << why;
  }
  // The portal runs in a mount namespace of its own with its database on a 2 MiB tmpfs; after it ends, the
  // script copies the database out for a second portal to open.
  const std::string script = R"sh(mnt=$1; saved=$2; shift 2
mount -t tmpfs -o size=2m tw "$mnt" || exit 99
"$@"
rc=$?
rm -f "$mnt/fill"
cp -p "$mnt"/portal.db* "$saved"/
exit $rc)sh";
  const std::vector<std::string> args = {"--dev-tls",        tmp.path() + "/tls", "--db",
                                         mnt + "/portal.db", "--auto-approve",    "me@example.org"};
  auto portal = PortalProcess::Start(
      args, {"/usr/bin/unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh", mnt, saved});
  accounttest::ScopedEnv ca("SSL_CERT_FILE", portal->CAFile());
  pid_t server = HostRig::AgentOf(portal->pid(), 5s);
  ASSERT_GT(server, 0);
  auto devices = EnrollAutoApproved(portal->Origin(), {{"Desk", false}, {"Laptop", true}});
  const auto& hostID = devices[0].id;
  const auto& viewerID = devices[1].id;
  Web web(portal->Origin(), portal->CAFile());
  const json open = {{"host", hostID.device_id}, {"transport", ""}, {"viewer_kind", ""}};
  ASSERT_EQ(web.Call("/api/connect/open", open, viewerID.credential).status, 200);

  // An enrollment begun before the disk fills, to be finished while it is full.
  auto client = account::Client::New(portal->Origin(), false);
  ASSERT_TRUE(client.ok());
  auto ctx = base::Context::Background();
  auto third = account::NewIdentity(client->Origin());
  ASSERT_TRUE(third.ok());
  auto pending = client->Begin(ctx, *third, "Tablet", true, false);
  ASSERT_TRUE(pending.ok()) << pending.error().message();

  FillStore(server, mnt);
  // Writes are refused with the store's error, never answered as done.
  WebAnswer full = web.Call("/api/connect/open", open, viewerID.credential);
  std::printf("open on a full disk: %d %s\n", full.status, full.body.c_str());
  EXPECT_EQ(full.status, 500) << full.body;
  EXPECT_EQ(full.Json(), json({{"error", "internal_error"}}));
  std::this_thread::sleep_for(std::chrono::seconds(pending->interval));
  auto polled = client->Poll(ctx, *third, *pending, 1);
  EXPECT_FALSE(polled.ok() && polled->session) << "a credential handed out that the store could not keep";
  if (!polled.ok()) std::printf("enrollment poll on a full disk: %s\n", polled.error().message().c_str());
  // The operator hears of it, once for the minute however many requests meet it.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(web.Call("/api/connect/open", open, viewerID.credential).status, 500);
  const std::string said = "tidewell-portal: store failure: database or disk is full";
  for (auto until = std::chrono::steady_clock::now() + 10s;
       portal->Stderr().find(said) == std::string::npos && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(50ms);
  }
  const std::string told = portal->Stderr();
  size_t times = 0;
  for (size_t at = told.find(said); at != std::string::npos; at = told.find(said, at + 1)) ++times;
  EXPECT_EQ(times, 1u) << told;
  // What is stored is still served.
  for (const auto* id : {&hostID, &viewerID}) {
    WebAnswer st = web.Call("/api/account/status", json::object(), id->credential);
    std::printf("status on a full disk: %d %s\n", st.status, st.body.substr(0, 60).c_str());
    EXPECT_NE(st.status, 401) << "a stored device forgotten";
  }

  // With room again, the same calls succeed, the enrollment included.
  EmptyStore(server, mnt);
  EXPECT_EQ(web.Call("/api/connect/open", open, viewerID.credential).status, 200);
  std::this_thread::sleep_for(std::chrono::seconds(pending->interval + 1));
  auto done = client->Poll(ctx, *third, *pending, 2);
  ASSERT_TRUE(done.ok()) << done.error().message();
  ASSERT_TRUE(done->session) << "the enrollment did not finish";
  third->device_id = done->session->device_id;
  third->credential = done->session->credential;
  EXPECT_EQ(web.Call("/api/account/status", json::object(), third->credential).status, 200);

  ::kill(server, SIGTERM);
  auto st = portal->Stop(10s, 0);  // the script ends with the portal's status
  EXPECT_EQ(st, 0) << portal->Stderr();
  const std::string err = portal->Stderr();
  for (const account::Identity* id : std::vector<const account::Identity*>{&hostID, &viewerID, &*third}) {
    EXPECT_EQ(err.find(id->credential), std::string::npos) << "a credential on the portal's standard error";
  }

  // A portal on the copied database knows all three devices.
  auto again = PortalProcess::Start({"--dev-tls", tmp.path() + "/tls", "--db", saved + "/portal.db"});
  Web web2(again->Origin(), again->CAFile());
  for (const account::Identity* id : std::vector<const account::Identity*>{&hostID, &viewerID, &*third}) {
    EXPECT_EQ(web2.Call("/api/account/status", json::object(), id->credential).status, 200) << id->device_id;
  }
}

// The portal's store fills up under a running host: renewals and polls meet its errors and are retried,
// the session ends at its lease end, the host keeps running, and once there is room it serves the next.
TEST(PortalStoreFull, AHostRidesOutAFullStoreAndServesTheNextSessionOnceThereIsRoom) {
  {
    TempDir probe;
    if (std::string why = TmpfsRefusal(probe.path()); !why.empty()) {
      GTEST_SKIP() << "cannot mount a small tmpfs here, so no full file system for the store: " << why;
    }
  }
  HostRig rig({}, {}, /*storeOnTmpfs=*/true);
  auto host = rig.StartHost();
  ASSERT_TRUE(host);
  rig.CleanSession(*host);
  ASSERT_TRUE(WaitNoChildren(host->pid(), 15s));
  std::this_thread::sleep_for(2500ms);
  const HostRig::Holdings before = rig.HoldingsOf(host->pid());
  auto viewer = rig.StartViewer(120);
  ASSERT_TRUE(viewer);
  ASSERT_TRUE(HostRig::WaitFor(*viewer, "receiving", 60s)) << viewer->Stderr() << "\nhost: " << host->Stderr();
  const pid_t agent = HostRig::AgentOf(host->pid());
  ASSERT_GT(agent, 0);
  FillStore(rig.Portal().pid(), rig.StoreDir());
  // Renewals answered 500 are not final: the session lives on to its lease end, then ends on both sides.
  EXPECT_TRUE(HostRig::WaitCount(*host, kClosed, 2, 45s)) << host->Stderr();
  json report = HostRig::ReportOf(*viewer, 20s);
  EXPECT_TRUE(report.contains("sessionError")) << report.dump();
  ASSERT_TRUE(viewer->Wait(10s).has_value());
  EXPECT_TRUE(WaitNoChildren(host->pid(), 15s)) << "the agent outlived its session";
  // Still full: a new session cannot even be opened; the host polls on regardless.
  {
    auto refused = rig.StartViewer(1);
    ASSERT_TRUE(refused);
    auto st = refused->Wait(30s);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->Text(), "exit status 1") << refused->Stderr();
  }
  std::this_thread::sleep_for(3s);
  ASSERT_FALSE(host->Wait(0ms).has_value()) << "the host stopped over the portal's errors: " << host->Stderr();
  EmptyStore(rig.Portal().pid(), rig.StoreDir());
  rig.CleanSession(*host);
  EXPECT_TRUE(WaitNoChildren(host->pid(), 15s));
  const HostRig::Holdings after = rig.SettledHoldings(host->pid(), before, 15s);
  std::printf("store full under the host: host fds %d -> %d, sockets %d -> %d, threads %d -> %d\n", before.fds,
              after.fds, before.sockets, after.sockets, before.threads, after.threads);
  EXPECT_EQ(after.fds, before.fds) << "descriptors of the host:\n" << HostRig::DescriptorChanges(before, after);
  EXPECT_EQ(after.sockets, before.sockets);
  EXPECT_EQ(after.threads, before.threads);
  host->Signal(SIGTERM);
  auto st = host->Wait(15s);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->Text(), "exit status 0") << host->Stderr();
  EXPECT_EQ(rig.FindSecret(host->Stderr() + rig.Portal().Stderr() + report.dump() + viewer->Stderr()), "");
}

TEST(HostDiscoveryFull, TheHostsPrivateConfigurationCopyOnAFullFileSystemStopsItCleanly) {
  // No session runs here, so no STUN query is ever made to this documentation address.
  HostRig rig({"--stun", "203.0.113.7:3478"});
  // With room, the host writes its copy beside the configuration and deletes it when it stops.
  {
    auto host = rig.StartHost();
    ASSERT_TRUE(host);
    size_t copies = 0;
    for (const auto& e : fs::directory_iterator(rig.Dir())) {
      copies += e.path().filename().string().rfind(".solvane-discovery-", 0) == 0;
    }
    EXPECT_EQ(copies, 1u);
    host->Signal(SIGTERM);
    auto st = host->Wait(15s);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->Text(), "exit status 0") << host->Stderr();
    for (const auto& e : fs::directory_iterator(rig.Dir())) {
      EXPECT_NE(e.path().filename().string().rfind(".solvane-discovery-", 0), 0u) << "copy left behind";
    }
  }
  const std::string mnt = rig.Dir() + "/mnt";
  fs::create_directory(mnt);
  if (std::string why = TmpfsRefusal(mnt); !why.empty()) {
    GTEST_SKIP() << "cannot mount a small tmpfs here, so no full file system for the copy: " << why;
  }
  // On a full file system the copy cannot be written: the host says so in its one line and leaves no file.
  const std::string script = R"sh(mnt=$1; config=$2; shift 2
mount -t tmpfs -o size=256k tw "$mnt" || exit 99
cp -p "$config" "$mnt/stream-config.json"
head -c 4194304 /dev/zero > "$mnt/fill" 2>/dev/null
"$@" --config "$mnt/stream-config.json"
rc=$?
echo "entries:$(ls -A "$mnt" | tr '\n' ' ')"
exit $rc)sh";
  auto p = AgentProcess::Start(
      {.args = {"--mount", "--propagation", "private", "sh", "-c", script, "sh", mnt, rig.Config(),
                std::string(TW_BIN_DIR) + "/solvane-host", "--account-state", rig.Dir() + "/host.json", "--worker",
                std::string(TW_BIN_DIR) + "/tidewell-stream-server"},
       .binary = "/usr/bin/unshare"});
  ASSERT_TRUE(p.ok());
  auto entries = (*p)->ReadLine(30s);
  ASSERT_TRUE(entries.ok()) << (*p)->Stderr();
  auto st = (*p)->Wait(10s);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->Text(), "exit status 1");
  EXPECT_EQ((*p)->Stderr(), "Cannot prepare private local connectivity configuration\n");
  EXPECT_EQ(*entries, "entries:fill stream-config.json ") << "a partial copy left behind";
}

}  // namespace
}  // namespace tw::test
