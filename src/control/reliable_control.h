// ReliableControl: ordered, reliable whole messages over lossy DTLS datagrams, as TWC1 frames.
//
//   0  4  magic "TWC1"
//   4  1  kind: 1 data, 2 acknowledgement
//   5  1  flags: data 1 on the last fragment of a message, else 0; acknowledgement 0
//   6  2  payload length: data 1..1000, acknowledgement 0; always the frame's length minus 16
//   8  4  sequence: a data fragment's number; an acknowledgement's highest sequence received in order
//  12  4  message: the fragment's message number; for an acknowledgement that of its highest fragment
//  16  n  payload (data only)
//
// All integers are big-endian; sequence and message are never 0 and count up from 1 without gaps in each
// direction. A message of 1..65,536 bytes is cut into fragments of 1,000 bytes; at most 8 fragments are in
// flight, retransmitted 300, 600 and then every 1,200 ms, given up 20 s after the first sending or after
// 20 transmissions. The receiver keeps fragments nextRx..nextRx+7 and answers with cumulative
// acknowledgements.
//
// A pure state machine: no I/O and no clock (the owner passes the time to Outgoing). Not thread-safe: the
// owner serialises every call. Any violation, by the local caller or by the peer, fails the engine for good:
// the first failure is kept, every buffer is dropped, and every later call returns that failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sync.h"

namespace tw::control {

inline constexpr base::Kind kErrControlLimit{"control message/queue limit exceeded"};
inline constexpr base::Kind kErrControlExhausted{"control sequence exhausted"};
inline constexpr base::Kind kErrControlTimeout{"control delivery timed out"};
inline constexpr base::Kind kErrInvalidControlFrame{"invalid control frame"};
inline constexpr base::Kind kErrControlClosed{"control closed"};

inline constexpr std::string_view kControlMagic = "TWC1";
inline constexpr uint8_t kControlData = 1, kControlAck = 2;
inline constexpr size_t kControlHeader = 16;
inline constexpr size_t kMaxControlFragment = 1000;
inline constexpr size_t kMaxControlFrame = kControlHeader + kMaxControlFragment;  // 1016
inline constexpr size_t kMaxControlMessage = 65536;
inline constexpr size_t kMaxControlBuffered = 262144;
inline constexpr size_t kMaxControlMessages = 32;
inline constexpr size_t kControlWindow = 8;
inline constexpr int kControlMaxAttempts = 20;
inline constexpr base::Clock::duration kControlGiveUp = std::chrono::seconds(20);

// One decoded TWC1 frame whose header passed the common checks (length, magic, non-zero numbers, length
// field). The kind-specific rules are the engine's.
struct ControlFrame {
  uint8_t kind = 0;
  uint8_t flags = 0;
  uint32_t sequence = 0;
  uint32_t message = 0;
  std::string_view payload;  // points into the parsed datagram
};

// kErrInvalidControlFrame unless the datagram is a frame with a well-formed header.
base::Result<ControlFrame> parseControlFrame(std::string_view datagram);
// The wire form; flags is 1 when final. payload must be at most 1,000 bytes.
std::string encodeControlFrame(uint8_t kind, bool final, uint32_t sequence, uint32_t message, std::string_view payload);

// The retransmission interval after a fragment's attempts-th sending.
base::Clock::duration controlRetransmitInterval(int attempts);

// What one received datagram gives back.
struct ControlReceipt {
  std::optional<std::string> ack;     // an acknowledgement frame to transmit, if any
  std::vector<std::string> messages;  // messages completed by this datagram, in order
};

class ReliableControl {
 public:
  ReliableControl() = default;

  // Takes a whole message for sending (it goes out at the next Outgoing).
  base::Error Queue(std::string_view message);
  // The frames to transmit now: first sendings, then retransmissions that are due.
  base::Result<std::vector<std::string>> Outgoing(base::TimePoint now);
  // Handles one received datagram.
  base::Result<ControlReceipt> Receive(std::string_view datagram);
  // Fails the engine with kErrControlClosed unless it has failed already.
  void Close();
  base::Error Err() const { return failure_; }

  // Message number of the last fragment delivered in order (0 before any).
  uint32_t lastReceivedMessage() const { return received_message_; }
  // Payload bytes queued or in flight and not yet acknowledged.
  size_t buffered() const { return buffered_; }
  size_t inFlight() const { return flight_.size(); }
  // Messages queued and not yet fully acknowledged.
  size_t unacknowledgedMessages() const { return queued_messages_; }

 private:
  friend struct ReliableControlTestPeer;  // reaches the far ends of the number space
  struct Fragment {
    uint32_t sequence = 0;
    uint32_t message = 0;
    bool final = false;
    size_t payload_size = 0;
    std::string wire;  // retransmissions send these same bytes
    base::TimePoint sent{};
    base::TimePoint first_sent{};
    int attempts = 0;
  };
  struct Stored {
    uint32_t message = 0;
    bool final = false;
    std::string payload;
    std::string wire;
  };

  base::Error stop(const base::Kind& why);
  base::Error receiveAck(const ControlFrame& f);
  base::Error receiveData(const ControlFrame& f, std::string_view datagram, ControlReceipt* out);
  std::string ackFrame() const;

  uint32_t next_tx_ = 1;
  uint32_t next_message_ = 1;
  uint32_t next_rx_ = 1;
  uint32_t rx_message_ = 1;
  uint32_t ack_sequence_ = 0;
  uint32_t ack_message_ = 0;
  uint32_t received_message_ = 0;
  std::deque<Fragment> queued_;
  std::deque<Fragment> flight_;
  std::map<uint32_t, Stored> reorder_;
  std::string incoming_;
  size_t buffered_ = 0;
  size_t queued_messages_ = 0;
  base::Error failure_;
};

}  // namespace tw::control
