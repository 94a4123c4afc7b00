#include "base/net.h"
#include "base/chan.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace tw::base {
namespace {

using namespace std::chrono_literals;

// Port 0 lets the kernel pick a free port, so tests running side by side do not collide. EXPECT is
// used because ASSERT does a bare return, which does not compile in a function that returns a
// value.
std::unique_ptr<UdpSocket> BindUdp() {
  auto s = UdpSocket::Bind("127.0.0.1", 0);
  EXPECT_TRUE(s.ok()) << s.error().message();
  return std::move(s).value();
}

// Runs fn on another thread after a short delay, so that the call under test is blocked by then.
std::jthread Later(std::function<void()> fn) {
  // The jthread joins when destroyed, so callers must keep it in a variable: dropping the result
  // would wait out the delay before the call under test even starts. Since fn usually captures
  // locals by reference, declare the thread after them; it is then joined before they go away.
  return std::jthread([fn = std::move(fn)] {
    std::this_thread::sleep_for(50ms);
    fn();
  });
}

// ---------------------------------------------------------------------------------------------------------
// Addresses

TEST(AddrTest, ParsesOnlyStrictIPv4Literals) {
  struct Case {
    std::string in;
    bool ok;
    uint32_t ip = 0;
    uint16_t port = 0;
  } cases[] = {
      {"1.2.3.4:5", true, 0x01020304, 5}, {"127.0.0.1:65535", true, 0x7f000001, 65535},
      {"0.0.0.0:0", true, 0, 0},          {"255.255.255.255:80", true, 0xffffffff, 80},
      {"1.2.3:5", false, 0, 0},           {"1.2.3.4.5:5", false, 0, 0},
      {"01.2.3.4:5", false, 0, 0},  // leading zero: octal in some parsers
      {"1.2.3.256:5", false, 0, 0},       {"1.2.3.-1:5", false, 0, 0},
      {"1.2..4:5", false, 0, 0},          {"1.2.3.4", false, 0, 0},  // no port
      {"1.2.3.4:", false, 0, 0},          {"1.2.3.4:65536", false, 0, 0},
      {"1.2.3.4:+5", false, 0, 0},        {"1.2.3.4:05", false, 0, 0},
      {"1.2.3.4:5x", false, 0, 0},        {" 1.2.3.4:5", false, 0, 0},
      {"localhost:4000", false, 0, 0},    {"[::1]:5", false, 0, 0},
      {"1.2.3.4:5:6", false, 0, 0},
  };
  for (const auto& c : cases) {
    auto a = UdpAddr::Parse(c.in);
    EXPECT_EQ(a.ok(), c.ok) << c.in;
    // The value is read only if parsing succeeded and was meant to; a disagreement has already
    // been reported by the check above.
    if (a.ok() && c.ok) {
      EXPECT_EQ(a->ip, c.ip) << c.in;
      EXPECT_EQ(a->port, c.port) << c.in;
      // Text round-trips exactly because the parser accepts one spelling per address: variants
      // such as a leading zero in an octet or in the port are refused.
      EXPECT_EQ(a->ToString(), c.in);
      // Catches a byte-order conversion done in one direction only, for the address or the port.
      EXPECT_EQ(UdpAddr::FromSockaddr(a->ToSockaddr()), *a);
    }
  }
  EXPECT_FALSE(ParseIPv4("1.2.3.4 ").ok());
  EXPECT_FALSE(ParseIPv4("").ok());
  // 10 is 0x0a, so the four octets read 0a 00 00 01.
  EXPECT_EQ(*ParseIPv4("10.0.0.1"), 0x0a000001u);
}

// ---------------------------------------------------------------------------------------------------------
// UDP

TEST(UdpSocketTest, RoundTripReportsSenderAndTruncation) {
  auto a = BindUdp(), b = BindUdp();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->LocalPort(), 0);
  EXPECT_EQ(a->LocalAddr().ToString(), "127.0.0.1:" + std::to_string(a->LocalPort()));

  ASSERT_FALSE(a->SendTo("hello", b->LocalAddr()));
  char buf[64];
  UdpAddr from;
  // Starts out true so that the later false check proves RecvFrom writes the flag for an uncut
  // datagram too, instead of leaving it alone.
  bool truncated = true;
  auto n = b->RecvFrom(buf, sizeof buf, &from, nullptr, &truncated);
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(std::string(buf, *n), "hello");
  EXPECT_EQ(from, a->LocalAddr());
  EXPECT_FALSE(truncated);

  // A datagram longer than the buffer yields its head, flagged, and does not spill into the next read.
  ASSERT_FALSE(a->SendTo(std::string(100, 'x'), b->LocalAddr()));
  // Queued before the first read, so if the 90 bytes cut from the 100-byte datagram were kept,
  // they would turn up in place of "next".
  ASSERT_FALSE(a->SendTo("next", b->LocalAddr()));
  n = b->RecvFrom(buf, 10, &from, nullptr, &truncated);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 10u);
  EXPECT_TRUE(truncated);
  n = b->RecvFrom(buf, sizeof buf, &from, nullptr, &truncated);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "next");
}

// Connecting a UDP socket fixes its peer, which lets Send and Recv work without an address and
// makes the kernel drop datagrams from others.
TEST(UdpSocketTest, ConnectedSendAndRecvFilterOnPeer) {
  auto a = BindUdp(), b = BindUdp(), stranger = BindUdp();
  ASSERT_FALSE(a->Connect(b->LocalAddr()));
  ASSERT_FALSE(b->Connect(a->LocalAddr()));
  // Sent ahead of "ping" on purpose: without the filter, Recv would return "noise" first.
  ASSERT_FALSE(stranger->SendTo("noise", a->LocalAddr()));
  ASSERT_FALSE(b->Send("ping"));
  char buf[16];
  auto n = a->Recv(buf, sizeof buf);
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(std::string(buf, *n), "ping");
}

// Covers a deadline that expires during the wait, one that has already passed when the call
// starts, and removing it again.
TEST(UdpSocketTest, ReadDeadline) {
  auto s = BindUdp();
  char buf[16];
  // A fresh ephemeral port may still be the address someone else sends to (its earlier owner's peer, on a
  // busy machine): such a stray datagram ends the wait early, and the wait is measured again.
  Result<size_t> n = size_t{0};
  Clock::duration took{};
  for (int attempt = 0; attempt < 3; ++attempt) {
    // The deadline is an absolute time, so each attempt needs a fresh start; reusing the old one
    // would leave less than 50 ms to wait and break the lower bound below.
    auto start = Clock::now();
    s->SetReadDeadline(start + 50ms);
    n = s->RecvFrom(buf, sizeof buf, nullptr);
    took = Clock::now() - start;
    if (!n.ok()) break;
  }
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(Is(n.error(), kErrTimeout)) << n.error().message();
  // The lower bound catches a wait that gives up early, for instance through rounding down. The
  // upper one is loose so that a busy machine does not fail the test.
  EXPECT_GE(took, 50ms);
  EXPECT_LT(took, 1s);

  // A passed deadline fails at once even with data waiting; clearing it lets the data through.
  auto peer = BindUdp();
  ASSERT_FALSE(peer->SendTo("x", s->LocalAddr()));
  // Gives the datagram time to be queued, so the next call really has data it could return.
  std::this_thread::sleep_for(10ms);
  // The deadline from the loop is still set and now lies in the past. It has to win over the
  // waiting data.
  EXPECT_TRUE(Is(s->RecvFrom(buf, sizeof buf, nullptr).error(), kErrTimeout));
  s->SetReadDeadline(std::nullopt);
  EXPECT_TRUE(s->RecvFrom(buf, sizeof buf, nullptr).ok());
}

// No read deadline is set here, so apart from a stray datagram only the close or the context can
// end the read. Each cause must come back as its own kind; an expired context gives
// kErrDeadlineExceeded, not the kErrTimeout of a socket deadline.
TEST(UdpSocketTest, CloseAndContextWakeBlockedReads) {
  struct Case {
    const char* name;
    const Kind* want;
  } cases[] = {{"close", &kErrClosed}, {"cancel", &kErrCanceled}, {"ctx deadline", &kErrDeadlineExceeded}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = BindUdp();
    // In the "ctx deadline" case the context expires by itself after 50 ms and the waker thread
    // does nothing. The other two cases get a context without a time limit.
    Ctx ctx = std::string(c.name) == "ctx deadline" ? WithTimeout(Context::Background(), 50ms)
                                                    : WithCancel(Context::Background());
    // Declared after the socket and the context it captures by reference, so it is joined before
    // they are destroyed, also when an ASSERT returns early.
    auto waker = Later([&] {
      if (std::string(c.name) == "close") s->Close();
      if (std::string(c.name) == "cancel") ctx->Cancel();
    });
    char buf[16];
    auto start = Clock::now();
    auto n = s->RecvFrom(buf, sizeof buf, nullptr, ctx.get());
    // A stray datagram (see ReadDeadline) ends the wait early; the next one still ends by the waker.
    for (int attempt = 0; n.ok() && attempt < 3; ++attempt) n = s->RecvFrom(buf, sizeof buf, nullptr, ctx.get());
    EXPECT_LT(Clock::now() - start, 1s);
    ASSERT_FALSE(n.ok());
    EXPECT_TRUE(Is(n.error(), *c.want)) << n.error().message();
  }
}

TEST(UdpSocketTest, AfterCloseEveryCallFails) {
  auto s = BindUdp(), peer = BindUdp();
  s->Close();
  // Closing twice is allowed and must change nothing.
  s->Close();
  EXPECT_TRUE(s->Closed());
  char buf[4];
  EXPECT_TRUE(Is(s->RecvFrom(buf, sizeof buf, nullptr).error(), kErrClosed));
  EXPECT_TRUE(Is(s->Recv(buf, sizeof buf).error(), kErrClosed));
  EXPECT_TRUE(Is(s->SendTo("x", peer->LocalAddr()), kErrClosed));
  EXPECT_TRUE(Is(s->Connect(peer->LocalAddr()), kErrClosed));
  // Keeping the descriptor open until destruction stops the kernel from giving its number to
  // another file while some thread may still be inside a call on this socket.
  EXPECT_GE(s->fd(), 0);  // released only at destruction
}

TEST(UdpSocketTest, BindRejectsBusyPortAndBadAddress) {
  auto a = BindUdp();
  // The port is still held by a, so the second bind must fail, and its message must name the step
  // that failed.
  auto again = UdpSocket::Bind("127.0.0.1", a->LocalPort());
  ASSERT_FALSE(again.ok());
  EXPECT_NE(again.error().message().find("bind"), std::string::npos) << again.error().message();
  EXPECT_FALSE(UdpSocket::Bind("0.0.0.0", a->LocalPort()).ok());
  // Only numeric addresses are taken; host names are not looked up.
  EXPECT_FALSE(UdpSocket::Bind("localhost", 0).ok());
  auto any = UdpSocket::Bind("0.0.0.0", 0);
  ASSERT_TRUE(any.ok());
  EXPECT_EQ((*any)->LocalAddr().ip, 0u);
}

// ---------------------------------------------------------------------------------------------------------
// TCP

struct TcpPair {
  // Declared first and so destroyed last, after both connections.
  std::unique_ptr<TcpListener> listener;
  std::unique_ptr<TcpConn> client, server;
};

// Builds both ends on one thread. That works because the kernel completes the handshake through
// the listener's backlog, so Dial can return before Accept is called.
TcpPair Connect() {
  TcpPair p;
  auto l = TcpListener::Listen("127.0.0.1", 0);
  EXPECT_TRUE(l.ok()) << l.error().message();
  p.listener = std::move(l).value();
  auto c = TcpConn::Dial(p.listener->Address());
  EXPECT_TRUE(c.ok()) << c.error().message();
  p.client = std::move(c).value();
  auto s = p.listener->Accept();
  EXPECT_TRUE(s.ok()) << s.error().message();
  p.server = std::move(s).value();
  // Bounds every test: a read that should have ended fails instead of hanging.
  p.client->SetReadDeadline(Clock::now() + 10s);
  p.server->SetReadDeadline(Clock::now() + 10s);
  return p;
}

// Collects bytes until Read reports an error, which is the only way out of the loop. An orderly
// end of stream also arrives that way, as kErrEOF, so callers must check end to tell it from a
// real failure. The read deadlines set by Connect keep the loop from hanging.
std::string ReadAll(TcpConn& c, Error* end) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = c.Read(buf, sizeof buf);
    if (!n) {
      *end = n.error();
      return out;
    }
    out.append(buf, *n);
  }
}

TEST(TcpTest, DialAcceptEchoAndAddresses) {
  auto p = Connect();
  ASSERT_TRUE(p.client && p.server);
  EXPECT_EQ(p.listener->Address(), "127.0.0.1:" + std::to_string(p.listener->Port()));
  EXPECT_EQ(p.client->RemoteAddress(), p.listener->Address());
  // The client's local port is picked by the kernel, so the two ends are compared with each other
  // and not with a fixed value.
  EXPECT_EQ(p.server->RemoteAddress(), p.client->LocalAddress());

  std::string big(1 << 20, 'a');  // larger than the socket buffers, so Write must wait for the reader
  // The server takes in the whole 1 MiB before it writes anything back. The client does not read
  // until its own Write is done, so echoing piece by piece could fill the buffers both ways and
  // leave both sides stuck in Write.
  std::jthread echo([&] {
    std::string got(big.size(), '\0');
    ASSERT_FALSE(p.server->ReadFull(got.data(), got.size()));
    EXPECT_FALSE(p.server->Write(got));
  });
  ASSERT_FALSE(p.client->Write(big));
  std::string back(big.size(), '\0');
  ASSERT_FALSE(p.client->ReadFull(back.data(), back.size()));
  EXPECT_EQ(back, big);
}

TEST(TcpTest, HalfCloseLetsThePeerAnswer) {
  auto p = Connect();
  ASSERT_FALSE(p.client->Write("request"));
  ASSERT_FALSE(p.client->CloseWrite());
  Error end;
  // ReadAll returns here although the client is still open: shutting down its sending side alone
  // ends the server's stream, and the other direction still carries the answer.
  EXPECT_EQ(ReadAll(*p.server, &end), "request");
  EXPECT_TRUE(Is(end, kErrEOF)) << end.message();
  ASSERT_FALSE(p.server->Write("answer"));
  p.server->Close();
  EXPECT_EQ(ReadAll(*p.client, &end), "answer");
  EXPECT_TRUE(Is(end, kErrEOF)) << end.message();
  EXPECT_TRUE(p.client->Write("x"));  // its own sending side was shut
}

TEST(TcpTest, ReadFullDistinguishesCleanAndShortEnds) {
  {
    auto p = Connect();
    ASSERT_FALSE(p.client->Write("abc"));
    p.client->Close();
    char buf[5];
    // Three of the five bytes arrived before the end, so the message was cut off.
    EXPECT_TRUE(Is(p.server->ReadFull(buf, 5), kErrUnexpectedEOF));
  }
  {
    auto p = Connect();
    p.client->Close();
    char buf[5];
    // No byte arrived at all, so the peer stopped on a boundary and the plain end of stream is
    // reported.
    EXPECT_TRUE(Is(p.server->ReadFull(buf, 5), kErrEOF));
  }
}

TEST(TcpTest, ReadAndWriteDeadlines) {
  auto p = Connect();
  char buf[8];
  auto start = Clock::now();
  // Replaces the 10 s deadline that Connect put on this side.
  p.server->SetReadDeadline(start + 50ms);
  auto n = p.server->Read(buf, sizeof buf);
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(Is(n.error(), kErrTimeout)) << n.error().message();
  EXPECT_GE(Clock::now() - start, 50ms);
  // Clearing the deadline must make the connection readable again: a timeout is not a lasting
  // failure, unlike a close.
  p.server->SetReadDeadline(std::nullopt);
  ASSERT_FALSE(p.client->Write("ok"));
  EXPECT_TRUE(p.server->Read(buf, sizeof buf).ok());

  // Nobody reads, so a large write fills both buffers and must stop at its deadline.
  p.client->SetWriteDeadline(Clock::now() + 100ms);
  // 64 MiB, which has to exceed what the send and receive buffers hold together; otherwise Write
  // would succeed and there would be no timeout to see.
  std::string huge(64 << 20, 'z');
  start = Clock::now();
  Error e = p.client->Write(huge);
  EXPECT_TRUE(Is(e, kErrTimeout)) << e.message();
  EXPECT_LT(Clock::now() - start, 2s);
}

TEST(TcpTest, CloseWakesBlockedReadAndAccept) {
  auto p = Connect();
  {
    // The inner scope joins the waker before the test goes on, so Close has returned by the time
    // the client's view is checked.
    auto waker = Later([&] { p.server->Close(); });
    char buf[8];
    auto start = Clock::now();
    auto n = p.server->Read(buf, sizeof buf);
    EXPECT_LT(Clock::now() - start, 1s);
    ASSERT_FALSE(n.ok());
    EXPECT_TRUE(Is(n.error(), kErrClosed)) << n.error().message();
  }
  // The peer sees the end of the stream as soon as Close returns, not only at destruction.
  char buf[8];
  // Shortens the 10 s limit. If the close did not reach the peer, the read would end as a timeout
  // and fail the EOF check.
  p.client->SetReadDeadline(Clock::now() + 1s);
  auto end = p.client->Read(buf, sizeof buf);
  EXPECT_TRUE(Is(end.error(), kErrEOF)) << end.error().message();
  {
    auto waker = Later([&] { p.listener->Close(); });
    auto start = Clock::now();
    // The only connection made so far was accepted in Connect, so this call has nothing to return
    // and blocks until the close.
    auto c = p.listener->Accept();
    EXPECT_LT(Clock::now() - start, 1s);
    ASSERT_FALSE(c.ok());
    EXPECT_TRUE(Is(c.error(), kErrClosed)) << c.error().message();
  }
  // A closed listener refuses new connections at once.
  auto late = TcpConn::Dial(p.listener->Address(), nullptr, Clock::now() + 1s);
  // A socket left listening would let the kernel go on completing handshakes into its backlog, and
  // Dial would succeed with nobody there to accept.
  ASSERT_FALSE(late.ok());
  EXPECT_FALSE(Is(late.error(), kErrTimeout)) << late.error().message();
}

// Accept has no deadline here, so cancelling the context is the only thing that ends it.
TEST(TcpTest, AcceptEndsWithContext) {
  auto l = TcpListener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(l.ok());
  auto ctx = WithCancel(Context::Background());
  auto waker = Later([&] { ctx->Cancel(); });
  auto c = (*l)->Accept(ctx.get());
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(Is(c.error(), kErrCanceled));
}

TEST(TcpTest, DialFailures) {
  auto l = TcpListener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(l.ok());
  // Copied out now because the listener is destroyed on the next line.
  std::string addr = (*l)->Address();
  l = Error("released");  // destroys the listener: nothing listens on the port now

  auto refused = TcpConn::Dial(addr);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("refused"), std::string::npos) << refused.error().message();

  // The port would refuse the connection, so getting kErrTimeout shows that an expired deadline
  // takes precedence over the outcome of connecting. The cancelled context below is held to the
  // same rule.
  EXPECT_TRUE(Is(TcpConn::Dial(addr, nullptr, Clock::now() - 1ms).error(), kErrTimeout));
  auto ctx = WithCancel(Context::Background());
  ctx->Cancel();
  EXPECT_TRUE(Is(TcpConn::Dial(addr, ctx.get()).error(), kErrCanceled));
  EXPECT_FALSE(TcpConn::Dial("localhost:80").ok());
}

// By default SIGPIPE kills the process, so merely getting to the end of this test is part of the
// proof.
TEST(TcpTest, WriteToVanishedPeerFailsWithoutSigpipe) {
  auto p = Connect();
  p.server.reset();
  Error e;
  // The first writes may succeed, since the kernel only buffers them and learns that the peer is
  // gone when its reset comes back. The loop retries with 1 ms pauses, at most 100 times.
  for (int i = 0; i < 100 && !e; ++i) {
    e = p.client->Write(std::string(4096, 'x'));
    if (!e) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(e);
  // kErrClosed is kept for a close on this side; a lost peer must look different.
  EXPECT_FALSE(Is(e, kErrClosed));
}

}  // namespace
}  // namespace tw::base

namespace tw::base {
namespace {

// Interrupt ends reading on one connection while its sending side stays usable, so a server can
// still send a last message.
TEST(TcpConnInterrupt, EndsABlockedReadButKeepsWriting) {
  auto l = TcpListener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(l.ok());
  auto client = TcpConn::Dial((*l)->Address());
  ASSERT_TRUE(client.ok());
  auto server = (*l)->Accept();
  ASSERT_TRUE(server.ok());
  // Room for one value, so the reader can leave its result and finish before the main thread
  // starts to receive.
  Chan<Error> got(1);
  std::thread reader([&] {
    char buf[16];
    auto n = (*server)->Read(buf, sizeof buf);
    got.TrySend(n.error());
  });
  // Lets the reader get into Read first, so that Interrupt meets a blocked call.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE((*server)->Interrupt());
  Error e;
  // Waiting on the channel with a limit comes before join, which has none and would hang if the
  // read were not woken.
  ASSERT_EQ(got.Recv(nullptr, &e, Clock::now() + std::chrono::seconds(5)), RecvStatus::kOk);
  reader.join();
  // The interrupted read looks like an end of stream, not like kErrClosed, because the connection
  // itself stays open.
  EXPECT_TRUE(Is(e, kErrEOF)) << e.message();
  ASSERT_FALSE((*server)->Write("last line\n"));
  char buf[16];
  auto n = (*client)->Read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "last line\n");
}

}  // namespace
}  // namespace tw::base

namespace tw::base {
namespace {

// Connecting matters here: the kernel passes the "port unreachable" reply on to a UDP socket tied
// to that peer, and reports it on a later call, not on the send that caused it.
TEST(UdpConnected, SendToAClosedPortReportsConnRefused) {
  auto peer = UdpSocket::Bind("127.0.0.1", 0);
  ASSERT_TRUE(peer.ok());
  // 0x7F000001 is 127.0.0.1. The port is copied now, since the peer is destroyed further down.
  UdpAddr to{0x7F000001, (*peer)->LocalPort()};
  auto s = UdpSocket::Bind("127.0.0.1", 0);
  ASSERT_TRUE(s.ok());
  ASSERT_FALSE((*s)->Connect(to));
  ASSERT_FALSE((*s)->Send("one"));
  peer->reset();  // the port now answers "unreachable"
  Error err;
  // The refusal takes a moment to come back, so sends are repeated up to 20 times, 5 ms apart,
  // until one returns it.
  for (int i = 0; i < 20 && !err; ++i) {
    err = (*s)->Send("again");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(Is(err, kErrConnRefused)) << err.message();
}

TEST(UdpSocket, ConnectedReceiveReportsUnreachablePeer) {
  auto peer = UdpSocket::Bind("127.0.0.1", 0);
  ASSERT_TRUE(peer.ok());
  UdpAddr to{0x7F000001, (*peer)->LocalPort()};
  peer->reset();
  auto s = UdpSocket::Bind("127.0.0.1", 0);
  ASSERT_TRUE(s.ok());
  // Succeeds even though nobody holds the port: connecting a UDP socket only records the peer and
  // sends nothing.
  ASSERT_FALSE((*s)->Connect(to));
  // This send succeeds too; the refusal it provokes is what Recv must report instead of waiting
  // for its deadline.
  ASSERT_FALSE((*s)->Send("lost"));
  (*s)->SetReadDeadline(Clock::now() + std::chrono::seconds(2));
  char buf[16];
  auto n = (*s)->Recv(buf, sizeof buf);
  EXPECT_TRUE(Is(n.error(), kErrConnRefused)) << n.error().message();
}

TEST(UdpBatch, ReceivesTheQueuedBurstInOrderAndCutsOverLongOnes) {
  auto rx = UdpSocket::Bind("127.0.0.1", 0);
  auto tx = UdpSocket::Bind("127.0.0.1", 0);
  ASSERT_TRUE(rx.ok() && tx.ok());
  ASSERT_FALSE((*tx)->Connect(UdpAddr{0x7F000001, (*rx)->LocalPort()}));
  std::vector<std::string> sent = {"first", std::string(40, 'x'), "third", "fourth", "fifth"};
  // The whole burst is queued before the first receive, so the batch sizes below depend on the
  // number of slots and not on timing.
  for (const auto& d : sent) ASSERT_FALSE((*tx)->Send(d));

  // Three slots of 16 bytes: the burst stops at three, the 40-byte datagram is cut like Recv cuts it.
  char bufs[3][16];
  DatagramSlot slots[3];
  for (int i = 0; i < 3; ++i) slots[i] = {bufs[i], sizeof bufs[i]};
  (*rx)->SetReadDeadline(Clock::now() + 2s);
  auto n = (*rx)->RecvBatch(slots);
  ASSERT_TRUE(n.ok()) << n.error().message();
  ASSERT_EQ(*n, 3u);
  EXPECT_EQ(std::string_view(slots[0].data, slots[0].size), "first");
  EXPECT_EQ(std::string_view(slots[1].data, slots[1].size), std::string(16, 'x'));
  EXPECT_EQ(std::string_view(slots[2].data, slots[2].size), "third");
  // Each slot is set up again with its buffer and full 16-byte capacity before it is reused.
  for (int i = 0; i < 3; ++i) slots[i] = {bufs[i], sizeof bufs[i]};
  n = (*rx)->RecvBatch(slots);
  ASSERT_TRUE(n.ok());
  // Only "fourth" and "fifth" are left. The call returns these two at once and does not wait for a
  // datagram to fill the third slot.
  ASSERT_EQ(*n, 2u);
  EXPECT_EQ(std::string_view(slots[1].data, slots[1].size), "fifth");

  // Nothing queued: the read deadline, as for Recv; a closed socket ends it.
  (*rx)->SetReadDeadline(Clock::now() + 50ms);
  EXPECT_TRUE(Is((*rx)->RecvBatch(slots).error(), kErrTimeout));
  (*rx)->Close();
  EXPECT_TRUE(Is((*rx)->RecvBatch(slots).error(), kErrClosed));
}

TEST(UdpBatch, SendBatchDeliversInOrderAndFailsAfterClose) {
  auto rx = UdpSocket::Bind("127.0.0.1", 0);
  auto tx = UdpSocket::Bind("127.0.0.1", 0);
  ASSERT_TRUE(rx.ok() && tx.ok());
  ASSERT_FALSE((*tx)->Connect(UdpAddr{0x7F000001, (*rx)->LocalPort()}));
  // More than one kernel call's worth.
  std::vector<std::string> data;
  for (int i = 0; i < 100; ++i) data.push_back("datagram " + std::to_string(i));
  // The views point into data, which must stay unchanged until the last send.
  std::vector<std::string_view> views(data.begin(), data.end());
  auto r = (*tx)->SendBatch(views);
  EXPECT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.sent, 100u);
  char buf[64];
  (*rx)->SetReadDeadline(Clock::now() + 2s);
  for (int i = 0; i < 100; ++i) {
    auto n = (*rx)->Recv(buf, sizeof buf);
    ASSERT_TRUE(n.ok()) << i;
    EXPECT_EQ(std::string_view(buf, *n), data[i]);
  }
  (*tx)->Close();
  r = (*tx)->SendBatch(views);
  // The count restarts with each call, so a batch on a closed socket reports zero sent next to the
  // error.
  EXPECT_EQ(r.sent, 0u);
  EXPECT_TRUE(Is(r.err, kErrClosed));
}

// The kernel may take part of a batch, refuse it with a full socket, or fail partway: every datagram goes
// once, in order, and a failure names the first one not sent.
TEST(UdpBatch, SendInBatchesHandlesShortCountsFullSocketsAndErrors) {
  struct Step {
    int result;  // datagrams taken, or -1 with err
    int err;
  };
  // A script of kernel answers and the expected outcome. In "full socket then room" the calls take
  // 2, fail with EAGAIN, fail with EINTR, then take 4: 2 + 4 = 6 sent with one wait, because EINTR
  // is retried without waiting.
  struct Case {
    const char* name;
    std::vector<Step> steps;
    size_t wantSent;
    const Kind* wantErr;  // null: none
    int wantWaits;
  } cases[] = {
      {"all at once", {{6, 0}}, 6, nullptr, 0},
      {"short counts", {{2, 0}, {1, 0}, {3, 0}}, 6, nullptr, 0},
      {"full socket then room", {{2, 0}, {-1, EAGAIN}, {-1, EINTR}, {4, 0}}, 6, nullptr, 1},
      {"a call taking nothing waits", {{0, 0}, {6, 0}}, 6, nullptr, 1},
      {"refused mid-burst", {{3, 0}, {-1, ECONNREFUSED}}, 3, &kErrConnRefused, 0},
      {"other error at once", {{-1, EPERM}}, 0, nullptr, 0},
  };
  for (const auto& c : cases) {
    std::vector<std::string> data = {"a", "b", "c", "d", "e", "f"};
    std::vector<std::string_view> views(data.begin(), data.end());
    std::vector<std::string> out;
    size_t step = 0;
    int waits = 0;
    // Plays the kernel: it returns a count, or -1 with errno set. It copies from the front of
    // rest, so the caller must pass exactly the unsent tail. With short counts of 2, 1 and 3 it
    // should see tails starting at "a", "c" and "d"; a wrong offset would show up in out as a
    // repeated or skipped letter.
    auto send = [&](std::span<const std::string_view> rest) -> int {
      if (step >= c.steps.size()) {
        // A loop that calls too often is reported and then given EPERM, a hard error, so that it
        // stops instead of spinning.
        ADD_FAILURE() << c.name << ": more calls than steps";
        errno = EPERM;
        return -1;
      }
      Step s = c.steps[step++];
      if (s.result < 0) {
        errno = s.err;
        return -1;
      }
      for (int i = 0; i < s.result; ++i) out.emplace_back(rest[static_cast<size_t>(i)]);
      return s.result;
    };
    // The second callback stands for waiting until the socket has room; the empty Error it returns
    // tells the loop to go on.
    auto r = net_detail::SendInBatches(views, send, [&] {
      ++waits;
      return Error();
    });
    EXPECT_EQ(r.sent, c.wantSent) << c.name;
    // What was handed over must be exactly the first wantSent items, in order: "a", "b", "c" for
    // the burst refused after three.
    EXPECT_EQ(out, std::vector<std::string>(data.begin(), data.begin() + static_cast<long>(c.wantSent))) << c.name;
    EXPECT_EQ(waits, c.wantWaits) << c.name;
    // A null wantErr means success only if all six were sent. The EPERM case also has null but
    // sends none, so it falls to the last branch, which wants some error other than
    // kErrConnRefused.
    if (c.wantSent == data.size()) {
      EXPECT_FALSE(r.err) << c.name;
    } else if (c.wantErr) {
      EXPECT_TRUE(Is(r.err, *c.wantErr)) << c.name << ": " << r.err.message();
    } else {
      EXPECT_TRUE(r.err) << c.name;
      EXPECT_FALSE(Is(r.err, kErrConnRefused)) << c.name;
    }
  }
}

}  // namespace
}  // namespace tw::base
