// The native host session's own steps: its ICE settings under each address policy, the public address
// carried by the host candidates, and a port held by another program failing the session before any
// account call.
#include <gtest/gtest.h>

#include "base/net.h"
#include "control/host_session.h"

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
  uint16_t port = 0;
  {
    auto probe = base::UdpSocket::Bind("127.0.0.1", 0);
    ASSERT_TRUE(probe.ok());
    port = (*probe)->LocalPort();
  }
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

}  // namespace
}  // namespace tw::control
