#include "control/datagram_transport.h"

namespace tw::control {

base::Result<std::unique_ptr<UdpDatagramTransport>> UdpDatagramTransport::Connect(
    std::unique_ptr<base::UdpSocket> socket, const base::UdpAddr& peer) {
  if (base::Error err = socket->Connect(peer)) return err;
  return std::unique_ptr<UdpDatagramTransport>(new UdpDatagramTransport(std::move(socket)));
}

base::Result<std::string> UdpDatagramTransport::ReadDatagram(const base::Context* ctx,
                                                             std::optional<base::TimePoint> deadline) {
  std::string buf(kMaxDatagram, '\0');
  socket_->SetReadDeadline(deadline);
  for (;;) {
    bool truncated = false;
    auto n = socket_->Recv(buf.data(), buf.size(), ctx, &truncated);
    if (!n.ok()) {
      // An earlier send to a port that was not (yet) listening: not this read's business.
      if (base::Is(n.error(), base::kErrConnRefused)) continue;
      return n.error();
    }
    // No record of ours is that long; a cut datagram could only fail later.
    if (truncated) continue;
    buf.resize(*n);
    return buf;
  }
}

base::Error UdpDatagramTransport::WriteDatagram(std::string_view datagram) {
  base::Error err = socket_->Send(datagram);
  // The peer's port was not open for one datagram: that datagram is lost, the channel goes on.
  if (base::Is(err, base::kErrConnRefused)) return {};
  return err;
}

}  // namespace tw::control
