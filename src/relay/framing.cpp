/*
 * Packs datagrams into one request body and unpacks them again, and reads the decimal numbers used
 * in the relay's headers. A body is a plain run of packets, each behind a two-byte length, with no
 * count or trailer, so it ends where the bytes end.
 */
#include "relay/framing.h"

#include <charconv>

#include "relay/errors.h"

namespace tw::relay {

using base::Error;
using base::Result;

Result<std::string> EncodeBatch(const std::vector<std::string>& packets) {
  if (packets.empty() || packets.size() > kMaxBatch) return kErrBatchSize;
  size_t total = 0;
  for (const auto& p : packets) {
    if (p.empty() || p.size() > kMaxPacket) return kErrPacketSize;
    total += 2 + p.size();
  }
  std::string out;
  out.reserve(total);
  for (const auto& p : packets) {
    // The high byte goes first: a length of 300 is written as 01 2C.
    out.push_back(static_cast<char>(p.size() >> 8));
    out.push_back(static_cast<char>(p.size() & 0xff));
    out.append(p);
  }
  return out;
}

Result<std::vector<std::string>> DecodeBatch(std::string_view raw) {
  if (raw.size() > kMaxBatchBody) return kErrBatchTooLarge;
  std::vector<std::string> out;
  while (!raw.empty()) {
    if (raw.size() < 2 || out.size() >= kMaxBatch) return kErrFraming;
    size_t len = (static_cast<size_t>(static_cast<unsigned char>(raw[0])) << 8) | static_cast<unsigned char>(raw[1]);
    raw.remove_prefix(2);
    // Compared with the bytes left before the cut, so a false length cannot yield a shortened
    // packet.
    if (len < 1 || len > kMaxPacket || len > raw.size()) return kErrFraming;
    out.emplace_back(raw.substr(0, len));
    raw.remove_prefix(len);
  }
  if (out.empty()) return kErrEmptyBatch;
  return out;
}

Result<uint64_t> ParseSequence(std::string_view text) {
  // Nineteen digits always fit in 64 bits. "0" is accepted, while "007" and "+7" are refused.
  if (text.empty() || text.size() > 19) return kErrNoncanonicalSequence;
  for (char c : text) {
    if (c < '0' || c > '9') return kErrNoncanonicalSequence;
  }
  if (text.size() > 1 && text[0] == '0') return kErrNoncanonicalSequence;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v > kMaxSequence) return kErrNoncanonicalSequence;
  if (std::to_string(v) != text) return kErrNoncanonicalSequence;
  return v;
}

}  // namespace tw::relay
