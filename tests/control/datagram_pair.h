// Two DatagramTransports joined over loopback UDP, with an optional loss rule on each sending side: the
// datagram seam where the control path's tests inject loss, duplication and reordering.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/net.h"
#include "control/datagram_transport.h"

namespace tw::control::testing {

// Decides the fate of the n-th datagram written (n counts from 0): how many copies go out (0 loses it).
using Fate = std::function<int(uint64_t n, std::string_view datagram)>;

// Wraps a transport; every write passes the fate first. Holding back one datagram and sending it after the
// next one reorders (fate returning -1 holds a datagram back).
class LossyTransport : public DatagramTransport {
 public:
  LossyTransport(std::unique_ptr<DatagramTransport> inner, Fate fate)
      : inner_(std::move(inner)), fate_(std::move(fate)) {}

  base::Result<std::string> ReadDatagram(const base::Context* ctx, std::optional<base::TimePoint> deadline) override {
    return inner_->ReadDatagram(ctx, deadline);
  }
  base::Error WriteDatagram(std::string_view d) override {
    int copies;
    std::vector<std::string> later;
    {
      std::lock_guard lk(mu_);
      copies = fate_ ? fate_(count_++, d) : 1;
      if (copies < 0) {
        held_.emplace_back(d);
        return {};
      }
      later.swap(held_);
    }
    for (int i = 0; i < copies; i++) {
      if (base::Error err = inner_->WriteDatagram(d)) return err;
    }
    for (auto& h : later) (void)inner_->WriteDatagram(h);
    return {};
  }
  void Close() override { inner_->Close(); }
  uint64_t written() const {
    std::lock_guard lk(mu_);
    return count_;
  }

 private:
  std::unique_ptr<DatagramTransport> inner_;
  Fate fate_;
  mutable std::mutex mu_;
  uint64_t count_ = 0;
  std::vector<std::string> held_;
};

// Random loss, duplication and reordering at given rates, reproducible from the seed.
inline Fate RandomFate(double loss, double duplicate, double reorder, unsigned seed) {
  auto rng = std::make_shared<std::mt19937>(seed);
  return [=](uint64_t, std::string_view) {
    double x = std::uniform_real_distribution<double>(0, 1)(*rng);
    if (x < loss) return 0;
    if (x < loss + duplicate) return 2;
    if (x < loss + duplicate + reorder) return -1;
    return 1;
  };
}

struct TransportPair {
  std::unique_ptr<DatagramTransport> a, b;
};

// a and b on 127.0.0.1, each connected to the other; fate_a applies to what a sends, fate_b to b.
inline TransportPair LoopbackPair(Fate fate_a = nullptr, Fate fate_b = nullptr) {
  auto sa = base::UdpSocket::Bind("127.0.0.1", 0);
  auto sb = base::UdpSocket::Bind("127.0.0.1", 0);
  EXPECT_TRUE(sa.ok() && sb.ok());
  base::UdpAddr addr_a{0x7F000001, (*sa)->LocalPort()}, addr_b{0x7F000001, (*sb)->LocalPort()};
  auto ta = UdpDatagramTransport::Connect(std::move(*sa), addr_b);
  auto tb = UdpDatagramTransport::Connect(std::move(*sb), addr_a);
  EXPECT_TRUE(ta.ok() && tb.ok());
  TransportPair p;
  p.a = std::make_unique<LossyTransport>(std::move(*ta), std::move(fate_a));
  p.b = std::make_unique<LossyTransport>(std::move(*tb), std::move(fate_b));
  return p;
}

}  // namespace tw::control::testing
