/*
 * Tests the ICE route, first the text of the two descriptions and then real libnice routes over
 * loopback. A route goes through a fixed order: newICERoute takes over the port of a bound session
 * socket and gathers candidates, Connect reads the peer's description from the control queue and
 * waits for the checks, Authenticate waits for the session's HELLO, and Write then carries
 * datagrams until Close frees the port. The tests also interrupt these waits by cancelling the
 * context or closing the route from another thread, and expect a prompt return with an error kind
 * that names the phase.
 */
#include <gtest/gtest.h>
#include <nice/agent.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <atomic>
#include <mutex>
#include <sstream>
#include <thread>

#include "agent/ice_description.h"
#include "agent/ice_route.h"
#include "base/net.h"
#include "rendezvous/connectivity.h"
#include "support/ice_peer.h"

namespace tw::agent {
namespace {

using namespace std::chrono_literals;
using base::Clock;

// ---------------------------------------------------------------------------------------------------------
// The agent's description.

TEST(IceMapping, AcceptsOnlyUsableIPv4AndPort) {
  struct Case {
    const char* ip;
    int64_t port;
    bool ok;
  };
  const Case cases[] = {
      {"203.0.113.7", 40000, true},  {"198.51.100.1", 1, true},     {"203.0.113.7", 65535, true},
      {"::1", 40000, false},         {"0.0.0.0", 40000, false},     {"224.0.0.1", 40000, false},
      {"239.255.255.255", 5, false}, {"203.0.113.7", 0, false},     {"203.0.113.7", 65536, false},
      {"203.0.113.7", -1, false},    {"010.1.2.3", 40000, false},   {" 203.0.113.7", 40000, false},
      {"::ffff:1.2.3.4", 4, false},  {"example.com", 40000, false},
  };
  for (const auto& c : cases) {
    auto m = checkAdvertisedMapping(c.ip, c.port);
    EXPECT_EQ(m.ok(), c.ok) << c.ip << " " << c.port;
    if (!c.ok) {
      EXPECT_TRUE(base::Is(m.error(), kErrIceMapping)) << m.error().message();
    }
  }
}

TEST(IceMapping, RewritesCandidateToAdvertisedServerReflexive) {
  const AdvertisedMapping m{"203.0.113.7", 40000};
  // The local address and port move to raddr and rport, the advertised ones take their place and
  // the type turns from host to srflx. Foundation, component, transport and priority stay as they
  // were. Runs of spaces and tabs become one space, and extra attributes such as "generation 0"
  // are kept ahead of raddr. A line that ends at "typ" has too few fields and fails.
  struct Case {
    const char* in;
    const char* want;  // nullptr: kErrIceLocalCandidate
  };
  const Case cases[] = {
      {"1 1 udp 2130706431 192.168.1.20 5002 typ host",
       "1 1 udp 2130706431 203.0.113.7 40000 typ srflx raddr 192.168.1.20 rport 5002"},
      {"7  1 UDP\t2015363327 127.0.0.1 5002 typ host generation 0",
       "7 1 UDP 2015363327 203.0.113.7 40000 typ srflx generation 0 raddr 127.0.0.1 rport 5002"},
      {"1 1 udp 2130706431 192.168.1.20 5002 typ", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto got = advertiseCandidate(c.in, m);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << c.in;
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_TRUE(base::Is(got.error(), kErrIceLocalCandidate)) << c.in;
    }
  }
}

TEST(IceLocalDescription, LinesInOrderAndBelowTheBound) {
  // Candidates are passed without the "a=candidate:" prefix, which the builder adds. Without a
  // mapping they go in unchanged and in the order given.
  auto d =
      buildLocalDescription("uF4g", "0123456789abcdefghijkl",
                            {"1 1 UDP 9 127.0.0.1 5002 typ host", "2 1 UDP 8 192.0.2.2 5002 typ host"}, std::nullopt);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(*d,
            "a=ice-ufrag:uF4g\r\na=ice-pwd:0123456789abcdefghijkl\r\n"
            "a=candidate:1 1 UDP 9 127.0.0.1 5002 typ host\r\na=candidate:2 1 UDP 8 192.0.2.2 5002 typ host\r\n");

  // One candidate that cannot be rewritten fails the whole description instead of being left out.
  auto bad = buildLocalDescription("uF4g", "0123456789abcdefghijkl", {"1 1 UDP 9 127.0.0.1"},
                                   AdvertisedMapping{"203.0.113.7", 40000});
  EXPECT_TRUE(base::Is(bad.error(), kErrIceLocalCandidate));

  // Fixed part: 16 + 2 + 32 + 2 bytes; one candidate line adds 12 + n + 2. 4095 bytes pass, 4096 fail.
  const size_t fixed = 52, perLine = 14;
  for (size_t total : {size_t{4095}, size_t{4096}}) {
    // For 4095 bytes this makes 4095 - 52 - 14 = 4029 characters. The text need not be a real
    // candidate, because without a mapping the builder does not parse it.
    std::string cand(total - fixed - perLine, 'x');
    auto r = buildLocalDescription("uF4g", "0123456789abcdefghijkl", {cand}, std::nullopt);
    if (total == 4095) {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(r->size(), 4095u);
    } else {
      EXPECT_TRUE(base::Is(r.error(), kErrIceDescriptionBound));
    }
  }
}

// ---------------------------------------------------------------------------------------------------------
// The viewer's description, parsed with a real (idle) libnice agent.

class IceViewerDescription : public ::testing::Test {
 protected:
  // The parser needs an agent and a stream to hand to libnice. No candidates are gathered and the
  // main context is never run, so no network traffic arises.
  void SetUp() override {
    ctx_ = g_main_context_new();
    agent_ = nice_agent_new(ctx_, NICE_COMPATIBILITY_RFC5245);
    stream_ = nice_agent_add_stream(agent_, 1);
  }
  // The agent goes first, since it was created on this context.
  void TearDown() override {
    g_object_unref(agent_);
    g_main_context_unref(ctx_);
  }
  base::Result<ViewerDescription> parse(std::string_view sdp) { return parseViewerDescription(sdp, agent_, stream_); }

  GMainContext* ctx_ = nullptr;
  NiceAgent* agent_ = nullptr;
  guint stream_ = 0;
};

constexpr const char* kUfrag = "a=ice-ufrag:Vw3r\r\n";
constexpr const char* kPwd = "a=ice-pwd:abcdefghijklmnopqrstuv\r\n";  // 22 characters
constexpr const char* kHost = "a=candidate:1 1 udp 2130706431 127.0.0.1 40001 typ host\r\n";

TEST_F(IceViewerDescription, AcceptsCRLFAndIgnoresOtherLines) {
  // The first credential line is indented by two spaces and the last line has no line end, and
  // both must be tolerated. The candidates must keep the order of the text: the srflx one is index
  // 0, the host one index 1.
  const std::string sdp = std::string("v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\n") + "  " + kUfrag + kPwd +
                          "a=candidate:2 1 UDP 1694498815 198.51.100.4 6000 typ srflx raddr 10.0.0.2 rport 6000\r\n" +
                          "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n" + kHost + "a=end-of-candidates";
  auto d = parse(sdp);
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ(d->ufrag, "Vw3r");
  EXPECT_EQ(d->pwd, "abcdefghijklmnopqrstuv");
  ASSERT_EQ(d->candidates.size(), 2u);
  EXPECT_EQ(d->candidates[0]->type, NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE);
  EXPECT_EQ(nice_address_get_port(&d->candidates[1]->addr), 40001);

  // Bare line feeds work as line ends too.
  auto lf = parse("a=ice-ufrag:Vw3r\na=ice-pwd:abcdefghijklmnopqrstuv\na=candidate:1 1 udp 1 127.0.0.1 9 typ host");
  EXPECT_TRUE(lf.ok()) << lf.error().message();
}

TEST_F(IceViewerDescription, RefusesWithExactTexts) {
  const std::string base = std::string(kUfrag) + kPwd;
  std::string at4095 = base + kHost;
  // Pads the text to exactly 4095 bytes with a line the parser ignores. The 4 is the length of
  // "a=x:".
  at4095 += "a=x:" + std::string(4095 - at4095.size() - 4, 'y');
  ASSERT_EQ(at4095.size(), 4095u);
  EXPECT_TRUE(parse(at4095).ok());

  struct Case {
    const char* name;
    std::string sdp;
    const base::Kind* want;
  };
  // Lines are judged in order, so with two faults in one text the earlier one decides: compare the
  // two cases that pair a duplicate with a bad candidate. What is missing can only be known at the
  // end of the text. Credentials of a wrong length count as missing, and so does a candidate whose
  // prefix is written "A=", as that line is simply ignored.
  const Case cases[] = {
      {"empty", "", &kErrIceDescriptionSize},
      {"4096 bytes", at4095 + "z", &kErrIceDescriptionSize},
      {"NUL byte", base + std::string("\0", 1) + kHost, &kErrIceDescriptionSize},
      {"second ufrag", base + kHost + "a=ice-ufrag:Vw3r", &kErrIceDuplicateCredentials},
      {"second pwd", base + "a=ice-pwd:abcdefghijklmnopqrstuv\r\n" + kHost, &kErrIceDuplicateCredentials},
      {"duplicate before bad candidate", base + kUfrag + "a=candidate:x", &kErrIceDuplicateCredentials},
      {"bad candidate before duplicate", base + "a=candidate:x\r\n" + kUfrag, &kErrIceCandidate},
      {"candidate without type", base + "a=candidate:1 1 udp 1 127.0.0.1 9 typ", &kErrIceCandidate},
      {"host name", base + "a=candidate:1 1 udp 1 viewer.local 9 typ host", &kErrIceCandidate},
      {"port over 65535", base + "a=candidate:1 1 udp 1 127.0.0.1 70000 typ host", &kErrIceCandidate},
      {"priority not a number", base + "a=candidate:1 1 udp high 127.0.0.1 9 typ host", &kErrIceCandidate},
      // libnice splits on spaces only and would read the port as 5 and the type as host.
      {"tabs inside the port", base + "a=candidate:9 1 udp 6 1 5\ttyp\trelay typ host", &kErrIceCandidate},
      {"port with a tail", base + "a=candidate:1 1 udp 1 127.0.0.1 9x typ host", &kErrIceCandidate},
      {"unknown type", base + "a=candidate:1 1 udp 1 127.0.0.1 9 typ tunnel", &kErrIceCandidate},
      {"relay", base + kHost + "a=candidate:3 1 udp 16777215 198.51.100.9 3478 typ relay raddr 1.2.3.4 rport 5",
       &kErrIceRelay},
      {"21-character pwd", std::string(kUfrag) + "a=ice-pwd:abcdefghijklmnopqrstu\r\n" + kHost, &kErrIceMissing},
      {"3-character ufrag", std::string("a=ice-ufrag:Vw3\r\n") + kPwd + kHost, &kErrIceMissing},
      {"257-character ufrag", "a=ice-ufrag:" + std::string(257, 'u') + "\r\n" + kPwd + kHost, &kErrIceMissing},
      {"no pwd", std::string(kUfrag) + kHost, &kErrIceMissing},
      {"no candidate", base, &kErrIceMissing},
      {"candidate prefix case", base + "A=candidate:1 1 udp 1 127.0.0.1 9 typ host", &kErrIceMissing},
  };
  for (const auto& c : cases) {
    auto d = parse(c.sdp);
    ASSERT_FALSE(d.ok()) << c.name;
    EXPECT_TRUE(base::Is(d.error(), *c.want)) << c.name << ": " << d.error().message();
  }

  // The longest credentials pass.
  auto longest = parse("a=ice-ufrag:" + std::string(256, 'u') + "\na=ice-pwd:" + std::string(256, 'p') + "\n" + kHost);
  // Both credentials have 256 characters here. At the short end, 4 characters pass for the ufrag
  // and 22 for the pwd, while 3 and 21 are refused above.
  EXPECT_TRUE(longest.ok());
}

// ---------------------------------------------------------------------------------------------------------
// The real route over loopback.

class LineCollector : public base::Writer {
 public:
  // The lock allows state lines to arrive from another thread while the test reads the text.
  base::Error Write(std::string_view data) override {
    std::lock_guard lk(mu_);
    text_.append(data);
    return {};
  }
  // Returns a copy, because a reference would be read after the lock is gone.
  std::string text() {
    std::lock_guard lk(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// Each thread of the process is one directory under /proc/self/task; the names "." and ".." are
// skipped. The result is 0 if the directory cannot be opened.
int threadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// A joined thread can stay listed for a moment while the kernel finishes its exit; wait (bounded) for that.
int threadCountSettled(int want) {
  int n = threadCount();
  // Waits at most 100 times 5 ms, about half a second. The last count is returned even if it never
  // matched, so the caller's check can show it.
  for (int i = 0; i < 100 && n != want; ++i) {
    std::this_thread::sleep_for(5ms);
    n = threadCount();
  }
  return n;
}

// Returns the text of each candidate line without its prefix, which is 12 characters long. If the
// last line has no CRLF, its rest is taken whole: end is then npos, and a search from there ends
// the loop.
std::vector<std::string> candidateLines(const std::string& sdp) {
  std::vector<std::string> out;
  size_t pos = 0;
  while ((pos = sdp.find("a=candidate:", pos)) != std::string::npos) {
    size_t end = sdp.find("\r\n", pos);
    out.push_back(sdp.substr(pos + 12, end - pos - 12));
    pos = end;
  }
  return out;
}

// The probe socket is a temporary that goes away with the expression, so asking does not itself
// keep the port busy. It looks at loopback only.
bool portFree(uint16_t port) { return base::UdpSocket::Bind("127.0.0.1", port).ok(); }

struct Route {
  std::unique_ptr<IceRoute> route;
  uint16_t port = 0;
};

// Port 0 lets the system choose a free port, and the number is noted before the socket is given
// away. newICERoute gets the socket by reference.
base::Result<Route> openRoute(const base::Ctx& ctx, const Config& cfg = {}) {
  auto sock = base::UdpSocket::Bind("0.0.0.0", 0);
  if (!sock.ok()) return sock.error();
  std::unique_ptr<base::UdpSocket> s = std::move(*sock);
  Route r;
  r.port = s->LocalPort();
  auto route = newICERoute(ctx, s, cfg);
  if (!route.ok()) return route.error();
  // On success the socket must be gone, because libnice binds the same port itself and the two
  // would collide.
  if (s) return base::Error("session socket still held");
  r.route = std::move(*route);
  return r;
}

Control ice(std::string sdp) {
  Control c;
  c.type = ControlType::kIce;
  c.sdp = std::move(sdp);
  return c;
}
Control ofType(ControlType type) {
  Control c;
  c.type = type;
  return c;
}

class IceRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto a = aead(std::string(32, 'h'));
    ASSERT_TRUE(a.ok());
    hello_.emplace(std::move(*a));
  }

  // Route and peer connected, both sides waiting on each other from two threads.
  void connect(Route& r, test::IcePeer& peer) {
    ControlQueue controls(kControlQueueCapacity);
    // A ping may come ahead of the description, and Connect must pass over it.
    controls.TrySend(ofType(ControlType::kPing));
    controls.TrySend(ice(peer.Description()));
    base::Error peerErr;
    // Connect and the peer each block until the checks succeed, so neither side could finish if
    // they ran one after the other on a single thread.
    std::thread t([&] { peerErr = peer.Connect(r.route->sdp(), 10s); });
    base::Error err = r.route->Connect(ctx_, controls);
    // The join comes before the assertions. A failed ASSERT returns from the function, and
    // destroying a thread that is still joinable would end the process. It also makes peerErr
    // ready to read.
    t.join();
    ASSERT_FALSE(err) << err.message();
    ASSERT_FALSE(peerErr) << peerErr.message();
  }

  // Everything Authenticate must ignore: too long, another key, another session, the video kind, another
  // sequence, another payload.
  void sendInvalidHellos(test::IcePeer& peer) {
    auto other = aead(std::string(32, 'v'));
    ASSERT_TRUE(other.ok());
    // 1168 bytes of payload and 33 of overhead make 1201, one more than the route's limit of 1200.
    std::string tooLong = seal(*hello_, sid_, 0, kKindHello, std::string(1201 - 33, 'x'));
    ASSERT_EQ(tooLong.size(), 1201u);
    for (const std::string& d :
         {tooLong, helloDatagram(*other, sid_), helloDatagram(*hello_, "0therS1d"),
          seal(*hello_, sid_, 0, kKindVideo, kHelloPayload), seal(*hello_, sid_, 1, kKindHello, kHelloPayload),
          seal(*hello_, sid_, 0, kKindHello, "TWHI?")}) {
      // Sending has to succeed, so that a datagram without effect was turned down by Authenticate
      // and not lost at the sender.
      ASSERT_FALSE(peer.Send(d));
    }
  }

  // Tests that cancel derive a child context from this one, which keeps the parent usable for the
  // rest of the test.
  base::Ctx ctx_ = base::WithCancel(base::Context::Background());
  std::optional<Aead> hello_;
  const std::string sid_ = "S3ss10n!";
};

TEST_F(IceRouteTest, GathersIPv4HostCandidatesOnTheSessionPort) {
  auto r = openRoute(ctx_);
  ASSERT_TRUE(r.ok()) << r.error().message();
  const std::string& sdp = r->route->sdp();
  EXPECT_TRUE(sdp.starts_with("a=ice-ufrag:")) << sdp;
  EXPECT_NE(sdp.find("\r\na=ice-pwd:"), std::string::npos);
  EXPECT_TRUE(sdp.ends_with("\r\n"));
  EXPECT_LT(sdp.size(), kIceDescriptionLimit);
  auto lines = candidateLines(sdp);
  ASSERT_FALSE(lines.empty());
  bool loopback = false;
  for (const auto& l : lines) {
    // The fields are split on white space in the order of a candidate line, so the eighth word is
    // the type.
    std::istringstream f(l);
    std::string foundation, component, transport, priority, addr, port, typ, type;
    f >> foundation >> component >> transport >> priority >> addr >> port >> typ >> type;
    EXPECT_TRUE(base::ParseIPv4(addr).ok()) << l;  // IPv4 only, plain addresses (no mDNS names)
    EXPECT_EQ(port, std::to_string(r->port)) << l;
    EXPECT_EQ(type, "host") << l;
    EXPECT_EQ(transport == "UDP" || transport == "udp", true) << l;
    loopback |= addr == "127.0.0.1";
  }
  EXPECT_TRUE(loopback) << sdp;

  // libnice holds the port until Close, which frees it.
  EXPECT_FALSE(portFree(r->port));
  // The port must be free as soon as Close returns, with no waiting in between.
  r->route->Close();
  EXPECT_TRUE(portFree(r->port));
}

// A local IPv4 address other than loopback, if the machine has one.
std::string otherLocalIPv4() {
  std::string out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i && out.empty(); i = i->ifa_next) {
    // An interface without an address is listed with a null ifa_addr, so that test has to come
    // before the family is read. Interfaces that are down are skipped as well.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP)) continue;
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, buf, sizeof buf);
    // Leaves out the whole 127 range and not just 127.0.0.1. If nothing else is found, the empty
    // result makes the caller skip its test.
    if (!std::string_view(buf).starts_with("127.")) out = buf;
  }
  freeifaddrs(list);
  return out;
}

TEST_F(IceRouteTest, PortTakenOnLoopbackFailsLikeTheSessionBind) {
  const std::string other = otherLocalIPv4();
  if (other.empty()) GTEST_SKIP() << "no local address besides loopback";
  // Someone holds 127.0.0.1:P while the session socket holds P on another local address.
  auto squatter = base::UdpSocket::Bind("127.0.0.1", 0);
  ASSERT_TRUE(squatter.ok());
  // This succeeds although the port number is in use, because the two sockets are bound to
  // different addresses.
  auto sock = base::UdpSocket::Bind(other, (*squatter)->LocalPort());
  ASSERT_TRUE(sock.ok()) << sock.error().message();
  std::unique_ptr<base::UdpSocket> s = std::move(*sock);
  auto route = newICERoute(ctx_, s, Config{});
  ASSERT_FALSE(route.ok());
  EXPECT_TRUE(base::Is(route.error(), kErrIceGather)) << route.error().message();
}

TEST_F(IceRouteTest, APortTakenBetweenTheTwoBindsIsTakenAgain) {
  // Someone binds the port in the moment between the session socket letting go and libnice binding it.
  // Gone by the next try, the route gets the port after all; still there, it fails like the session's bind.
  for (bool intruderLeaves : {true, false}) {
    SCOPED_TRACE(intruderLeaves ? "intruder leaves" : "intruder stays");
    auto sock = base::UdpSocket::Bind("0.0.0.0", 0);
    ASSERT_TRUE(sock.ok());
    std::unique_ptr<base::UdpSocket> s = std::move(*sock);
    const uint16_t port = s->LocalPort();
    std::unique_ptr<base::UdpSocket> intruder;
    int released = 0, lost = 0;
    PortSeams seams;
    // Called after the session socket has let the port go and before libnice binds it, which is
    // just where the intruder steps in.
    seams.released = [&](uint16_t p) {
      EXPECT_EQ(p, port);  // the configured port, never another one
      // The counter is raised after the comparison: the first call sees 0 and goes on to bind, and
      // later calls only count.
      if (released++ > 0) return;
      auto i = base::UdpSocket::Bind("127.0.0.1", p);
      EXPECT_TRUE(i.ok()) << i.error().message();
      if (i.ok()) intruder = std::move(*i);
    };
    // Called when the port turned out to be taken. Dropping the intruder here frees it for the
    // next try.
    seams.lost = [&](uint16_t) {
      ++lost;
      if (intruderLeaves) intruder.reset();
    };
    auto route = newICERoute(ctx_, s, Config{}, seams);
    EXPECT_EQ(lost, 1);
    if (intruderLeaves) {
      ASSERT_TRUE(route.ok()) << route.error().message();
      // Two releases mean two tries: the port was let go, taken back and let go again. With the
      // intruder staying it cannot be taken back, so the count stays at 1.
      EXPECT_EQ(released, 2);
      for (const auto& l : candidateLines((*route)->sdp())) {
        EXPECT_NE(l.find(" " + std::to_string(port) + " typ host"), std::string::npos) << l;
      }
      // The route itself holds the port now.
      EXPECT_FALSE(portFree(port));
      (*route)->Close();
    } else {
      ASSERT_FALSE(route.ok());
      EXPECT_TRUE(base::Is(route.error(), kErrIceGather)) << route.error().message();
      EXPECT_EQ(released, 1);
    }
  }
}

// A minimal STUN server on loopback: answers every Binding request with a fixed mapped address.
class StunResponder {
 public:
  // The thread starts last, once the socket it reads from is in place.
  StunResponder() {
    auto s = base::UdpSocket::Bind("127.0.0.1", 0);
    EXPECT_TRUE(s.ok());
    sock_ = std::move(*s);
    thread_ = std::thread([this] { serve(); });
  }
  // Closing the socket makes the pending receive fail, which ends serve. Joining first would wait
  // forever.
  ~StunResponder() {
    sock_->Close();
    thread_.join();
  }
  int port() const { return sock_->LocalPort(); }
  int requests() const { return requests_.load(); }

 private:
  // Plain bitwise CRC-32, least significant bit first. The term 0 - (c & 1) is all ones if the low
  // bit is set and zero if not, so the polynomial is mixed in only for a set bit.
  static uint32_t crc32(const std::string& s) {
    uint32_t c = 0xFFFFFFFF;
    for (unsigned char b : s) {
      c ^= b;
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320 & (0 - (c & 1)));
    }
    return ~c;
  }
  // STUN fields are in network order, high byte first. put32 gets the same order by writing its
  // upper half first.
  static void put16(std::string& s, uint16_t v) { s += char(v >> 8), s += char(v & 0xFF); }
  static void put32(std::string& s, uint32_t v) { put16(s, v >> 16), put16(s, v & 0xFFFF); }

  void serve() {
    char buf[1500];
    for (;;) {
      base::UdpAddr from;
      auto n = sock_->RecvFrom(buf, sizeof buf, &from);
      if (!n.ok()) return;  // closed
      // A STUN header is 20 bytes and a Binding request has type 0x0001. Anything else is left
      // unanswered and uncounted.
      if (*n < 20 || buf[0] != 0 || buf[1] != 1) continue;
      ++requests_;
      std::string resp;
      // The type of a successful Binding response.
      put16(resp, 0x0101);
      // The length counts what follows the 20-byte header, here 12 and 8 bytes. It must include
      // the FINGERPRINT before that is written, since the checksum covers this field.
      put16(resp, 12 + 8);       // XOR-MAPPED-ADDRESS, FINGERPRINT
      resp.append(buf + 4, 16);  // magic cookie and transaction id
      put16(resp, 0x0020);
      put16(resp, 8);
      put16(resp, 0x0001);
      // The port is XORed with the upper half of the magic cookie and the address with all of it,
      // as XOR-MAPPED-ADDRESS requires. The client reverses this and sees port 6000.
      put16(resp, 6000 ^ 0x2112);
      put32(resp, 0xC6336409 ^ 0x2112A442);  // 198.51.100.9
      // The checksum runs over everything written so far, so this has to be the last attribute.
      const uint32_t fp = crc32(resp) ^ 0x5354554E;
      put16(resp, 0x8028);
      put16(resp, 4);
      put32(resp, fp);
      (void)sock_->SendTo(resp, from);  // a lost answer is a lost datagram: the client asks again
    }
  }

  std::unique_ptr<base::UdpSocket> sock_;
  std::thread thread_;
  // Atomic, as the server thread counts while the test thread reads.
  std::atomic<int> requests_{0};
};

TEST_F(IceRouteTest, StunServerGivesServerReflexiveCandidate) {
  StunResponder stun;
  Config cfg;
  cfg.stun = agent::StunServer{"127.0.0.1", stun.port()};
  auto r = openRoute(ctx_, cfg);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_GT(stun.requests(), 0);
  // Only the start of raddr is checked, because the local address behind it depends on the
  // machine.
  const std::string want = "198.51.100.9 6000 typ srflx raddr ";
  EXPECT_NE(r->route->sdp().find(want), std::string::npos) << r->route->sdp();
}

TEST_F(IceRouteTest, CancellationEndsTheGatheringWait) {
  // A STUN server that never answers keeps libnice gathering for seconds.
  auto silent = base::UdpSocket::Bind("127.0.0.1", 0);
  ASSERT_TRUE(silent.ok());
  Config cfg;
  cfg.stun = agent::StunServer{"127.0.0.1", (*silent)->LocalPort()};
  // A child context, so the cancellation ends this session and leaves ctx_ alone.
  base::Ctx session = base::WithCancel(ctx_);
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    session->Cancel();
  });
  auto t0 = Clock::now();
  auto r = openRoute(session, cfg);
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), base::kErrCanceled)) << r.error().message();
  // Gathering would go on for seconds with the silent server, so a return within one second shows
  // that the cancellation ended the wait.
  EXPECT_LT(Clock::now() - t0, 1s);
}

TEST_F(IceRouteTest, AdvertisedMappingRewritesEveryCandidateAndSkipsStun) {
  StunResponder stun;
  Config cfg;
  cfg.stun = agent::StunServer{"127.0.0.1", stun.port()};
  cfg.iceAdvertiseIP = "203.0.113.7";
  cfg.publicUDPPort = 40000;
  auto r = openRoute(ctx_, cfg);
  ASSERT_TRUE(r.ok()) << r.error().message();
  auto lines = candidateLines(r->route->sdp());
  ASSERT_FALSE(lines.empty());
  for (const auto& l : lines) {
    // All candidates carry the one advertised address, while rport still names the port that is
    // really bound.
    EXPECT_NE(l.find(" 203.0.113.7 40000 typ srflx "), std::string::npos) << l;
    EXPECT_NE(l.find(" rport " + std::to_string(r->port)), std::string::npos) << l;
  }
  // The public address is already given, so the server is not asked although it is configured.
  EXPECT_EQ(stun.requests(), 0);
}

TEST_F(IceRouteTest, BadConfigurationFailsAndReleasesThePort) {
  struct Case {
    const char* name;
    Config cfg;
    const base::Kind* want;
  };
  Config multicast;
  multicast.iceAdvertiseIP = "224.0.0.1";
  multicast.publicUDPPort = 40000;
  // Leaves publicUDPPort at its default, which does not count as a usable port for the mapping.
  Config noPort;
  noPort.iceAdvertiseIP = "203.0.113.7";
  Config privateStun;
  privateStun.stun = agent::StunServer{"192.168.1.10", 3478};
  Config stunPort;
  stunPort.stun = agent::StunServer{"127.0.0.1", 70000};
  const Case cases[] = {
      {"multicast advertised", multicast, &kErrIceMapping},
      {"advertised without port", noPort, &kErrIceMapping},
      {"private STUN", privateStun, &rendezvous::kErrSTUNEndpoint},
      {"STUN port", stunPort, &rendezvous::kErrSTUNEndpoint},
  };
  for (const auto& c : cases) {
    auto sock = base::UdpSocket::Bind("0.0.0.0", 0);
    ASSERT_TRUE(sock.ok());
    std::unique_ptr<base::UdpSocket> s = std::move(*sock);
    const uint16_t port = s->LocalPort();
    auto route = newICERoute(ctx_, s, c.cfg);
    ASSERT_FALSE(route.ok()) << c.name;
    EXPECT_TRUE(base::Is(route.error(), *c.want)) << c.name << ": " << route.error().message();
    // newICERoute can fail before or after it takes the socket over. While s still holds it, the
    // port is rightly in use, so the probe makes sense only once s is empty.
    if (!s) {
      EXPECT_TRUE(portFree(port)) << c.name;
    }
  }
}

TEST_F(IceRouteTest, ConnectsAuthenticatesAndCarriesDatagrams) {
  // Declared ahead of the route, so it is destroyed after it and can still take the lines written
  // while the route closes.
  LineCollector lines;
  Output out(lines);
  auto r = openRoute(ctx_);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // Observing has to start before connect, or the Checking line could be missed.
  r->route->observeState(out);
  auto peer = test::IcePeer::Create();
  ASSERT_TRUE(peer.ok()) << peer.error().message();
  connect(*r, **peer);

  // The invalid datagrams are sent ahead of the valid HELLO, so Authenticate has to skip them and
  // keep waiting instead of failing on the first.
  sendInvalidHellos(**peer);
  ASSERT_FALSE((*peer)->Send(helloDatagram(*hello_, sid_)));
  base::Error err = r->route->Authenticate(ctx_, *hello_, sid_);
  ASSERT_FALSE(err) << err.message();

  for (uint32_t seq = 1; seq <= 3; ++seq) {
    // 1167 bytes of payload and 33 of overhead make 1200, the largest datagram Write takes. Each
    // round uses another letter, so a repeated or swapped datagram would be noticed.
    std::string d = seal(*hello_, sid_, seq, kKindVideo, std::string(1167, char('a' + seq)));
    ASSERT_EQ(d.size(), 1200u);
    auto n = r->route->Write(d);
    ASSERT_TRUE(n.ok()) << n.error().message();
    EXPECT_EQ(*n, 1200u);
    auto got = (*peer)->Receive(2s);
    ASSERT_TRUE(got.has_value()) << seq;
    EXPECT_EQ(*got, d);
  }
  auto tooLong = r->route->Write(std::string(1201, 'x'));
  EXPECT_TRUE(base::Is(tooLong.error(), kErrIceMTU));
  // The refused datagram must not have been sent, not even in part.
  EXPECT_FALSE((*peer)->Receive(100ms).has_value());

  r->route->Close();
  // A second Close must do no harm.
  r->route->Close();
  EXPECT_FALSE(r->route->Write(std::string(100, 'x')).ok());

  const std::string text = lines.text();
  EXPECT_NE(text.find("{\"iceState\":\"Checking\"}\n"), std::string::npos) << text;
  EXPECT_NE(text.find("{\"iceState\":\"Connected\"}\n"), std::string::npos) << text;
  // Both texts are present by now, so their positions give the order of the states.
  EXPECT_LT(text.find("Checking"), text.find("\"Connected\""));
  EXPECT_TRUE(text.ends_with("{\"iceState\":\"Closed\"}\n")) << text;
}

TEST_F(IceRouteTest, ConnectTakesTheDescriptionFirst) {
  auto peer = test::IcePeer::Create();
  ASSERT_TRUE(peer.ok());
  const std::string good = (*peer)->Description();
  struct Case {
    const char* name;
    std::vector<Control> queued;
    bool close;
    const base::Kind* want;
  };
  // Pings are passed over while Connect waits for the description, but another message type in its
  // place is an error. An ice message without text has its own kind, and so has a queue that
  // closes before the description comes. A description that arrives is then parsed, and the
  // parser's kinds come through unchanged.
  const Case cases[] = {
      {"pointer first",
       {ofType(ControlType::kPing), ofType(ControlType::kPointer), ice(good)},
       false,
       &kErrIceExpectedDescription},
      {"close first", {ofType(ControlType::kClose)}, false, &kErrIceExpectedDescription},
      {"ice without sdp", {ice("")}, false, &kErrIceMissingDescription},
      {"input ended", {ofType(ControlType::kPing)}, true, &kErrIceInputEnded},
      {"relay candidate",
       {ice("a=ice-ufrag:Vw3r\na=ice-pwd:abcdefghijklmnopqrstuv\n"
            "a=candidate:1 1 udp 1 198.51.100.9 3478 typ relay raddr 1.2.3.4 rport 5")},
       false,
       &kErrIceRelay},
      {"short pwd", {ice("a=ice-ufrag:Vw3r\na=ice-pwd:short\n" + std::string(kHost))}, false, &kErrIceMissing},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh route, so a failed Connect cannot affect the next one.
    auto r = openRoute(ctx_);
    ASSERT_TRUE(r.ok()) << r.error().message();
    ControlQueue controls(kControlQueueCapacity);
    for (const auto& m : c.queued) controls.TrySend(m);
    if (c.close) controls.Close();
    base::Error err = r->route->Connect(ctx_, controls);
    EXPECT_TRUE(base::Is(err, *c.want)) << c.name << ": " << err.message();
  }
}

TEST_F(IceRouteTest, CancellationEndsEveryWaitPromptly) {
  auto peer = test::IcePeer::Create();
  ASSERT_TRUE(peer.ok());
  struct Case {
    const char* name;
    bool withDescription;  // else the wait is for the description
    const base::Kind* want;
  };
  // The same cancellation gives a different kind in each phase, which tells the caller how far the
  // route had come.
  const Case cases[] = {
      {"waiting for the description", false, &kErrIceNegotiationTimeout},
      {"waiting for the checks", true, &kErrIceUnavailable},
  };
  for (const auto& c : cases) {
    base::Ctx session = base::WithCancel(ctx_);
    auto r = openRoute(session);
    ASSERT_TRUE(r.ok());
    ControlQueue controls(kControlQueueCapacity);
    // The peer never starts its checks, so nothing connects.
    if (c.withDescription) controls.TrySend(ice((*peer)->Description()));
    std::thread canceller([&] {
      std::this_thread::sleep_for(100ms);
      session->Cancel();
    });
    auto t0 = Clock::now();
    base::Error err = r->route->Connect(session, controls);
    canceller.join();
    EXPECT_TRUE(base::Is(err, *c.want)) << c.name << ": " << err.message();
    // The cancel comes after 100 ms, so the bound leaves ample room for a slow machine and still
    // catches a wait that runs to its own timeout.
    EXPECT_LT(Clock::now() - t0, 2s) << c.name;
  }

  // The HELLO wait, on a connected route.
  base::Ctx session = base::WithCancel(ctx_);
  auto r = openRoute(session);
  ASSERT_TRUE(r.ok());
  // The peer has only given out its description so far and never started its checks, so it can
  // still be used for this connection. No HELLO is sent afterwards, which leaves Authenticate
  // waiting until the session is cancelled.
  connect(*r, **peer);
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    session->Cancel();
  });
  auto t0 = Clock::now();
  base::Error err = r->route->Authenticate(session, *hello_, sid_);
  canceller.join();
  EXPECT_TRUE(base::Is(err, kErrIceHelloTimeout)) << err.message();
  EXPECT_LT(Clock::now() - t0, 2s);
  // The watchdog closed the route.
  EXPECT_FALSE(r->route->Write(std::string(38, 'x')).ok());
}

TEST_F(IceRouteTest, NoValidHelloTimesOutAndClosesTheRoute) {
  auto r = openRoute(ctx_);
  ASSERT_TRUE(r.ok());
  auto peer = test::IcePeer::Create();
  ASSERT_TRUE(peer.ok());
  connect(*r, **peer);
  sendInvalidHellos(**peer);
  auto t0 = Clock::now();
  // Takes the time limit as an argument, so the timeout can be tested with 300 ms.
  base::Error err = authenticateWithin(*r->route, ctx_, *hello_, sid_, 300ms);
  EXPECT_TRUE(base::Is(err, kErrIceHelloTimeout)) << err.message();
  // The lower bound shows that none of the invalid datagrams ended the wait early.
  EXPECT_GE(Clock::now() - t0, 300ms);
  EXPECT_FALSE(r->route->Write(std::string(38, 'x')).ok());
  // The timeout closes the route by itself: the port is free without a call to Close here.
  EXPECT_TRUE(portFree(r->port));
}

TEST_F(IceRouteTest, CloseFromAnotherTaskEndsConnect) {
  auto r = openRoute(ctx_);
  ASSERT_TRUE(r.ok());
  ControlQueue controls(kControlQueueCapacity);
  auto peer = test::IcePeer::Create();
  ASSERT_TRUE(peer.ok());
  // With the description queued, Connect is already waiting for the checks when the close comes.
  // The kind is the same as for a cancellation in that phase.
  controls.TrySend(ice((*peer)->Description()));
  std::thread closer([&] {
    std::this_thread::sleep_for(100ms);
    r->route->Close();
  });
  auto t0 = Clock::now();
  base::Error err = r->route->Connect(ctx_, controls);
  closer.join();
  EXPECT_TRUE(base::Is(err, kErrIceUnavailable)) << err.message();
  EXPECT_LT(Clock::now() - t0, 2s);
}

TEST_F(IceRouteTest, CloseLeavesNoThreadBehind) {
  int before = 0;
  {
    // GLib starts a few process-wide threads on first use: count once those exist, less the loop thread.
    auto warm = openRoute(ctx_);
    ASSERT_TRUE(warm.ok());
    // The warm-up route is still open at this point, so its own loop thread is taken off. The
    // route is destroyed at the end of the block.
    before = threadCount() - 1;
  }
  // Several rounds against one fixed base: a thread left behind by one route would raise the count
  // in the next.
  for (int i = 0; i < 3; ++i) {
    auto r = openRoute(ctx_);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(threadCountSettled(before + 1), before + 1);  // the route's loop thread
    r->route->Close();
    EXPECT_EQ(threadCountSettled(before), before);
  }
}

}  // namespace
}  // namespace tw::agent
