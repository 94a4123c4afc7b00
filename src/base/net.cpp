#include "base/net.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>

namespace tw::base {
namespace {

constexpr int64_t kNoDeadline = INT64_MAX;

// Parses 1 to `max_digits` decimal digits with no sign and no leading zero (except "0" itself).
bool ParseDecimal(std::string_view s, size_t max_digits, uint32_t max_value, uint32_t* out) {
  if (s.empty() || s.size() > max_digits) return false;
  if (s.size() > 1 && s[0] == '0') return false;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v > max_value) return false;
  *out = v;
  return true;
}

UdpAddr SockName(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return {};
  return UdpAddr::FromSockaddr(sa);
}

UdpAddr PeerName(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return {};
  return UdpAddr::FromSockaddr(sa);
}

Result<UniqueFd> BoundSocket(std::string_view proto, int type, std::string_view ip, uint16_t port) {
  std::string where = "listen " + std::string(proto) + " " + std::string(ip) + ":" + std::to_string(port);
  auto addr = ParseIPv4(ip);
  if (!addr) return Error(where + ": " + addr.error().message());
  UniqueFd fd(::socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return ErrnoError(where + ": socket", errno);
  if (type == SOCK_STREAM) {
    // Lets a restarted listener take its port back from connections in TIME_WAIT; two live listeners on
    // one port still conflict.
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  sockaddr_in sa = UdpAddr{*addr, port}.ToSockaddr();
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    return ErrnoError(where + ": bind", errno);
  }
  return fd;
}

}  // namespace

Result<uint32_t> ParseIPv4(std::string_view literal) {
  auto bad = [&] { return Error("invalid IPv4 address \"" + std::string(literal.substr(0, 64)) + "\""); };
  uint32_t ip = 0;
  std::string_view rest = literal;
  for (int i = 0; i < 4; ++i) {
    size_t dot = rest.find('.');
    if ((i < 3) != (dot != std::string_view::npos)) return bad();
    std::string_view part = i < 3 ? rest.substr(0, dot) : rest;
    uint32_t octet = 0;
    if (!ParseDecimal(part, 3, 255, &octet)) return bad();
    ip = (ip << 8) | octet;
    if (i < 3) rest.remove_prefix(dot + 1);
  }
  return ip;
}

Result<UdpAddr> UdpAddr::Parse(std::string_view hostport) {
  size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) {
    return Error("address \"" + std::string(hostport.substr(0, 64)) + "\": missing port");
  }
  auto ip = ParseIPv4(hostport.substr(0, colon));
  if (!ip) return ip.error();
  uint32_t port = 0;
  if (!ParseDecimal(hostport.substr(colon + 1), 5, 65535, &port)) {
    return Error("address \"" + std::string(hostport.substr(0, 64)) + "\": invalid port");
  }
  return UdpAddr{*ip, static_cast<uint16_t>(port)};
}

std::string UdpAddr::ToString() const {
  return std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 0xff) + "." + std::to_string((ip >> 8) & 0xff) +
         "." + std::to_string(ip & 0xff) + ":" + std::to_string(port);
}

sockaddr_in UdpAddr::ToSockaddr() const {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(ip);
  sa.sin_port = htons(port);
  return sa;
}

UdpAddr UdpAddr::FromSockaddr(const sockaddr_in& sa) { return UdpAddr{ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port)}; }

// ---------------------------------------------------------------------------------------------------------
// SocketCore

namespace net_detail {

SocketCore::SocketCore(UniqueFd fd)
    : fd_(std::move(fd)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      read_deadline_(kNoDeadline),
      write_deadline_(kNoDeadline) {}

void SocketCore::Close() {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  // Never drained: the eventfd stays readable, so every present and future wait sees it.
  uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
}

void SocketCore::Store(std::atomic<int64_t>& slot, std::optional<TimePoint> d) {
  slot.store(d ? d->time_since_epoch().count() : kNoDeadline, std::memory_order_release);
}

std::optional<TimePoint> SocketCore::Load(const std::atomic<int64_t>& slot) {
  int64_t v = slot.load(std::memory_order_acquire);
  if (v == kNoDeadline) return std::nullopt;
  return TimePoint(Clock::duration(v));
}

Error SocketCore::Check(std::optional<TimePoint> deadline, const Context* ctx) const {
  if (Closed()) return Error(kErrClosed);
  if (ctx) {
    if (Error e = ctx->Err()) return e;
  }
  if (deadline && Clock::now() >= *deadline) return Error(kErrTimeout);
  return Error();
}

Error SocketCore::Wait(short events, std::optional<TimePoint> deadline, const Context* ctx) const {
  for (;;) {
    if (Error e = Check(deadline, ctx)) return e;
    pollfd p[3] = {{fd_.get(), events, 0}, {wake_.get(), POLLIN, 0}, {ctx ? ctx->fd() : -1, POLLIN, 0}};
    timespec ts{};
    timespec* tsp = nullptr;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - Clock::now());
      if (left.count() < 0) left = std::chrono::nanoseconds(0);
      ts.tv_sec = static_cast<time_t>(left.count() / 1000000000);
      ts.tv_nsec = static_cast<long>(left.count() % 1000000000);
      tsp = &ts;
    }
    int n = ::ppoll(p, ctx ? 3 : 2, tsp, nullptr);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("poll", errno);
    }
    if (n == 0) continue;  // the deadline; Check reports it
    if (p[1].revents || p[2].revents) continue;
    if (p[0].revents) return Error();
  }
}

BatchSent SendInBatches(std::span<const std::string_view> datagrams,
                        const std::function<int(std::span<const std::string_view>)>& send,
                        const std::function<Error()>& waitWritable) {
  BatchSent r;
  while (r.sent < datagrams.size()) {
    int n = send(datagrams.subspan(r.sent));
    if (n > 0) {
      r.sent += std::min(static_cast<size_t>(n), datagrams.size() - r.sent);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == ECONNREFUSED) {
      r.err = Error(kErrConnRefused);
      return r;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      r.err = ErrnoError("sendmmsg", errno);
      return r;
    }
    // A full socket (or a call that took nothing): wait for room, as a single send does.
    if (Error e = waitWritable()) {
      r.err = e;
      return r;
    }
  }
  return r;
}

}  // namespace net_detail

// ---------------------------------------------------------------------------------------------------------
// UdpSocket

UdpSocket::UdpSocket(UniqueFd fd, UdpAddr local) : core_(std::move(fd)), local_(local) {}

UdpSocket::~UdpSocket() = default;

Result<std::unique_ptr<UdpSocket>> UdpSocket::Bind(std::string_view ip, uint16_t port) {
  auto fd = BoundSocket("udp", SOCK_DGRAM, ip, port);
  if (!fd) return fd.error();
  UdpAddr local = SockName(fd->get());
  return std::unique_ptr<UdpSocket>(new UdpSocket(std::move(*fd), local));
}

Result<size_t> UdpSocket::Receive(char* buf, size_t cap, UdpAddr* from, const Context* ctx, bool* truncated) {
  std::optional<TimePoint> deadline = core_.ReadDeadline();
  if (Error e = core_.Check(deadline, ctx)) return e;
  for (;;) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    // MSG_TRUNC makes the kernel report the datagram's full length, so truncation is visible.
    ssize_t n = ::recvfrom(core_.fd(), buf, cap, MSG_DONTWAIT | MSG_TRUNC, reinterpret_cast<sockaddr*>(&sa), &len);
    if (n >= 0) {
      if (from) *from = UdpAddr::FromSockaddr(sa);
      if (truncated) *truncated = static_cast<size_t>(n) > cap;
      return std::min(static_cast<size_t>(n), cap);
    }
    if (errno == EINTR) continue;
    // A connected socket reports an earlier datagram's "port unreachable" on the next receive.
    if (errno == ECONNREFUSED) return Error(kErrConnRefused);
    if (errno != EAGAIN && errno != EWOULDBLOCK) return ErrnoError("recvfrom", errno);
    if (Error e = core_.Wait(POLLIN, deadline, ctx)) return e;
  }
}

Result<size_t> UdpSocket::RecvFrom(char* buf, size_t cap, UdpAddr* from, const Context* ctx, bool* truncated) {
  return Receive(buf, cap, from, ctx, truncated);
}

Result<size_t> UdpSocket::Recv(char* buf, size_t cap, const Context* ctx, bool* truncated) {
  return Receive(buf, cap, nullptr, ctx, truncated);
}

Error UdpSocket::Transmit(std::string_view data, const UdpAddr* to) {
  if (core_.Closed()) return Error(kErrClosed);
  sockaddr_in sa{};
  if (to) sa = to->ToSockaddr();
  for (;;) {
    ssize_t n = ::sendto(core_.fd(), data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                         to ? reinterpret_cast<const sockaddr*>(&sa) : nullptr, to ? sizeof sa : 0);
    if (n >= 0) return Error();
    if (errno == EINTR) continue;
    if (errno == ECONNREFUSED) return Error(kErrConnRefused);
    if (errno != EAGAIN && errno != EWOULDBLOCK) return ErrnoError("sendto", errno);
    if (Error e = core_.Wait(POLLOUT, std::nullopt, nullptr)) return e;
  }
}

Result<size_t> UdpSocket::RecvBatch(std::span<DatagramSlot> slots, const Context* ctx) {
  if (slots.empty()) return Error("empty receive batch");
  std::optional<TimePoint> deadline = core_.ReadDeadline();
  if (Error e = core_.Check(deadline, ctx)) return e;
  constexpr size_t kMax = 64;
  const size_t count = std::min(slots.size(), kMax);
  iovec iov[kMax];
  mmsghdr msgs[kMax];
  for (size_t i = 0; i < count; ++i) {
    iov[i] = {slots[i].data, slots[i].size};
    msgs[i] = {};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  for (;;) {
    int n = ::recvmmsg(core_.fd(), msgs, static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
    if (n > 0) {
      for (int i = 0; i < n; ++i) slots[i].size = std::min<size_t>(msgs[i].msg_len, slots[i].size);
      return static_cast<size_t>(n);
    }
    if (n == 0) continue;  // not for datagram sockets; a retry is harmless
    if (errno == EINTR) continue;
    if (errno == ECONNREFUSED) return Error(kErrConnRefused);
    if (errno != EAGAIN && errno != EWOULDBLOCK) return ErrnoError("recvmmsg", errno);
    if (Error e = core_.Wait(POLLIN, deadline, ctx)) return e;
  }
}

BatchSent UdpSocket::SendBatch(std::span<const std::string_view> datagrams) {
  if (core_.Closed()) return {0, Error(kErrClosed)};
  auto send = [this](std::span<const std::string_view> rest) {
    constexpr size_t kMax = 64;
    iovec iov[kMax];
    mmsghdr msgs[kMax];
    const size_t count = std::min(rest.size(), kMax);
    for (size_t i = 0; i < count; ++i) {
      iov[i] = {const_cast<char*>(rest[i].data()), rest[i].size()};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    return ::sendmmsg(core_.fd(), msgs, static_cast<unsigned>(count), MSG_DONTWAIT | MSG_NOSIGNAL);
  };
  return net_detail::SendInBatches(datagrams, send, [this] { return core_.Wait(POLLOUT, std::nullopt, nullptr); });
}

Error UdpSocket::SendTo(std::string_view data, const UdpAddr& to) { return Transmit(data, &to); }

Error UdpSocket::Send(std::string_view data) { return Transmit(data, nullptr); }

Error UdpSocket::Connect(const UdpAddr& to) {
  if (core_.Closed()) return Error(kErrClosed);
  sockaddr_in sa = to.ToSockaddr();
  if (::connect(core_.fd(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    return ErrnoError("connect udp " + to.ToString(), errno);
  }
  return Error();
}

// ---------------------------------------------------------------------------------------------------------
// TcpConn

TcpConn::TcpConn(UniqueFd fd) : core_(std::move(fd)) {
  // Control lines are small and latency matters more than packing them.
  int one = 1;
  ::setsockopt(core_.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void TcpConn::LearnAddresses() {
  local_ = SockName(core_.fd());
  remote_ = PeerName(core_.fd());
}

TcpConn::~TcpConn() = default;

Result<std::unique_ptr<TcpConn>> TcpConn::Dial(std::string_view hostport, const Context* ctx,
                                               std::optional<TimePoint> deadline) {
  std::string where = "dial tcp " + std::string(hostport.substr(0, 64));
  auto addr = UdpAddr::Parse(hostport);
  if (!addr) return Error(where + ": " + addr.error().message());
  if (ctx) {
    if (Error e = ctx->Err()) return e;
  }
  if (deadline && Clock::now() >= *deadline) return Error(kErrTimeout, where + ": i/o timeout");
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return ErrnoError(where + ": socket", errno);
  std::unique_ptr<TcpConn> conn(new TcpConn(std::move(fd)));
  sockaddr_in sa = addr->ToSockaddr();
  if (::connect(conn->fd(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    if (errno != EINPROGRESS) return ErrnoError(where + ": connect", errno);
    Error e = conn->core_.Wait(POLLOUT, deadline, ctx);
    if (Is(e, kErrTimeout)) return Error(kErrTimeout, where + ": i/o timeout");
    if (e) return e;
    int soerr = 0;
    socklen_t len = sizeof soerr;
    if (::getsockopt(conn->fd(), SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) soerr = errno;
    if (soerr != 0) return ErrnoError(where + ": connect", soerr);
  }
  conn->LearnAddresses();
  return conn;
}

bool TcpConn::Interrupt() {
  // Shutting the read side makes a recv blocked in another thread (or its poll) return the end of stream.
  ::shutdown(core_.fd(), SHUT_RD);
  return true;
}

Result<size_t> TcpConn::Read(char* buf, size_t cap) {
  if (cap == 0) return Error("read: zero-length buffer");
  std::optional<TimePoint> deadline = core_.ReadDeadline();
  if (Error e = core_.Check(deadline, nullptr)) return e;
  for (;;) {
    ssize_t n = ::recv(core_.fd(), buf, cap, MSG_DONTWAIT);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) {
      // After Close() our own shutdown also reads as the end of stream; report it as what it is.
      if (core_.Closed()) return Error(kErrClosed);
      return Error(kErrEOF);
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return ErrnoError("read tcp " + remote_.ToString(), errno);
    if (Error e = core_.Wait(POLLIN, deadline, nullptr)) return e;
  }
}

Error TcpConn::Write(std::string_view data) {
  std::optional<TimePoint> deadline = core_.WriteDeadline();
  if (Error e = core_.Check(deadline, nullptr)) return e;
  while (!data.empty()) {
    ssize_t n = ::send(core_.fd(), data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      if (core_.Closed()) return Error(kErrClosed);
      return ErrnoError("write tcp " + remote_.ToString(), errno);
    }
    if (Error e = core_.Wait(POLLOUT, deadline, nullptr)) return e;
  }
  return Error();
}

Error TcpConn::ReadFull(char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    auto r = Read(buf + got, n - got);
    if (!r) {
      if (got > 0 && Is(r.error(), kErrEOF)) return Error(kErrUnexpectedEOF);
      return r.error();
    }
    got += *r;
  }
  return Error();
}

Error TcpConn::CloseWrite() {
  if (core_.Closed()) return Error(kErrClosed);
  if (::shutdown(core_.fd(), SHUT_WR) != 0) return ErrnoError("shutdown", errno);
  return Error();
}

void TcpConn::Close() {
  if (core_.Closed()) return;
  core_.Close();
  ::shutdown(core_.fd(), SHUT_RDWR);
}

// ---------------------------------------------------------------------------------------------------------
// TcpListener

TcpListener::TcpListener(UniqueFd fd, UdpAddr local) : core_(std::move(fd)), local_(local) {}

TcpListener::~TcpListener() = default;

Result<std::unique_ptr<TcpListener>> TcpListener::Listen(std::string_view ip, uint16_t port) {
  auto fd = BoundSocket("tcp", SOCK_STREAM, ip, port);
  if (!fd) return fd.error();
  if (::listen(fd->get(), SOMAXCONN) != 0) {
    return ErrnoError("listen tcp " + std::string(ip) + ":" + std::to_string(port), errno);
  }
  UdpAddr local = SockName(fd->get());
  return std::unique_ptr<TcpListener>(new TcpListener(std::move(*fd), local));
}

Result<std::unique_ptr<TcpConn>> TcpListener::Accept(const Context* ctx) {
  if (Error e = core_.Check(std::nullopt, ctx)) return e;
  for (;;) {
    int fd = ::accept4(core_.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      std::unique_ptr<TcpConn> conn(new TcpConn(UniqueFd(fd)));
      conn->LearnAddresses();
      return conn;
    }
    // A connection reset while queued is the client's problem, not the listener's.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (core_.Closed()) return Error(kErrClosed);
    if (errno != EAGAIN && errno != EWOULDBLOCK) return ErrnoError("accept tcp " + local_.ToString(), errno);
    if (Error e = core_.Wait(POLLIN, std::nullopt, ctx)) return e;
  }
}

void TcpListener::Close() {
  if (core_.Closed()) return;
  core_.Close();
  // On Linux, shutdown of a listening socket stops it listening: queued and new connections are refused.
  ::shutdown(core_.fd(), SHUT_RDWR);
}

}  // namespace tw::base
