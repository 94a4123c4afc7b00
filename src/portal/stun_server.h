// The portal's own STUN server: a Binding responder on UDP (RFC 5389), so that browsers and hosts behind a
// NAT learn the address the portal sees them at without any other server.
//
// It answers a Binding request with a success response that carries XOR-MAPPED-ADDRESS and ignores every
// other datagram (responses, indications, other methods, malformed or truncated ones, RFC 3489 requests
// without the magic cookie). It keeps no state per client, and an answer is never longer than 32 bytes.
// One thread of its own receives and answers until Stop.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "base/net.h"
#include "rendezvous/connectivity.h"

namespace tw::portal {

// The answer to one datagram from `from`, or "" when the datagram is not a Binding request to answer.
std::string StunBindingAnswer(std::string_view datagram, const base::UdpAddr& from);

class StunServer {
 public:
  // Binds the IPv4 address and port (0 picks one) and starts answering.
  static base::Result<std::unique_ptr<StunServer>> Start(const std::string& ip, uint16_t port);
  ~StunServer();
  StunServer(const StunServer&) = delete;
  StunServer& operator=(const StunServer&) = delete;

  uint16_t Port() const { return socket_->LocalPort(); }
  // Stops answering and joins the thread; idempotent.
  void Stop();

 private:
  explicit StunServer(std::unique_ptr<base::UdpSocket> socket);
  void serve();

  std::unique_ptr<base::UdpSocket> socket_;
  std::thread thread_;
};

// What --listen, --stun-listen and --stun ask for.
struct StunPlan {
  bool serve = false;       // run the responder
  std::string ip;           // on this IPv4 address
  uint16_t port = 0;        // and port (0: any)
  bool required = false;    // named by --stun-listen: failing to bind it stops the portal
  std::optional<rendezvous::STUNEndpoint> named;  // --stun IP:PORT: the policy names this one
  bool none = false;        // --stun none
};

// stunListen: "IP:PORT", "none" or "" (the listen IP on UDP 3478; any port when the listen port is 0).
// stun: "IP:PORT", "none" or "" (the responder's own address). `development` is --development-loopback,
// the clients' own development flag: only then may the policy name a loopback address, which hosts
// refuse otherwise. Errors are option errors.
base::Result<StunPlan> PlanStun(const std::string& listenHost, int listenPort, const std::string& stunListen,
                                const std::string& stun, bool development);

// Starts the responder of the plan (none when it has no responder, or when an address it was not told
// to use cannot be bound) and fills in the connectivity policy's endpoint; says on `out` what it did.
base::Result<std::unique_ptr<StunServer>> StartStun(const StunPlan& plan, bool development,
                                                    std::optional<rendezvous::STUNEndpoint>* policy,
                                                    std::ostream& out);

}  // namespace tw::portal
