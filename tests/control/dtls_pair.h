// A pinned DTLS connection pair between two fresh transport identities over loopback UDP, with the loss
// rules of datagram_pair.h on each side, and a recording fake of the broker operations a channel needs.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "control/control_channel.h"
#include "control/datagram_pair.h"
#include "control/dtls_conn.h"
#include "control/transport_identity.h"

namespace tw::control::testing {

struct DtlsPair {
  std::unique_ptr<DtlsConn> client, server;
};

// Each end's configuration is built from its own identity and from the peer derived from the other
// identity, so swapping the arguments would pin the wrong one. The fates apply from the first
// handshake datagram on: n = 0 belongs to the handshake, not to the first application write. Both
// connections come back with the handshake done.
inline DtlsPair ConnectedDtlsPair(Fate fate_client = nullptr, Fate fate_server = nullptr) {
  auto ci = NewTransportIdentity();
  auto si = NewTransportIdentity();
  EXPECT_TRUE(ci.ok() && si.ok());
  auto cp = transportPeer(*ci->bind(""));
  auto sp = transportPeer(*si->bind(""));
  EXPECT_TRUE(cp.ok() && sp.ok());
  auto ccfg = pinnedDTLSConfig(*ci, *sp);
  auto scfg = pinnedDTLSConfig(*si, *cp);
  auto pair = LoopbackPair(std::move(fate_client), std::move(fate_server));
  auto c = DtlsConn::New(DtlsRole::kClient, *ccfg, std::move(pair.a));
  auto s = DtlsConn::New(DtlsRole::kServer, *scfg, std::move(pair.b));
  EXPECT_TRUE(c.ok() && s.ok());
  // One 20 s deadline covers both handshakes, so a fate that loses too much ends in an error
  // instead of a hung test.
  auto ctx = base::WithTimeout(base::Context::Background(), std::chrono::seconds(20));
  base::Error server_err;
  // The handshakes wait for each other's messages, so they must run at the same time; one after
  // the other on this thread, the first would stall until the deadline. server_err is written on
  // the second thread and read after the join.
  std::thread t([&] { server_err = (*s)->Handshake(*ctx); });
  base::Error client_err = (*c)->Handshake(*ctx);
  t.join();
  EXPECT_FALSE(client_err) << client_err.message();
  EXPECT_FALSE(server_err) << server_err.message();
  return {std::move(*c), std::move(*s)};
}

struct PublishedSignal {
  rendezvous::AccountSession session;
  uint64_t sequence = 0;
  std::string kind, description;
};

// One instance can serve both ends of a ChannelPair, whose calls may come from different threads,
// so mu_ guards the lists and the getters return copies.
class FakeBroker : public LeaseBroker {
 public:
  using RenewFn =
      std::function<base::Result<rendezvous::AccountSession>(const base::Ctx&, const rendezvous::AccountSession&)>;
  explicit FakeBroker(RenewFn renew = nullptr) : renew_(std::move(renew)) {}

  base::Result<rendezvous::AccountSession> RenewConnection(const base::Ctx& ctx, const account::Identity&,
                                                           const rendezvous::AccountSession& s) override {
    {
      std::lock_guard lk(mu_);
      renewed_.push_back(s);
    }
    // Runs with mu_ released, so the callback may block or call renewed(), which already holds
    // this attempt. Without a callback the renewal fails but is still recorded.
    if (renew_) return renew_(ctx, s);
    return base::Error("portal unavailable");
  }
  base::Error PublishConnection(const base::Ctx&, const account::Identity&, const rendezvous::AccountSession& s,
                                uint64_t sequence, std::string_view kind, std::string_view description) override {
    std::lock_guard lk(mu_);
    // The views belong to the caller, so their text is copied before it is kept.
    published_.push_back({s, sequence, std::string(kind), std::string(description)});
    return {};
  }
  std::vector<rendezvous::AccountSession> renewed() const {
    std::lock_guard lk(mu_);
    return renewed_;
  }
  std::vector<PublishedSignal> published() const {
    std::lock_guard lk(mu_);
    return published_;
  }

 private:
  RenewFn renew_;
  mutable std::mutex mu_;
  std::vector<rendezvous::AccountSession> renewed_;
  std::vector<PublishedSignal> published_;
};

inline int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

inline rendezvous::AccountSession TestSession(int64_t expires) {
  rendezvous::AccountSession s;
  s.id = std::string(43, 's');
  s.host.id = std::string(43, 'h');
  s.viewer.id = std::string(43, 'v');
  s.state = "approved";
  s.expires = expires;
  return s;
}

// Control channels over one DTLS pair: the host's end and the viewer's, each with its own lease monitor.
struct ChannelPair {
  std::shared_ptr<FakeBroker> broker;
  std::shared_ptr<ControlChannel> host, viewer;
};

// Both channels share the broker, so its lists mix the calls of the two ends. A viewer_expires of
// 0 means the same expiry as the host's; another value lets one lease run out before the other.
inline ChannelPair ConnectedChannels(std::shared_ptr<FakeBroker> broker, int64_t expires, Fate fate_host = nullptr,
                                     Fate fate_viewer = nullptr, ControlChannelOptions options = {},
                                     int64_t viewer_expires = 0) {
  // The host takes the server end and the viewer the client end, hence the swapped order of the
  // fates.
  DtlsPair p = ConnectedDtlsPair(std::move(fate_viewer), std::move(fate_host));
  ChannelPair c;
  c.broker = broker;
  c.host = ControlChannel::newControlChannel(broker, {}, TestSession(expires), std::move(p.server), nullptr, nullptr,
                                             options);
  c.viewer = ControlChannel::newControlChannel(broker, {}, TestSession(viewer_expires ? viewer_expires : expires),
                                               std::move(p.client), nullptr, nullptr, options);
  return c;
}

}  // namespace tw::control::testing
