// The native host session's own steps: its ICE settings under each address policy, the public address
// carried by the host candidates, and a port held by another program failing the session before any
// account call.
#include <gtest/gtest.h>

#include "base/net.h"
#include "control/host_session.h"
#include "support/agent_process.h"

namespace tw::control {
namespace {

using namespace std::chrono_literals;

TEST(HostICEConfig, FollowsTheAddressPolicy) {
  const rendezvous::STUNEndpoint stun{"203.0.113.7", 3478};
  struct Case {
    std::optional<rendezvous::STUNEndpoint> stun;
    std::string public_ip;
    bool wantStun;
  } cases[] = {
      {std::nullopt, "", false},
      {stun, "", true},
      {stun, "198.51.100.4", false},  // a fixed mapping: no STUN query even when the account names a server
      {std::nullopt, "198.51.100.4", false},
  };
  for (const auto& c : cases) {
    HostOptions o;
    o.stun = c.stun;
    o.public_ip = c.public_ip;
    IceSettings s = hostICEConfig(o, 40000);
    EXPECT_FALSE(s.controlling);
    EXPECT_EQ(s.port, 40000);
    EXPECT_EQ(s.stun.has_value(), c.wantStun) << c.public_ip;
    EXPECT_EQ(s.public_ip, c.public_ip);
  }
}

TEST(HostICEConfig, HostCandidatesCarryTheFixedPublicAddressOnTheFixedPort) {
  const uint16_t port = test::FreeUdpPort();
  HostOptions o;
  o.public_ip = "198.51.100.4";
  o.stun = rendezvous::STUNEndpoint{"127.0.0.1", 9};  // would be contacted without the mapping
  IceSettings s = hostICEConfig(o, port);
  s.local_addresses = {"127.0.0.1"};
  auto agent = IceAgent::New(s);
  ASSERT_TRUE(agent.ok());
  ASSERT_FALSE((*agent)->Gather(base::WithTimeout(base::Context::Background(), 10s), 10s, kErrHostGatherTimeout));
  auto candidates = (*agent)->LocalCandidates();
  ASSERT_EQ(candidates.size(), 1u);  // no server-reflexive candidate: no STUN query was made
  EXPECT_NE(candidates[0].find(" 198.51.100.4 " + std::to_string(port) + " typ host"), std::string::npos)
      << candidates[0];
}

TEST(ServeHostSession, APortHeldByAnotherProgramFailsTheSessionAtOnce) {
  auto held = base::UdpSocket::Bind("0.0.0.0", 0);
  ASSERT_TRUE(held.ok());
  auto client = account::Client::New("https://127.0.0.1:9", false);
  ASSERT_TRUE(client.ok());
  HostOptions o;
  o.ice_port = (*held)->LocalPort();
  rendezvous::AccountSession session;
  session.id = std::string(43, 's');
  session.expires = client->UnixNow() + 60;
  const auto start = base::Clock::now();
  base::Error err = serveHostSession(base::Context::Background(), *client, account::Identity{}, session, o);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("bind: Address already in use"), std::string::npos) << err.message();
  EXPECT_LT(base::Clock::now() - start, 2s);
}

TEST(ServeHostSession, APortTakenBeforeLibniceBindsItIsRetried) {
  // Someone binds the port between the reservation letting go and libnice binding it, and keeps it. A
  // port the system chose is replaced by a fresh one and the session goes on (here to the account
  // service, which is not there); a fixed port fails with the system's bind error, as a held one does.
  auto client = account::Client::New("https://127.0.0.1:9", false);
  ASSERT_TRUE(client.ok());
  rendezvous::AccountSession session;
  session.id = std::string(43, 's');
  session.expires = client->UnixNow() + 60;
  for (bool fixed : {false, true}) {
    SCOPED_TRACE(fixed ? "fixed port" : "system's choice");
    HostOptions o;
    if (fixed) o.ice_port = test::FreeUdpPort();
    std::vector<std::unique_ptr<base::UdpSocket>> intruders;
    std::vector<uint16_t> released;
    int lost = 0;
    HostSessionOptions tuning;
    tuning.local_addresses = {"127.0.0.1"};
    tuning.connect_limit = 5s;
    tuning.port_seams.released = [&](uint16_t p) {
      released.push_back(p);
      if (released.size() > 1) return;
      auto i = base::UdpSocket::Bind("0.0.0.0", p);
      EXPECT_TRUE(i.ok()) << i.error().message();
      if (i.ok()) intruders.push_back(std::move(*i));
    };
    tuning.port_seams.lost = [&](uint16_t) { ++lost; };
    base::Error err = serveHostSession(base::Context::Background(), *client, account::Identity{}, session, o, tuning);
    ASSERT_TRUE(err);
    EXPECT_EQ(lost, 1);
    if (fixed) {
      EXPECT_EQ(released, std::vector<uint16_t>{static_cast<uint16_t>(o.ice_port)});
      EXPECT_NE(err.message().find("bind: Address already in use"), std::string::npos) << err.message();
    } else {
      ASSERT_EQ(released.size(), 2u);
      EXPECT_NE(released[0], released[1]);
      EXPECT_FALSE(base::Is(err, kErrIceGatherStart)) << err.message();
      EXPECT_EQ(err.message().find("bind"), std::string::npos) << err.message();
    }
  }
}

}  // namespace
}  // namespace tw::control
