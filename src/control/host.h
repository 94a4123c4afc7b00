// The host run loop: keeps the host present at the account service, polls its inboxes for viewer sessions
// and serves them one at a time through the handler of each transport, until the caller stops it or the
// account withdraws access. Also the private discovery copy of the stream agent's configuration.
//
// Threads: RunHost blocks the caller's thread, which polls and runs every session handler; one heartbeat
// thread per run checks access every 20 s. Neither outlives RunHost.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "account/client.h"
#include "account/identity.h"
#include "base/context.h"
#include "base/error.h"
#include "control/host_clock.h"
#include "rendezvous/connectivity.h"
#include "rendezvous/signal.h"

namespace tw::control {

inline constexpr base::Kind kErrICEPort{"ICE UDP port must be zero or 1024–65535"};
inline constexpr base::Kind kErrPublicIP{"explicit public IPv4 and fixed ICE UDP port required"};
inline constexpr base::Kind kErrHostWorkerPaths{"absolute local Stream worker and config required"};
inline constexpr base::Kind kErrHostWorkerFiles{"local Stream worker/config must be regular files"};
inline constexpr base::Kind kErrHostIdentity{"enrolled host identity required"};
inline constexpr base::Kind kErrAccessInactive{"account access inactive"};
inline constexpr base::Kind kErrDiscoveryChanged{"account discovery configuration changed; restart host"};
inline constexpr base::Kind kErrNativeUnavailable{"native viewers are not available in this build"};
// The discovery copy.
inline constexpr base::Kind kErrConfigPath{"absolute local config required"};
inline constexpr base::Kind kErrConfigRegular{"regular local config required"};
inline constexpr base::Kind kErrConfigBounded{"bounded local config required"};
inline constexpr base::Kind kErrConfigInvalid{"invalid local Stream config"};

inline constexpr std::chrono::seconds kPollPause{2};           // between rounds, and after a served session
inline constexpr std::chrono::seconds kHeartbeatPeriod{20};    // access checks
inline constexpr std::chrono::seconds kHeartbeatDeadline{15};  // bound of one heartbeat round
inline constexpr int64_t kHTTPSValiditySeconds = 55;           // of a confirmed HTTPS route advertisement
inline constexpr size_t kMaxTakenSessions = 256;
inline constexpr size_t kEnrolledCredential = 43;
inline constexpr size_t kMaxDiscoverySource = 16384;  // bytes of the configuration copied

// Serves one session until it is over. Gets the run's token: the run ending cancels the session.
using SessionHandler =
    std::function<base::Error(const base::Ctx&, const account::Identity&, const rendezvous::AccountSession&)>;
// Receives the progress events "ready", "connecting", "connected" and "session-closed". Called from the
// loop and from the session paths' threads.
using EventSink = std::function<void(std::string_view event)>;

struct HostOptions {
  std::optional<rendezvous::STUNEndpoint> stun;  // the account's STUN server, when its policy names one
  std::string worker;                            // absolute path of the stream agent
  std::string config;                            // absolute path of the agent configuration for sessions
  int ice_port = 0;                              // local UDP port for native ICE; 0: chosen by the system
  std::string public_ip;                         // public IPv4 of a known 1:1 mapping, or empty
  SessionHandler webrtc;                         // transport "webrtc"; also polls that inbox
  SessionHandler https;                          // transport "https"; also advertises the route, polls that inbox
  // The native path (empty transport, and any session no other handler takes). Without one such a session
  // fails with kErrNativeUnavailable and the loop goes on.
  SessionHandler native;
  EventSink notify;

  // The first failing rule: the STUN endpoint (loopback allowed), the ICE port, the public address with a
  // fixed port, then worker and config (absolute, existing regular files).
  base::Error validate() const;
};

// Whether an account error withdraws the host's authorisation: the service answered 401, 402 or 403.
bool authorizationDenied(const base::Error& err);

// The host's operations on top of the account service client. Holds no state of its own; the clock is the
// time seam of the run (tests), and the account client reads its time from it too.
class Client {
 public:
  explicit Client(const account::Client& account, std::shared_ptr<const HostClock> clock = HostClock::System());

  const account::Client& Account() const { return account_; }

  // Blocks for the life of the host and always returns an error: the caller's cancellation error when the
  // caller stopped it, otherwise the reason the host stopped.
  base::Error RunHost(const base::Ctx& parent, const account::Identity& id, const HostOptions& options) const;

  // With an expected STUN endpoint, checks that the account's policy still names exactly that one
  // (kErrDiscoveryChanged otherwise, or the policy call's error). Without one, checks nothing.
  base::Error refreshHostDiscovery(const base::Ctx& ctx, const std::optional<rendezvous::STUNEndpoint>& expected,
                                   const account::Identity& id) const;

 private:
  struct Run;
  base::Error advertiseHTTPS(const base::Ctx& ctx, const account::Identity& id, Run& run) const;
  void heartbeat(const account::Identity& id, const HostOptions& options, Run& run) const;
  base::Result<std::vector<rendezvous::AccountSession>> inbox(const base::Ctx& ctx, const account::Identity& id,
                                                              std::string_view transport) const;

  account::Client account_;
  std::shared_ptr<const HostClock> clock_;
};

// The discovery copy: the agent configuration at source with its "stun" member set to stun, written to a
// new private ".solvane-discovery-<n>.json" beside it. Without stun, source itself. The cleanup deletes the
// copy; it is never empty and may run more than once. On error the path is empty and nothing is left behind.
struct DiscoveryConfig {
  std::string path;
  std::function<void()> cleanup;
};
base::Result<DiscoveryConfig> PrepareDiscoveryConfig(const std::string& source,
                                                     const std::optional<rendezvous::STUNEndpoint>& stun);

}  // namespace tw::control
