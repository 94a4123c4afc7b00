// Base64 in the standard and URL-safe alphabets (RFC 4648), padded and unpadded.
//
// Decoding is strict: keys, session identifiers and signatures arrive as Base64, and a lenient decoder
// would let two different texts stand for the same bytes. Any character outside the alphabet (whitespace
// and newlines included), a misplaced or miscounted "=", an impossible length, or non-zero bits after the
// last encoded byte fail with kErrBase64.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tw::base {

// The message reads "illegal base64 data at input byte N", N the offset of the first offending character.
inline constexpr Kind kErrBase64{"illegal base64 data"};

// Bytes are carried in std::string.
std::string Base64StdEncode(std::string_view data);     // standard alphabet, padded
std::string Base64RawStdEncode(std::string_view data);  // standard alphabet, no padding
std::string Base64RawURLEncode(std::string_view data);  // URL-safe alphabet, no padding

Result<std::string> Base64StdDecode(std::string_view text);
Result<std::string> Base64RawStdDecode(std::string_view text);
Result<std::string> Base64RawURLDecode(std::string_view text);

}  // namespace tw::base
