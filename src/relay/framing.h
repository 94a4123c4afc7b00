// The relay's wire format: batch bodies and sequence numbers. Pure functions over outside bytes.
//
// A batch is 1 to 32 records back to back, each a 2-byte big-endian length L (1 to 1200) followed by L
// bytes of datagram; nothing before, between or after them. Sequence numbers travel as canonical decimal
// text: digits only, no sign, no leading zero (except "0"), at most 2^63 - 1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tw::relay {

inline constexpr size_t kMaxBatch = 32;
inline constexpr size_t kMaxPacket = 1200;
inline constexpr size_t kMaxBatchBody = kMaxBatch * (kMaxPacket + 2);  // 38464
inline constexpr uint64_t kMaxSequence = 9223372036854775807ULL;       // 2^63 - 1

// The body for 1 to 32 datagrams of 1 to 1200 bytes: kErrBatchSize / kErrPacketSize otherwise.
base::Result<std::string> EncodeBatch(const std::vector<std::string>& packets);

// The datagrams of a body: kErrBatchTooLarge over 38464 bytes, kErrFraming for malformed records,
// kErrEmptyBatch for an empty body.
base::Result<std::vector<std::string>> DecodeBatch(std::string_view raw);

// A canonical decimal sequence number, else kErrNoncanonicalSequence.
base::Result<uint64_t> ParseSequence(std::string_view text);

}  // namespace tw::relay
