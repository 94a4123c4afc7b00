// The datagram seam under DTLS: whatever carries the control channel's records to one peer (a UDP socket,
// an ICE component, an HTTPS relay lane). DTLS runs over it through a BIO of our own (dtls_conn.cpp), so a
// new carrier needs only these three operations.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/net.h"

namespace tw::control {

class DatagramTransport {
 public:
  virtual ~DatagramTransport() = default;

  // The next datagram from the peer. Blocks until one arrives; base::kErrTimeout when the deadline passes,
  // ctx's error when it ends (ctx may be null), base::kErrClosed after Close. One reader at a time.
  virtual base::Result<std::string> ReadDatagram(const base::Context* ctx, std::optional<base::TimePoint> deadline) = 0;
  // Sends one datagram without waiting for the peer; a datagram that cannot be sent may be lost (the layers
  // above retransmit). Callers serialise writes.
  virtual base::Error WriteDatagram(std::string_view datagram) = 0;
  // Ends blocked and later reads with base::kErrClosed. Idempotent; any thread.
  virtual void Close() = 0;
};

// Datagrams over a UDP socket connected to one peer address.
class UdpDatagramTransport : public DatagramTransport {
 public:
  static constexpr size_t kMaxDatagram = 2048;

  // Takes the socket and connects it to peer, so datagrams from other senders are dropped by the kernel.
  static base::Result<std::unique_ptr<UdpDatagramTransport>> Connect(std::unique_ptr<base::UdpSocket> socket,
                                                                     const base::UdpAddr& peer);

  base::Result<std::string> ReadDatagram(const base::Context* ctx, std::optional<base::TimePoint> deadline) override;
  base::Error WriteDatagram(std::string_view datagram) override;
  void Close() override { socket_->Close(); }

 private:
  explicit UdpDatagramTransport(std::unique_ptr<base::UdpSocket> s) : socket_(std::move(s)) {}
  std::unique_ptr<base::UdpSocket> socket_;
};

}  // namespace tw::control
