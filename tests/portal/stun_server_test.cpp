// The portal's STUN responder: what it answers (and what it leaves unanswered) as bytes, over a real UDP
// exchange on loopback, and which address the connectivity policy names for which options.
#include "portal/stun_server.h"

#include <gtest/gtest.h>

#include <sstream>

namespace tw::portal {
namespace {

using namespace std::chrono_literals;

// Takes ints so that values above 0x7f can be listed in braces as plain hex; narrowing them to
// char there would not compile where char is signed. The cast keeps the low 8 bits.
std::string bytes(std::initializer_list<int> b) {
  std::string out;
  for (int c : b) out += static_cast<char>(c);
  return out;
}

// A Binding request with the transaction id and the attribute bytes given.
std::string request(const std::string& txid, const std::string& attributes = "", int type = 0x0001) {
  // The length field counts the attribute bytes only, not the 20-byte header: 16 bytes of
  // attributes give 0x00 0x10. The last four bytes are STUN's magic cookie, 0x2112a442.
  std::string out = bytes({type >> 8, type & 0xff, static_cast<int>(attributes.size() >> 8),
                           static_cast<int>(attributes.size() & 0xff), 0x21, 0x12, 0xa4, 0x42});
  // Nothing is padded or checked here, so malformed attributes go out exactly as the caller wrote
  // them.
  return out + txid + attributes;
}

// Twelve bytes, which with the 8 built by request() make up the 20-byte header.
const std::string kTxid = bytes({0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae});

TEST(StunServer, AnswersABindingRequestWithTheMappedAddress) {
  // The transaction id, address and XOR-MAPPED-ADDRESS of the IPv4 sample response of RFC 5769.
  base::UdpAddr from = *base::UdpAddr::Parse("192.0.2.1:32853");
  // SOFTWARE and FINGERPRINT, as clients send them, are read past.
  std::string withAttributes = request(kTxid, bytes({0x80, 0x22, 0x00, 0x03, 'a', 'b', 'c', 0x00, 0x80, 0x28, 0x00,
                                                     0x04, 0xe5, 0x7a, 0x3b, 0xcf}));
  for (const std::string& req : {request(kTxid), withAttributes}) {
    std::string a = StunBindingAnswer(req, from);
    EXPECT_EQ(a, bytes({0x01, 0x01, 0x00, 0x0c, 0x21, 0x12, 0xa4, 0x42}) + kTxid +
                     bytes({0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43}));
  }
}

TEST(StunServer, LeavesEverythingElseUnanswered) {
  const base::UdpAddr from = *base::UdpAddr::Parse("192.0.2.1:32853");
  std::string wrongCookie = request(kTxid);
  // Offset 4 is the first byte of the cookie; the rest of the request stays valid.
  wrongCookie[4] = 0x22;
  std::string longLength = request(kTxid);
  // Offset 3 is the low byte of the length: 4 attribute bytes are announced and none follow.
  longLength[3] = 4;
  // The cut header is one byte short of 20. The "abc" row announces the 3 bytes it has, so it
  // breaks only the multiple-of-4 rule. The last row keeps that rule and matches its length field;
  // its total of 1520 bytes is what is too long.
  const struct {
    const char* what;
    std::string datagram;
  } cases[] = {
      {"empty", ""},
      {"a header cut short", request(kTxid).substr(0, 19)},
      {"RFC 3489 request without the magic cookie", wrongCookie},
      {"a success response", request(kTxid, "", 0x0101)},
      {"an indication", request(kTxid, "", 0x0011)},
      {"another method", request(kTxid, "", 0x0003)},
      {"top bits set (not STUN)", request(kTxid, "", 0x4001)},
      {"length beyond the datagram", longLength},
      {"length not a multiple of 4", request(kTxid, "abc")},
      {"an attribute running past the end", request(kTxid, bytes({0x80, 0x22, 0x00, 0x08, 'a', 'b', 'c', 'd'}))},
      {"an attribute's padding running past the end", request(kTxid, bytes({0x80, 0x22, 0x00, 0x05, 'a', 'b', 'c', 'd'}))},
      {"longer than any datagram answered", request(kTxid, std::string(1500, '\0'))},
  };
  // An empty result stands for no answer at all.
  for (const auto& c : cases) EXPECT_EQ(StunBindingAnswer(c.datagram, from), "") << c.what;
}

// Bad datagrams must not end the responder's loop or draw a reply. The second Stop at the end
// checks that stopping twice is harmless.
TEST(StunServer, RealExchangeSurvivesGarbage) {
  // Port 0 lets the system pick a free port, which Port() gives back below.
  auto server = StunServer::Start("127.0.0.1", 0);
  ASSERT_TRUE(server.ok()) << server.error().message();
  auto client = base::UdpSocket::Bind("127.0.0.1", 0);
  ASSERT_TRUE(client.ok());
  base::UdpAddr to{0x7f000001, (*server)->Port()};
  // Garbage first, a datagram larger than the responder reads, then one request: the only answer is its.
  ASSERT_FALSE((*client)->SendTo("not stun at all", to));
  ASSERT_FALSE((*client)->SendTo(request(kTxid, std::string(2000, '\0')), to));
  std::string other = kTxid;
  // The changed id tells answers apart: a reply to the oversized datagram would carry kTxid
  // instead.
  other[0] = 0x01;
  ASSERT_FALSE((*client)->SendTo(request(other), to));
  (*client)->SetReadDeadline(base::Clock::now() + 10s);
  char buf[1500];
  base::UdpAddr from;
  auto n = (*client)->RecvFrom(buf, sizeof buf, &from);
  ASSERT_TRUE(n.ok()) << n.error().message();
  std::string a(buf, *n);
  // 20 bytes of header and one 12-byte attribute.
  ASSERT_EQ(a.size(), 32u);
  EXPECT_EQ(a.substr(8, 12), other);
  EXPECT_EQ(from, to);
  // The attribute starts at offset 20, so its port is at 26 and its address at 28. The casts to
  // uint8_t keep bytes above 0x7f from being sign-extended before the shift.
  uint16_t port = static_cast<uint16_t>((static_cast<uint8_t>(a[26]) << 8 | static_cast<uint8_t>(a[27])) ^ 0x2112);
  EXPECT_EQ(port, (*client)->LocalPort());
  EXPECT_EQ(a.substr(28, 4), bytes({0x7f ^ 0x21, 0x00 ^ 0x12, 0x00 ^ 0xa4, 0x01 ^ 0x42}));
  (*server)->Stop();
  (*server)->Stop();
}

TEST(StunServer, PolicyNamesOnlyAnAddressHostsAccept) {
  const struct {
    const char* what;
    std::string listen;
    int listenPort;
    std::string stunListen, stun;
    bool development;
    bool serve;
    // "own" can only be known once a socket is bound, so it is checked through StartStun and not
    // in the plan.
    std::string policy;  // "": none; "own": the responder's address
  } cases[] = {
      {"a public listen address", "203.0.113.5", 8443, "", "", false, true, "own"},
      {"a private one is served, not named", "10.231.0.1", 8443, "", "", false, true, ""},
      {"loopback with TLS: hosts would refuse it", "127.0.0.1", 0, "", "", false, true, ""},
      {"loopback in development", "127.0.0.1", 0, "", "", true, true, "own"},
      {"--stun names another", "10.231.0.1", 8443, "", "198.51.100.2:3478", false, true, "198.51.100.2:3478"},
      {"--stun none", "203.0.113.5", 8443, "", "none", false, false, ""},
      {"--stun-listen none", "203.0.113.5", 8443, "none", "", false, false, ""},
      {"IPv6 listen: no default responder", "::1", 8443, "", "", true, false, ""},
  };
  for (const auto& c : cases) {
    auto plan = PlanStun(c.listen, c.listenPort, c.stunListen, c.stun, c.development);
    ASSERT_TRUE(plan.ok()) << c.what << ": " << plan.error().message();
    EXPECT_EQ(plan->serve, c.serve) << c.what;
    if (plan->serve) {
      // Listen port 0 carries over, so that the responder gets a free port too; otherwise it is
      // 3478, the standard STUN port.
      EXPECT_EQ(plan->port, c.listenPort == 0 ? 0 : 3478) << c.what;
    }
    if (c.policy == "own" || c.policy.empty()) {
      EXPECT_FALSE(plan->named) << c.what;
    } else {
      ASSERT_TRUE(plan->named) << c.what;
      EXPECT_EQ(plan->named->host + ":" + std::to_string(plan->named->port), c.policy) << c.what;
    }
    if (plan->serve && c.listen == "127.0.0.1") {
      // Only addresses of this machine can be bound: what a started responder puts in the policy.
      std::optional<rendezvous::STUNEndpoint> policy;
      std::ostringstream out;
      auto s = StartStun(*plan, c.development, &policy, out);
      ASSERT_TRUE(s.ok()) << c.what;
      // Both loopback rows run a responder, but only the development one may hand its address to
      // hosts.
      EXPECT_EQ(policy.has_value(), c.policy == "own") << c.what << ": " << out.str();
      if (policy) {
        // The plan's port is 0 here, so the policy has to carry the port really bound.
        EXPECT_EQ(policy->port, (*s)->Port());
      }
      EXPECT_NE(out.str().find("STUN responder on 127.0.0.1:"), std::string::npos) << out.str();
    }
  }
  // Refused outright rather than served without a name: malformed or IPv6 listen addresses, and
  // named servers that are private, a host name, or loopback outside development. The first pair
  // is spelled out so that the list's element type can be deduced.
  for (auto [listen, stun] : {std::pair{"1.2.3.4:0:1", ""}, {"[::1]:3478", ""}, {"", "192.168.1.10:3478"},
                              {"", "stun.example.org:3478"}, {"", "127.0.0.1:3478"}}) {
    EXPECT_FALSE(PlanStun("203.0.113.5", 8443, listen, stun, false).ok()) << listen << " " << stun;
  }
}

TEST(StunServer, ANamedAddressThatCannotBeBoundStopsThePortal) {
  // Held open until the test ends, so the port stays occupied for both starts below.
  auto taken = base::UdpSocket::Bind("127.0.0.1", 0);
  ASSERT_TRUE(taken.ok());
  std::string at = "127.0.0.1:" + std::to_string((*taken)->LocalPort());
  std::optional<rendezvous::STUNEndpoint> policy;
  std::ostringstream out;
  auto named = PlanStun("127.0.0.1", 0, at, "", true);
  ASSERT_TRUE(named.ok());
  EXPECT_FALSE(StartStun(*named, true, &policy, out).ok());
  // The default address taken (another STUN server on the machine) leaves the portal without one.
  StunPlan fallback = *named;
  // The same plan and the same occupied port: this flag alone turns the failed bind from an error
  // into a portal without a responder.
  fallback.required = false;
  auto none = StartStun(fallback, true, &policy, out);
  ASSERT_TRUE(none.ok());
  // Success with a null pointer, so callers must test the pointer as well as ok().
  EXPECT_FALSE(*none);
  EXPECT_FALSE(policy);
  EXPECT_NE(out.str().find("No STUN responder: cannot listen on " + at), std::string::npos) << out.str();
}

}  // namespace
}  // namespace tw::portal
