// Datagram connections over one relay lane, so that DTLS runs over the relay as it runs over UDP.
//
// PacketConn has one peer, the other end of the lane, whose address is PacketAddress() (also the local
// address, and the only destination writes accept). A receive task pulls batches from the lane into a
// queue of 32 datagrams and fetches the next batch only when every datagram of the last one is queued, so
// a slow reader slows the lane instead of growing memory. Its own WriteTo sends each datagram as a batch
// of one, waiting for the relay (and ended by the write deadline).
//
// BufferedPacketConn is the form the system uses: WriteTo only queues (64 datagrams; a full queue fails
// the connection rather than blocking DTLS), and a writer task sends batches of up to 32 gathered for at
// most 5 ms, retrying a batch refused with 429 or 503 after 100, 200, then 400 ms for at most 2 s.
//
// The first failure is kept (a failed /receive or batch, a full queue, a failed unbuffered write or lease
// renewal, Close) and every later call reports it. Close ends the tasks before it returns; it never asks
// the relay to close the lane.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/chan.h"
#include "base/context.h"
#include "base/packet_conn.h"
#include "base/sync.h"
#include "relay/endpoint.h"

namespace tw::relay {

// The relay peer's address: network "https-datagram", text "authenticated-peer".
base::NetAddr PacketAddress();

class PacketConn : public base::PacketConn {
 public:
  static constexpr size_t kQueue = 32;

  // Fails with kErrEndpointRequired without an endpoint.
  static base::Result<std::unique_ptr<PacketConn>> New(std::shared_ptr<Endpoint> endpoint);
  ~PacketConn() override;

  base::Error ReadFrom(char* buf, size_t cap, size_t* n, base::NetAddr* from) override;
  base::Result<size_t> WriteTo(std::string_view p, const base::NetAddr& to) override;
  base::NetAddr LocalAddr() const override { return PacketAddress(); }
  base::Error SetDeadline(std::optional<base::TimePoint> t) override;
  base::Error SetReadDeadline(std::optional<base::TimePoint> t) override;
  base::Error SetWriteDeadline(std::optional<base::TimePoint> t) override;
  base::Error Close() override;

  // Renews the lane's lease at the relay; a failure fails the connection.
  base::Error RenewAuthorization(const base::Ctx& ctx);

  PacketConn(const PacketConn&) = delete;
  PacketConn& operator=(const PacketConn&) = delete;

 protected:
  explicit PacketConn(std::shared_ptr<Endpoint> endpoint);
  void startReceiving();
  // Records the first failure and ends the connection's tasks.
  void stop(base::Error err);
  // The recorded failure, or kErrClosed when none is.
  base::Error failure() const;
  // The checks every write makes first: the destination and the size.
  static base::Error checkDatagram(std::string_view p, const base::NetAddr& to);
  void closeReceiving();

  std::shared_ptr<Endpoint> endpoint_;
  base::Ctx ctx_;
  base::Chan<std::string> queue_{kQueue};
  base::Signal joined_;
  base::Mutex writeMu_;
  mutable base::Mutex mu_;
  base::Error err_ GUARDED_BY(mu_);
  std::optional<base::TimePoint> readDeadline_ GUARDED_BY(mu_);
  std::optional<base::TimePoint> writeDeadline_ GUARDED_BY(mu_);
  std::shared_ptr<base::Signal> readChanged_ GUARDED_BY(mu_) = std::make_shared<base::Signal>();
  std::shared_ptr<base::Signal> writeChanged_ GUARDED_BY(mu_) = std::make_shared<base::Signal>();

 private:
  void receiveTask();
  std::jthread receiver_;
};

class BufferedPacketConn : public PacketConn {
 public:
  static constexpr size_t kOutgoing = 64;
  static constexpr auto kGather = std::chrono::milliseconds(5);
  static constexpr auto kRetryWindow = std::chrono::seconds(2);

  static base::Result<std::unique_ptr<BufferedPacketConn>> New(std::shared_ptr<Endpoint> endpoint);
  ~BufferedPacketConn() override;

  // Queues the datagram; success means only that it is queued.
  base::Result<size_t> WriteTo(std::string_view p, const base::NetAddr& to) override;
  base::Error Close() override;

 private:
  explicit BufferedPacketConn(std::shared_ptr<Endpoint> endpoint) : PacketConn(std::move(endpoint)) {}
  void writerTask();

  base::Chan<std::string> outgoing_{kOutgoing};
  base::Signal writerDone_;
  std::jthread writer_;
};

inline base::Result<std::unique_ptr<PacketConn>> NewPacketConn(std::shared_ptr<Endpoint> endpoint) {
  return PacketConn::New(std::move(endpoint));
}
inline base::Result<std::unique_ptr<BufferedPacketConn>> NewBufferedPacketConn(std::shared_ptr<Endpoint> endpoint) {
  return BufferedPacketConn::New(std::move(endpoint));
}

}  // namespace tw::relay
