// Soak of the account-brokered path: 50 native sessions back to back through one solvane-host and one
// tidewell-portal, each a real one (the viewer reaches the host through the portal, the host starts the real
// agent, FFmpeg's video crosses the ICE route, the viewer closes). A host session costs about 3 to 4 s, most
// of it the host's 2 s poll pause and the connection set-up, so 50 keep the stage near three minutes on two
// cores while a leak of 80 KiB or one descriptor a session still shows. The host's and the portal's
// descriptors, threads and memory are recorded after warm-up and at the end, and printed.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <thread>

#include "support/host_rig.h"
#include "support/proc_stats.h"

namespace tw::test {
namespace {

using namespace std::chrono_literals;
using base::Clock;

constexpr int kHostSessions = 50;
constexpr int kHostWarmUp = 3;
constexpr int kHostEvery = 10;

void print(const char* who, int i, const ProcStats& s) {
  std::printf("%8s %8d %6d %8d %8d %10ld %10ld\n", who, i, s.fds, s.sockets, s.threads, s.rssKiB, s.vmKiB);
  std::fflush(stdout);
}
void print(int i, const HostRig::Holdings& h) {
  std::printf("%8s %8d %6d %8d %8d %10ld %10s  (net of %d pooled portal connections)\n", "host", i, h.fds, h.sockets,
              h.threads, h.rssKiB, "", h.pooled);
  std::fflush(stdout);
}

TEST(Soak, FiftyHostSessionsThroughThePortalLeaveNothingBehind) {
  // One malloc arena and no per-thread caches for the portal: otherwise glibc adds arenas for its busy
  // workers up to eight per core and each of its 256 workers keeps freed chunks of its own, a growth
  // bounded by cores and threads (heaptrack shows the live heap flat at some 2.6 MiB) that would hide a
  // leak.
  HostRig rig({}, {"MALLOC_ARENA_MAX=1", "GLIBC_TUNABLES=glibc.malloc.tcache_count=0"});
  auto host = rig.StartHost();
  ASSERT_TRUE(host);
  const pid_t portal = rig.Portal().pid();
  for (int i = 0; i < kHostWarmUp; ++i) {
    ASSERT_NO_FATAL_FAILURE(rig.CleanSession(*host));
  }
  ASSERT_TRUE(WaitNoChildren(host->pid(), 15s));
  // The portal's 256 workers each take a stack and OpenSSL's per-thread state on first use, some 36 KiB a
  // thread; a new connection per call walks the whole pool once before the baseline.
  Web web(rig.Portal().Origin(), rig.Portal().CAFile());
  for (int i = 0; i < 600; ++i) {
    ASSERT_EQ(web.Call("/api/account/status", nlohmann::json::object()).status, 401);  // no credential: no rate limit
  }
  std::this_thread::sleep_for(2500ms);  // the last close notice and the relays have ended
  const HostRig::Holdings host0 = rig.HoldingsOf(host->pid());
  const ProcStats portal0 = StatsOf(portal);
  const std::string sockets0 = SocketsOf(host->pid());
  std::printf("%8s %8s %6s %8s %8s %10s %10s\n", "process", "session", "fds", "sockets", "threads", "rss KiB",
              "vm KiB");
  print(0, host0);
  print("portal", 0, portal0);

  const auto start = Clock::now();
  for (int i = 1; i <= kHostSessions; ++i) {
    SCOPED_TRACE("host session " + std::to_string(i));
    ASSERT_NO_FATAL_FAILURE(rig.CleanSession(*host));
    ASSERT_TRUE(WaitNoChildren(host->pid(), 15s)) << "an agent outlived session " << i;
    if (i % kHostEvery == 0 && i != kHostSessions) {
      print(i, rig.HoldingsOf(host->pid()));
      print("portal", i, StatsOf(portal));
    }
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();

  std::this_thread::sleep_for(2500ms);
  const HostRig::Holdings host1 = rig.SettledHoldings(host->pid(), host0, 15s);
  const ProcStats portal1 = WaitSettled(portal, portal0.fds, portal0.threads, 15s);
  print(kHostSessions, host1);
  EXPECT_LE(host1.pooled, 4) << "connections to the portal";
  print("portal", kHostSessions, portal1);
  std::printf("%d host sessions in %.1f s (%.2f s each)\n", kHostSessions, secs, secs / kHostSessions);
  EXPECT_EQ(host1.fds, host0.fds) << "descriptors of the host:\n" << HostRig::DescriptorChanges(host0, host1);
  EXPECT_EQ(host1.sockets, host0.sockets) << "sockets of the host; before:\n"
                                          << sockets0 << "after:\n"
                                          << SocketsOf(host->pid());
  EXPECT_EQ(host1.threads, host0.threads) << "threads of the host";
  // The portal keeps some connections alive between calls; a few either way is its pool, not a leak.
  EXPECT_LE(portal1.fds, portal0.fds + 4) << "descriptors of the portal";
  EXPECT_LE(portal1.threads, portal0.threads + 2) << "threads of the portal";
  // 4 MiB over 50 sessions fails a leak of 80 KiB a session; allocator caches settle well below it. The
  // portal's resident set grows some 90 KiB a session here, slowing, while its live heap stays flat: the
  // stack pages its 256 workers touch on first use of a deep path, and the SQLite page cache (up to 2 MiB)
  // as the database grows. 8 MiB fails a leak of 160 KiB a session.
  EXPECT_LT(host1.rssKiB - host0.rssKiB, 4096) << "memory of the host keeps growing";
  EXPECT_LT(portal1.rssKiB - portal0.rssKiB, 8192) << "memory of the portal keeps growing";

  host->Signal(SIGTERM);
  auto st = host->Wait(15s);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->Text(), "exit status 0") << host->Stderr();
  EXPECT_EQ(HostRig::Count(*host, "Account host: session-closed"), static_cast<size_t>(kHostSessions + kHostWarmUp));
  EXPECT_EQ(rig.FindSecret(host->Stderr()), "") << "on the host's standard error";
  EXPECT_EQ(rig.FindSecret(rig.Portal().Stderr()), "") << "on the portal's standard error";
}

}  // namespace
}  // namespace tw::test
