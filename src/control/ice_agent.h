// The ICE agent of a native control connection (libnice), one component over IPv4 UDP, and the datagram
// connection it yields once a pair is selected.
//
// The host takes the controlled role and the viewer the controlling one, so the viewer nominates. Neither
// UPnP nor ICE-TCP is used, and no relay candidate is accepted: the route is always direct.
//
// Threads: every agent has a GMainContext of its own, iterated by a thread of its own. Every libnice call
// except nice_agent_send runs on that thread, so every callback runs there too; the callbacks only fire our
// signals and queue received datagrams. All methods may be called from any thread; Close is idempotent.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "control/datagram_transport.h"
#include "rendezvous/connectivity.h"

namespace tw::control {

inline constexpr base::Kind kErrIceAgentCreate{"cannot create ICE agent"};
inline constexpr base::Kind kErrIceGatherStart{"cannot start ICE gathering"};
inline constexpr base::Kind kErrIceLocalCredentials{"cannot read local ICE credentials"};
inline constexpr base::Kind kErrIceRemoteCandidate{"invalid ICE candidate"};
inline constexpr base::Kind kErrIceRelayCandidate{"relay candidates unavailable"};
inline constexpr base::Kind kErrIceConnectFailed{"ICE connectivity checks failed"};
inline constexpr base::Kind kErrIceAgentClosed{"ICE agent closed"};

struct IceSettings {
  bool controlling = false;
  // The IPv4 addresses host candidates are gathered on (libnice's own discovery would leave loopback out
  // and add IPv6). Empty: every IPv4 address of an interface that is up, loopback included.
  std::vector<std::string> local_addresses;
  uint16_t port = 0;  // the one local UDP port of the component; 0 lets the system choose
  // One STUN server for a server-reflexive candidate (host and port as the policy names them).
  std::optional<rendezvous::STUNEndpoint> stun;
  // A known 1:1 mapping: host candidates are announced with this address (the port is the same).
  std::string public_ip;
};

class IceAgent;

// The ICE connection once a pair is selected: datagrams to and from the remote candidate of that pair.
// Closing it closes the agent.
class IceConn : public DatagramTransport {
 public:
  explicit IceConn(std::shared_ptr<IceAgent> agent) : agent_(std::move(agent)) {}
  ~IceConn() override;
  base::Result<std::string> ReadDatagram(const base::Context* ctx, std::optional<base::TimePoint> deadline) override;
  base::Error WriteDatagram(std::string_view datagram) override;
  void Close() override;
  // "IP:port" of the selected remote candidate.
  std::string RemoteAddr() const;

 private:
  std::shared_ptr<IceAgent> agent_;
};

class IceAgent : public std::enable_shared_from_this<IceAgent> {
 public:
  static constexpr size_t kReceiveQueue = 256;  // datagrams not yet read; more are dropped (UDP semantics)
  static constexpr size_t kMaxDatagram = 2048;

  // A new agent with its stream and component; gathering has not started.
  static base::Result<std::shared_ptr<IceAgent>> New(const IceSettings& settings);
  ~IceAgent();
  IceAgent(const IceAgent&) = delete;
  IceAgent& operator=(const IceAgent&) = delete;

  // Starts gathering; Gathered fires when it is complete.
  base::Error StartGathering();
  const base::Signal& Gathered() const { return gathered_; }
  // Starts gathering and waits for its end, ctx's end (its error) or limit (timeout).
  base::Error Gather(const base::Ctx& ctx, base::Clock::duration limit, base::Error timeout);

  base::Result<std::pair<std::string, std::string>> LocalCredentials();
  // The local candidates in their one-line form without "a=candidate:", with the 1:1 mapping applied.
  std::vector<std::string> LocalCandidates();
  // "a=ice-ufrag:…", "a=ice-pwd:…" and one "a=candidate:…" line per local candidate, each ending in CR LF.
  base::Result<std::string> LocalDescription();

  // Parses one remote candidate (without "a=candidate:") and keeps it for SetRemote: kErrIceRemoteCandidate
  // when it cannot be parsed, kErrIceRelayCandidate for a relay candidate.
  base::Error AddRemoteCandidate(std::string_view candidate);
  // Sets the remote credentials and hands over the kept candidates: the connectivity checks begin.
  base::Error SetRemote(const std::string& ufrag, const std::string& pwd);
  // Waits until a pair is selected (the connection), the checks fail (kErrIceConnectFailed) or ctx ends.
  // The controlled side calls it Accept, the controlling side Dial; both wait the same way.
  base::Result<std::unique_ptr<IceConn>> Connect(const base::Ctx& ctx);

  // Ends the agent: no more datagrams, blocked reads fail with base::kErrClosed. Idempotent.
  void Close();
  bool Closed() const { return closed_.load(); }

 private:
  friend class IceConn;
  struct Loop;
  IceAgent();
  bool onLoop(const std::function<void()>& fn);
  base::Result<std::string> read(const base::Context* ctx, std::optional<base::TimePoint> deadline);
  base::Error write(std::string_view datagram);

  std::unique_ptr<Loop> loop_;
  IceSettings settings_;
  base::Signal gathered_, connected_, failed_, closedSignal_;
  base::Chan<std::string> received_{kReceiveQueue};
  std::atomic<bool> closed_{false};
  base::Mutex loopMu_;  // serialises onLoop with Close
  base::Mutex remoteMu_;
  std::string remoteAddr_ GUARDED_BY(remoteMu_);  // the selected pair's remote "IP:port"
};

}  // namespace tw::control
