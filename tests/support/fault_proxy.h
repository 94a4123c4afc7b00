// A TLS-terminating proxy on loopback in front of the real tidewell-portal, for fault tests of the HTTPS
// packet relay. Devices enrolled through its origin talk only to it; it forwards every request to the
// portal (verified TLS against the portal's CA) and passes the answer back, except where the test's hook
// decides otherwise for a packet-relay request: answer it without forwarding (429 and 503 in bursts),
// forward it twice, forward another request (a stored earlier one) beside it, or pass back an earlier
// answer.
//
// Threads: cpp-httplib's accept loop and a pool of 64 workers (the relay's receives and the broker's polls
// wait up to 10 s each); the hook runs on the worker of its request, so it must guard its own state.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace tw::test {

struct ProxyRequest {
  std::string method;
  std::string target;                          // path with query, as the client sent it
  std::map<std::string, std::string> headers;  // those forwarded: not Host, length or hop-by-hop ones
  std::string body;
  // For /v1/packet-relay/{lane}/{op}: the lane and "send", "receive", "renew" or "close"; else empty.
  std::string lane, op;
  std::string Header(const std::string& name) const;
};

struct ProxyAnswer {
  int status = 0;  // 0: no answer came (the portal could not be reached)
  std::map<std::string, std::string> headers;
  std::string body;
  std::string content_type;
};

class FaultProxy {
 public:
  using Forward = std::function<ProxyAnswer(const ProxyRequest&)>;
  // Called for every packet-relay request: returns the answer to give (forward(req) is the portal's own),
  // or nullopt to forward as usual.
  using Hook = std::function<std::optional<ProxyAnswer>(const ProxyRequest& req, const Forward& forward)>;

  // portal: the portal's origin; tls_dir: its --dev-tls directory (the proxy serves the same certificate,
  // which names 127.0.0.1, and trusts the same CA).
  FaultProxy(const std::string& portal, const std::string& tls_dir);
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  std::string Origin() const;  // "https://127.0.0.1:port"
  // Replaces the hook (none: forward everything) and returns once no call of a previous hook still runs,
  // so that what the old hook refers to may go away.
  void SetHook(Hook hook);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A hook for the life of a scope: declared after the state its hook refers to, it clears the hook (and waits
// for calls still in it) before that state goes away.
class ScopedHook {
 public:
  ScopedHook(FaultProxy& proxy, FaultProxy::Hook hook) : proxy_(proxy) { proxy_.SetHook(std::move(hook)); }
  ~ScopedHook() { proxy_.SetHook(nullptr); }
  ScopedHook(const ScopedHook&) = delete;
  ScopedHook& operator=(const ScopedHook&) = delete;

 private:
  FaultProxy& proxy_;
};

}  // namespace tw::test
