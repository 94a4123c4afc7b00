// Handing a UDP port to a library that binds its own sockets (libnice).
//
// libnice cannot run over a socket it did not create. So the port is first bound here, where a port held
// by someone else fails with the system's own bind error, and let go just before the library binds it.
// Another process may take the port in that gap (on a loaded machine an ephemeral bind can land on it);
// the hand-over then binds the port again and retries a bounded number of times: the same port when it
// was configured, which fails with the system's error once someone really holds it, or a fresh one when
// the system chose it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/net.h"

namespace tw::agent {

// Points in the hand-over where tests step in (to take the port, or to give it back).
struct PortSeams {
  std::function<void(uint16_t port)> released;  // the reservation let go; the library binds next
  std::function<void(uint16_t port)> lost;      // the library could not bind; the port is reserved again next
};

struct UdpPortHandover {
  std::string ip = "0.0.0.0";  // where the reservation binds: all interfaces, like the library's sockets
  uint16_t port = 0;           // 0: the system chooses, and a lost port is replaced by a fresh one
  int attempts = 4;
  // A reservation the caller already holds for the first attempt (its port is the one handed over).
  std::unique_ptr<base::UdpSocket> held;
  PortSeams seams;
};

// Reserves the port, lets it go and calls bind(port), which gives it to the library. When bind fails with
// an error of kind `lost` (the library could not bind the port), the next attempt reserves again. Returns
// the first reservation error unchanged (the port is held by someone else), bind's other errors, `lost`
// after the last attempt, or the port the library bound.
base::Result<uint16_t> HandOverUdpPort(UdpPortHandover h, const std::function<base::Error(uint16_t port)>& bind,
                                       const base::Kind& lost);

}  // namespace tw::agent
