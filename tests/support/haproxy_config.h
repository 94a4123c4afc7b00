// The shipped deploy/haproxy.cfg rewritten for two portal instances on loopback: its global section kept
// but for what only a system service needs (chroot, user, log and stats sockets, daemon), so HAProxy runs in
// the foreground with the shipped TLS and pool settings; the public name, certificate files and server
// addresses replaced by local ones.
#pragma once

#include <cstdint>
#include <string>

namespace tw::test {

struct HAProxyLoopback {
  std::string front;      // host:port HAProxy listens on, also the Host clients send
  std::string front_pem;  // certificate chain and key in one file
  std::string ca_file;    // the CA the instances' certificates verify against
  uint16_t instances[2] = {0, 0};
  int maxconn = 4000;
  int nbthread = 0;          // HAProxy's threads; 0: its default, one per CPU it may run on
  std::string stats_socket;  // when set, a stats socket (level user) at this path
};

// The rewritten configuration in *cfg; "" when it worked, otherwise what the shipped file lacked.
std::string LoopbackHAProxyConfig(const HAProxyLoopback& at, std::string* cfg);

}  // namespace tw::test
