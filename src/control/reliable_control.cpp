#include "control/reliable_control.h"

#include <algorithm>
#include <chrono>

namespace tw::control {

namespace {

using std::chrono::milliseconds;

uint32_t be32(const char* p) {
  auto b = reinterpret_cast<const unsigned char*>(p);
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

void put32(std::string& s, uint32_t v) {
  s.push_back(static_cast<char>(v >> 24));
  s.push_back(static_cast<char>(v >> 16));
  s.push_back(static_cast<char>(v >> 8));
  s.push_back(static_cast<char>(v));
}

}  // namespace

base::Result<ControlFrame> parseControlFrame(std::string_view d) {
  if (d.size() < kControlHeader || d.size() > kMaxControlFrame || d.substr(0, 4) != kControlMagic) {
    return kErrInvalidControlFrame;
  }
  ControlFrame f;
  f.kind = static_cast<uint8_t>(d[4]);
  f.flags = static_cast<uint8_t>(d[5]);
  size_t length = (size_t{static_cast<unsigned char>(d[6])} << 8) | static_cast<unsigned char>(d[7]);
  f.sequence = be32(d.data() + 8);
  f.message = be32(d.data() + 12);
  if (f.sequence == 0 || f.message == 0 || length != d.size() - kControlHeader) return kErrInvalidControlFrame;
  f.payload = d.substr(kControlHeader);
  return f;
}

std::string encodeControlFrame(uint8_t kind, bool final, uint32_t sequence, uint32_t message,
                               std::string_view payload) {
  std::string s;
  s.reserve(kControlHeader + payload.size());
  s.append(kControlMagic);
  s.push_back(static_cast<char>(kind));
  s.push_back(final ? 1 : 0);
  s.push_back(static_cast<char>(payload.size() >> 8));
  s.push_back(static_cast<char>(payload.size()));
  put32(s, sequence);
  put32(s, message);
  s.append(payload);
  return s;
}

base::Clock::duration controlRetransmitInterval(int attempts) {
  if (attempts <= 1) return milliseconds(300);
  if (attempts == 2) return milliseconds(600);
  return milliseconds(1200);
}

base::Error ReliableControl::stop(const base::Kind& why) {
  if (!failure_) failure_ = base::Error(why);
  queued_.clear();
  flight_.clear();
  reorder_.clear();
  incoming_.clear();
  incoming_.shrink_to_fit();
  buffered_ = 0;
  queued_messages_ = 0;
  return failure_;
}

void ReliableControl::Close() {
  if (!failure_) (void)stop(kErrControlClosed);  // stop returns the failure it records; Close reports none
}

base::Error ReliableControl::Queue(std::string_view m) {
  if (failure_) return failure_;
  if (m.empty() || m.size() > kMaxControlMessage || buffered_ + m.size() > kMaxControlBuffered ||
      queued_messages_ >= kMaxControlMessages) {
    return stop(kErrControlLimit);
  }
  uint64_t n = (m.size() + kMaxControlFragment - 1) / kMaxControlFragment;
  if (uint64_t{next_tx_} + n >= (uint64_t{1} << 32) || next_message_ == 0xFFFFFFFFu) {
    return stop(kErrControlExhausted);
  }
  for (size_t off = 0; off < m.size(); off += kMaxControlFragment) {
    std::string_view piece = m.substr(off, kMaxControlFragment);
    Fragment f;
    f.sequence = next_tx_++;
    f.message = next_message_;
    f.final = off + piece.size() == m.size();
    f.payload_size = piece.size();
    f.wire = encodeControlFrame(kControlData, f.final, f.sequence, f.message, piece);
    queued_.push_back(std::move(f));
  }
  next_message_++;
  buffered_ += m.size();
  queued_messages_++;
  return {};
}

base::Result<std::vector<std::string>> ReliableControl::Outgoing(base::TimePoint now) {
  if (failure_) return failure_;
  std::vector<std::string> out;
  size_t fresh = 0;
  while (flight_.size() < kControlWindow && !queued_.empty()) {
    Fragment f = std::move(queued_.front());
    queued_.pop_front();
    f.sent = f.first_sent = now;
    f.attempts = 1;
    out.push_back(f.wire);
    flight_.push_back(std::move(f));
    fresh++;
  }
  // The fragments just moved are at the end of flight and were sent at `now`, so none of them is due.
  for (size_t i = 0; i + fresh < flight_.size(); i++) {
    Fragment& f = flight_[i];
    if (now - f.first_sent >= kControlGiveUp || f.attempts >= kControlMaxAttempts) return stop(kErrControlTimeout);
    if (now - f.sent >= controlRetransmitInterval(f.attempts)) {
      f.attempts++;
      f.sent = now;
      out.push_back(f.wire);
    }
  }
  return out;
}

std::string ReliableControl::ackFrame() const {
  return encodeControlFrame(kControlAck, false, next_rx_ - 1, received_message_, {});
}

base::Result<ControlReceipt> ReliableControl::Receive(std::string_view d) {
  if (failure_) return failure_;
  auto f = parseControlFrame(d);
  if (!f.ok()) return stop(kErrInvalidControlFrame);
  ControlReceipt out;
  base::Error err;
  switch (f->kind) {
    case kControlAck:
      err = receiveAck(*f);
      break;
    case kControlData:
      err = receiveData(*f, d, &out);
      break;
    default:
      err = stop(kErrInvalidControlFrame);
  }
  if (err) return err;
  return out;
}

base::Error ReliableControl::receiveAck(const ControlFrame& f) {
  if (f.flags != 0 || !f.payload.empty() || f.sequence >= next_tx_) return stop(kErrInvalidControlFrame);
  if (f.sequence < ack_sequence_) return {};  // an old acknowledgement overtaken by a newer one
  if (f.sequence == ack_sequence_) {
    return f.message == ack_message_ ? base::Error() : stop(kErrInvalidControlFrame);
  }
  auto it = std::find_if(flight_.begin(), flight_.end(), [&](const Fragment& x) { return x.sequence == f.sequence; });
  if (it == flight_.end() || it->message != f.message) return stop(kErrInvalidControlFrame);
  for (auto p = flight_.begin(); p != std::next(it); ++p) {
    buffered_ -= p->payload_size;
    if (p->final) queued_messages_--;
  }
  flight_.erase(flight_.begin(), std::next(it));
  ack_sequence_ = f.sequence;
  ack_message_ = f.message;
  return {};
}

base::Error ReliableControl::receiveData(const ControlFrame& f, std::string_view d, ControlReceipt* out) {
  if (f.flags > 1 || f.payload.empty() || f.payload.size() > kMaxControlFragment) {
    return stop(kErrInvalidControlFrame);
  }
  if (f.sequence < next_rx_) {
    // Already delivered: the peer missed our acknowledgement, so repeat it.
    out->ack = ackFrame();
    return {};
  }
  if (uint64_t{f.sequence} >= uint64_t{next_rx_} + kControlWindow) return stop(kErrInvalidControlFrame);
  auto [slot, fresh] = reorder_.try_emplace(f.sequence);
  if (!fresh) {
    if (slot->second.wire != d) return stop(kErrInvalidControlFrame);
  } else {
    slot->second = Stored{f.message, f.flags == 1, std::string(f.payload), std::string(d)};
  }

  bool delivered = false;
  uint32_t last_message = 0;
  for (auto it = reorder_.find(next_rx_); it != reorder_.end(); it = reorder_.find(next_rx_)) {
    Stored s = std::move(it->second);
    reorder_.erase(it);
    if (s.message != rx_message_ || incoming_.size() + s.payload.size() > kMaxControlMessage ||
        next_rx_ == 0xFFFFFFFFu) {
      return stop(kErrInvalidControlFrame);
    }
    incoming_ += s.payload;
    last_message = s.message;
    delivered = true;
    next_rx_++;
    if (s.final) {
      out->messages.push_back(std::move(incoming_));
      incoming_.clear();
      if (rx_message_ == 0xFFFFFFFFu) return stop(kErrInvalidControlFrame);
      rx_message_++;
    }
  }
  if (delivered) received_message_ = last_message;
  if (next_rx_ > 1) out->ack = ackFrame();
  return {};
}

}  // namespace tw::control
