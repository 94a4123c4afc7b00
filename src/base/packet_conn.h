// A datagram connection: the operations of a datagram socket that a DTLS implementation needs, so that it
// can run over UDP or over any other carrier of datagrams (the HTTPS packet relay) alike.
//
// Errors: kErrTimeout when a deadline has passed (that call only), kErrShortBuffer when a datagram did not
// fit the buffer (the count says how much was copied; the rest is gone), kErrClosed after Close, or the
// connection's own failure. Implementations are safe for one reader and any number of writers at once.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"
#include "base/sync.h"

namespace tw::base {

inline constexpr Kind kErrShortBuffer{"short buffer"};

// An address as a network name and a text ("udp", "127.0.0.1:5000").
struct NetAddr {
  std::string network;
  std::string address;
  bool operator==(const NetAddr&) const = default;
};

class PacketConn {
 public:
  virtual ~PacketConn() = default;
  // One datagram into buf; *n is the count copied (also with kErrShortBuffer), *from the sender.
  virtual Error ReadFrom(char* buf, size_t cap, size_t* n, NetAddr* from) = 0;
  // One datagram to `to`; returns the count written.
  virtual Result<size_t> WriteTo(std::string_view p, const NetAddr& to) = 0;
  virtual NetAddr LocalAddr() const = 0;
  // nullopt removes the deadline. A deadline change also applies to calls that are waiting.
  virtual Error SetDeadline(std::optional<TimePoint> t) = 0;
  virtual Error SetReadDeadline(std::optional<TimePoint> t) = 0;
  virtual Error SetWriteDeadline(std::optional<TimePoint> t) = 0;
  // Ends every waiting and later call with kErrClosed.
  virtual Error Close() = 0;
};

}  // namespace tw::base
