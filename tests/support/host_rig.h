// The account-brokered host path with real parts for fault and soak tests: a private Xvfb, the real
// tidewell-portal over TLS with its development CA, a host and a viewer enrolled there, the real solvane-host
// with the real stream agent as its worker, and the real tidewell-viewer as the native viewer.
//
//   HostRig rig;                       // Xvfb, portal, enrolled identities, agent configuration
//   auto host = rig.StartHost();        // waits for "Account host: ready"
//   rig.CleanSession(*host);            // one whole session, checked; the host's n-th "session-closed"
//
// Also what a leak check of the host needs: its descendants, its UDP ports, and every secret of the rig in
// the forms it could leak in.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/identity.h"
#include "support/account_fixture.h"
#include "support/agent_process.h"
#include "support/portal_process.h"
#include "support/xvfb.h"

namespace tw::test {

class HostRig {
 public:
  // extraPortalArgs go to the portal after the rig's own (--listen, --dev-tls, --db, --auto-approve);
  // portalEnv is added to the portal's environment. storeOnTmpfs: the portal runs in a mount namespace of
  // its own with its database on a 4 MiB tmpfs at StoreDir() (seen from outside through /proc/PID/root);
  // the caller has checked that such a mount is allowed.
  explicit HostRig(std::vector<std::string> extraPortalArgs = {}, std::vector<std::string> portalEnv = {},
                   bool storeOnTmpfs = false);
  // A rig on portals run by the caller: the host enrolled at hostOrigin and the viewer at viewerOrigin (the
  // same account, approved by itself), both trusting caFile. Portal(), KillPortal() and StartPortal() are not
  // for such a rig.
  struct Portals {
    explicit Portals(std::string host, std::string viewer, std::string ca)
        : hostOrigin(std::move(host)), viewerOrigin(std::move(viewer)), caFile(std::move(ca)) {}
    std::string hostOrigin, viewerOrigin, caFile;
  };
  explicit HostRig(const Portals& portals);
  std::string StoreDir() const { return tmp_.path() + "/store"; }
  ~HostRig();

  // Kills the portal (SIGKILL by default) and starts it again on the same port, TLS directory and database.
  void KillPortal(int sig = 9);
  void StartPortal();
  // A new X server (the old one is gone) and the agent configuration pointed at it; sessions that start
  // from now on use it.
  void ReplaceXServer();
  // Kills the X server with SIGKILL and removes what a killed server leaves behind.
  void KillXServer();

  std::unique_ptr<AgentProcess> StartHost(std::vector<std::string> extra = {});
  // The native viewer for `seconds` of video, reaching the host through the portal; ICE on loopback only.
  // extra goes after the rig's own arguments (--relay for the portal's packet relay).
  std::unique_ptr<AgentProcess> StartViewer(int seconds, std::vector<std::string> extra = {});
  // One whole session: the viewer's report is checked (video, gapless, exit 0), then the host's
  // session-closed event number `closedBefore + 1`.
  void CleanSession(AgentProcess& host, int seconds = 1);

  // A native session whose video runs: the viewer once it receives, the host's stream agent and that agent's
  // FFmpeg (each checked; -1 when missing).
  struct Streaming {
    std::unique_ptr<AgentProcess> viewer;
    pid_t agent = -1, encoder = -1;
  };
  Streaming StartStreaming(AgentProcess& host, int seconds);
  // The viewer's report line; when none comes or it is no JSON object, an object saying so.
  static nlohmann::json ReportOf(AgentProcess& viewer, std::chrono::milliseconds limit);

  // How many times text appears on p's standard error.
  static size_t Count(AgentProcess& p, const std::string& text);
  // Waits until text appears at least n times on p's standard error.
  static bool WaitCount(AgentProcess& p, const std::string& text, size_t n, std::chrono::milliseconds limit);
  static bool WaitFor(AgentProcess& p, const std::string& text, std::chrono::milliseconds limit) {
    return WaitCount(p, text, 1, limit);
  }
  // The one stream agent the host runs now (waits for it), or -1.
  static pid_t AgentOf(pid_t host, std::chrono::milliseconds limit = std::chrono::seconds(20));
  // The one FFmpeg of an agent (waits for it), or -1.
  static pid_t EncoderOf(pid_t agent, std::chrono::milliseconds limit = std::chrono::seconds(20));

  // The credentials and seeds of both identities, in every encoding they could be written in.
  std::vector<std::string> Secrets() const;
  // Empty when no secret of the rig and nothing shaped like a 32-byte or 16-byte key in standard base64
  // appears in text; otherwise what was found.
  std::string FindSecret(const std::string& text) const;

  // What a client of the portal holds, net of its account client's pool of idle HTTP handles: up to four,
  // each a connection to the portal and a wake-up socket pair, a pool that fills only as exchanges happen
  // to overlap, so its size says nothing about leaks.
  struct Holdings {
    int fds = -1, sockets = -1, threads = -1;
    int pooled = 0;  // connections to the portal
    long rssKiB = -1;
    std::map<int, std::string> descriptors;  // descriptor -> what /proc/PID/fd links it to
    bool operator==(const Holdings& o) const { return fds == o.fds && sockets == o.sockets && threads == o.threads; }
  };
  Holdings HoldingsOf(pid_t pid) const;
  // For a failed comparison: the descriptors opened ("+ 9 anon_inode:[eventfd]") and closed ("- 8 ...")
  // between two readings, one a line; pooled connections come and go among them.
  static std::string DescriptorChanges(const Holdings& from, const Holdings& to);
  // Polls until the holdings equal want or the limit passes; the last reading.
  Holdings SettledHoldings(pid_t pid, const Holdings& want, std::chrono::milliseconds limit) const;

  const std::string& Config() const { return config_; }
  const std::string& Dir() const { return tmp_.path(); }
  PortalProcess& Portal() { return *portal_; }
  Xvfb& X() { return *xvfb_; }
  const account::Identity& HostIdentity() const { return host_; }
  const account::Identity& ViewerIdentity() const { return viewer_; }
  int ViewerRuns() const { return viewerRuns_; }

 private:
  void writeConfig();
  void enroll(const std::string& hostOrigin, const std::string& viewerOrigin);

  TempDir tmp_;
  std::unique_ptr<Xvfb> xvfb_;
  std::vector<std::string> portalArgs_, portalEnv_;
  std::unique_ptr<PortalProcess> portal_;
  std::unique_ptr<accounttest::ScopedEnv> ca_;
  account::Identity host_, viewer_;
  std::string hostState_, viewerState_, config_;
  int viewerRuns_ = 0;
  bool storeOnTmpfs_ = false;
};

// Whether this process may mount a tmpfs in a private mount namespace; the reason when not.
std::string TmpfsRefusal(const std::string& dir);
// Fills the file system of dir, seen through the root of pid (whose mount namespace holds it), and frees it.
void FillStore(pid_t pid, const std::string& dir);
void EmptyStore(pid_t pid, const std::string& dir);

// Every socket of a process as /proc/net lists it (tcp, udp, unix), one line each, for a leak's message.
std::string SocketsOf(pid_t pid);
// The UDP ports a process has bound (from its descriptors and /proc/net/udp).
std::set<uint16_t> UdpPortsOf(pid_t pid);

}  // namespace tw::test
