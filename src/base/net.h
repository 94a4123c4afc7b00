// IPv4 sockets with deadlines: UDP for media, TCP for the loopback bridge.
//
// Every socket is non-blocking underneath; blocking calls wait in poll() on the socket, an internal eventfd
// that Close() makes readable, and (when given) a context's fd. So Close() from any thread ends blocked and
// later calls at once with kErrClosed, and a cancelled context ends them with its error. The descriptor
// itself stays open until destruction, so a concurrent call never touches a recycled descriptor number.
//
// Deadlines are read when a call starts waiting: setting one applies to calls made afterwards.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/sync.h"

namespace tw::base {

// ReadFull hit the end of the stream after some but not all bytes.
inline constexpr Kind kErrUnexpectedEOF{"unexpected EOF"};
// A send on a connected UDP socket after the peer's port answered "unreachable": that datagram was not
// sent. An unconnected socket would have lost it silently.
inline constexpr Kind kErrConnRefused{"connection refused"};

// A strict dotted quad: four decimal numbers 0-255, no leading zeros, nothing else. Result in host order.
Result<uint32_t> ParseIPv4(std::string_view literal);

struct UdpAddr {
  uint32_t ip = 0;  // host byte order
  uint16_t port = 0;

  // "1.2.3.4:5": an IPv4 literal and a decimal port; names and IPv6 are refused.
  static Result<UdpAddr> Parse(std::string_view hostport);
  std::string ToString() const;
  sockaddr_in ToSockaddr() const;
  static UdpAddr FromSockaddr(const sockaddr_in& sa);
  bool operator==(const UdpAddr&) const = default;
};

// One datagram's buffer in a batch receive.
struct DatagramSlot {
  char* data;
  size_t size;
};

// The outcome of sending datagrams in order: how many went out before the first failure, and that failure
// (none when all went). The datagram at index `sent` was not sent.
struct BatchSent {
  size_t sent = 0;
  Error err;
};

namespace net_detail {

// The batching of UdpSocket::SendBatch over a sendmmsg-like call: send(rest) returns how many datagrams of
// rest went out (a short count leaves the others for the next call, which reports what stopped it) or -1
// with errno set; EINTR retries, EAGAIN waits with waitWritable, ECONNREFUSED is kErrConnRefused.
BatchSent SendInBatches(std::span<const std::string_view> datagrams,
                        const std::function<int(std::span<const std::string_view>)>& send,
                        const std::function<Error()>& waitWritable);

// What every socket shares: the descriptor, the close flag with its wake-up eventfd, and the deadlines.
class SocketCore {
 public:
  explicit SocketCore(UniqueFd fd);
  int fd() const { return fd_.get(); }
  // Idempotent; wakes every blocked wait.
  void Close();
  bool Closed() const { return closed_.load(std::memory_order_acquire); }
  void SetReadDeadline(std::optional<TimePoint> d) { Store(read_deadline_, d); }
  void SetWriteDeadline(std::optional<TimePoint> d) { Store(write_deadline_, d); }
  std::optional<TimePoint> ReadDeadline() const { return Load(read_deadline_); }
  std::optional<TimePoint> WriteDeadline() const { return Load(write_deadline_); }
  // Checks, in this order, that the socket is open, the context is running and the deadline has not passed.
  Error Check(std::optional<TimePoint> deadline, const Context* ctx) const;
  // Waits until the descriptor reports `events` (or an error condition); otherwise the error of Check.
  Error Wait(short events, std::optional<TimePoint> deadline, const Context* ctx) const;

 private:
  static void Store(std::atomic<int64_t>& slot, std::optional<TimePoint> d);
  static std::optional<TimePoint> Load(const std::atomic<int64_t>& slot);

  UniqueFd fd_;
  UniqueFd wake_;
  std::atomic<bool> closed_{false};
  std::atomic<int64_t> read_deadline_;
  std::atomic<int64_t> write_deadline_;
};

}  // namespace net_detail

// A UDP socket. Thread-safe: one reader and any number of senders may use it at once.
class UdpSocket {
 public:
  // ip is an IPv4 literal ("0.0.0.0" for all interfaces, "127.0.0.1"); port 0 picks an ephemeral port.
  // SO_REUSEADDR stays off, so a port in use fails to bind.
  static Result<std::unique_ptr<UdpSocket>> Bind(std::string_view ip, uint16_t port);
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  uint16_t LocalPort() const { return local_.port; }
  // The address bound (0.0.0.0 for all interfaces); Connect does not change it.
  UdpAddr LocalAddr() const { return local_; }
  void SetReadDeadline(std::optional<TimePoint> deadline) { core_.SetReadDeadline(deadline); }

  // One datagram. A datagram longer than cap yields its first cap bytes; *truncated (when given) says so.
  // kErrTimeout when the read deadline passes, kErrClosed after Close(), ctx's error when it ends.
  Result<size_t> RecvFrom(char* buf, size_t cap, UdpAddr* from, const Context* ctx = nullptr,
                          bool* truncated = nullptr);
  Error SendTo(std::string_view data, const UdpAddr& to);
  // Fixes the peer: Send goes there and Recv takes datagrams only from it.
  Error Connect(const UdpAddr& to);
  Error Send(std::string_view data);
  Result<size_t> Recv(char* buf, size_t cap, const Context* ctx = nullptr, bool* truncated = nullptr);

  // A burst in one call (recvmmsg): waits like Recv for the first datagram, then takes those already queued
  // behind it, up to slots.size(). slots[i].size is the slot's capacity on entry and the datagram's length,
  // cut to that capacity as Recv cuts it, on return. Returns how many slots were filled (at least 1).
  Result<size_t> RecvBatch(std::span<DatagramSlot> slots, const Context* ctx = nullptr);
  // Sends datagrams in order on the connected socket, as many per call as the kernel takes (sendmmsg), and
  // waits for room on a full socket as Send does; see net_detail::SendInBatches.
  BatchSent SendBatch(std::span<const std::string_view> datagrams);

  void Close() { core_.Close(); }
  bool Closed() const { return core_.Closed(); }
  int fd() const { return core_.fd(); }

 private:
  UdpSocket(UniqueFd fd, UdpAddr local);
  Result<size_t> Receive(char* buf, size_t cap, UdpAddr* from, const Context* ctx, bool* truncated);
  Error Transmit(std::string_view data, const UdpAddr* to);

  net_detail::SocketCore core_;
  UdpAddr local_;
};

// A TCP connection (used on loopback). Read never returns 0 bytes: kErrEOF at the peer's end of stream.
// One reader and one writer may work at once; Close() may come from any thread.
class TcpConn : public Reader, public Writer {
 public:
  // hostport is "IPv4:port". The dial gives up when ctx ends (its error) or the deadline passes (kErrTimeout).
  static Result<std::unique_ptr<TcpConn>> Dial(std::string_view hostport, const Context* ctx = nullptr,
                                               std::optional<TimePoint> deadline = std::nullopt);
  ~TcpConn() override;
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;

  Result<size_t> Read(char* buf, size_t cap) override;
  // Ends a blocked Read, and every later one, with the end of stream while writing still works: a session
  // stops its reader this way and may still send its last line.
  bool Interrupt() override;
  // Writes all of data; a deadline passing midway leaves a prefix written and returns kErrTimeout.
  Error Write(std::string_view data) override;
  // Exactly n bytes: kErrEOF when the stream ended before the first, kErrUnexpectedEOF after some.
  Error ReadFull(char* buf, size_t n);
  void SetReadDeadline(std::optional<TimePoint> deadline) { core_.SetReadDeadline(deadline); }
  void SetWriteDeadline(std::optional<TimePoint> deadline) { core_.SetWriteDeadline(deadline); }
  void SetDeadline(std::optional<TimePoint> deadline) {
    SetReadDeadline(deadline);
    SetWriteDeadline(deadline);
  }
  // The half-close: the peer reads the end of stream and may still send.
  Error CloseWrite();
  // Ends the connection both ways at once (the peer sees the end of stream) and wakes blocked calls.
  void Close();
  bool Closed() const { return core_.Closed(); }
  std::string RemoteAddress() const { return remote_.ToString(); }
  std::string LocalAddress() const { return local_.ToString(); }
  int fd() const { return core_.fd(); }

 private:
  friend class TcpListener;
  explicit TcpConn(UniqueFd fd);
  void LearnAddresses();

  net_detail::SocketCore core_;
  UdpAddr local_;
  UdpAddr remote_;
};

class TcpListener {
 public:
  // ip is an IPv4 literal; port 0 picks an ephemeral port.
  static Result<std::unique_ptr<TcpListener>> Listen(std::string_view ip, uint16_t port);
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  uint16_t Port() const { return local_.port; }
  // "IP:PORT" of the bound address, e.g. "127.0.0.1:40123".
  std::string Address() const { return local_.ToString(); }
  // kErrClosed after Close(); ctx's error when it ends.
  Result<std::unique_ptr<TcpConn>> Accept(const Context* ctx = nullptr);
  // Stops listening at once (new dials are refused) and wakes a blocked Accept.
  void Close();

 private:
  TcpListener(UniqueFd fd, UdpAddr local);

  net_detail::SocketCore core_;
  UdpAddr local_;
};

}  // namespace tw::base
