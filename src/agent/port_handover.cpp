/*
 * Runs a bounded loop of reserve, release and bind, going round again only when the bind callback
 * reports the caller's lost kind.
 */
#include "agent/port_handover.h"

namespace tw::agent {

base::Result<uint16_t> HandOverUdpPort(UdpPortHandover h, const std::function<base::Error(uint16_t port)>& bind,
                                       const base::Kind& lost) {
  std::unique_ptr<base::UdpSocket> reservation = std::move(h.held);
  base::Error last = lost;
  for (int attempt = 0; attempt < h.attempts; ++attempt) {
    if (!reservation) {
      auto sock = base::UdpSocket::Bind(h.ip, h.port);
      if (!sock.ok()) return sock.error();
      reservation = std::move(*sock);
    }
    // Read before the reset: only the bound socket knows which port the system chose.
    const uint16_t port = reservation->LocalPort();
    reservation.reset();
    if (h.seams.released) h.seams.released(port);
    last = bind(port);
    if (!last) return port;
    if (!base::Is(last, lost)) return last;
    if (h.seams.lost) h.seams.lost(port);
  }
  return last;
}

}  // namespace tw::agent
