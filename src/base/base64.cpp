#include "base/base64.h"

#include <array>
#include <cstdint>

namespace tw::base {
namespace {

constexpr std::string_view kStdAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURLAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr uint8_t kInvalid = 0xff;

using DecodeTable = std::array<uint8_t, 256>;

constexpr DecodeTable MakeTable(std::string_view alphabet) {
  DecodeTable t{};
  for (auto& v : t) v = kInvalid;
  for (size_t i = 0; i < alphabet.size(); ++i) t[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
  return t;
}

constexpr DecodeTable kStdTable = MakeTable(kStdAlphabet);
constexpr DecodeTable kURLTable = MakeTable(kURLAlphabet);

std::string Encode(std::string_view data, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest == 1) {
    uint32_t v = uint32_t{p[i]} << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

Error Corrupt(size_t offset) {
  return Error(kErrBase64, "illegal base64 data at input byte " + std::to_string(offset));
}

Result<std::string> Decode(std::string_view text, const DecodeTable& table, bool padded) {
  size_t data_len = text.size();
  // At most two "=" and only at the very end; everything before them must be alphabet characters.
  if (padded) {
    while (data_len > 0 && text.size() - data_len < 2 && text[data_len - 1] == '=') --data_len;
  }
  // Characters are checked before the length so that the error points at the real fault.
  for (size_t i = 0; i < data_len; ++i) {
    if (table[static_cast<uint8_t>(text[i])] == kInvalid) return Corrupt(i);
  }
  // Padded text comes in whole quanta; name the start of the incomplete one.
  if (padded && text.size() % 4 != 0) return Corrupt(text.size() / 4 * 4);
  size_t rest = data_len % 4;
  if (rest == 1) return Corrupt(data_len - 1);

  std::string out;
  out.reserve(data_len / 4 * 3 + 2);
  size_t i = 0;
  for (; i + 4 <= data_len; i += 4) {
    uint32_t v = (uint32_t{table[static_cast<uint8_t>(text[i])]} << 18) |
                 (uint32_t{table[static_cast<uint8_t>(text[i + 1])]} << 12) |
                 (uint32_t{table[static_cast<uint8_t>(text[i + 2])]} << 6) | table[static_cast<uint8_t>(text[i + 3])];
    out += static_cast<char>(v >> 16);
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v);
  }
  if (rest == 2) {
    uint32_t a = table[static_cast<uint8_t>(text[i])], b = table[static_cast<uint8_t>(text[i + 1])];
    if (b & 0x0f) return Corrupt(i + 1);
    out += static_cast<char>((a << 2) | (b >> 4));
  } else if (rest == 3) {
    uint32_t a = table[static_cast<uint8_t>(text[i])], b = table[static_cast<uint8_t>(text[i + 1])],
             c = table[static_cast<uint8_t>(text[i + 2])];
    if (c & 0x03) return Corrupt(i + 2);
    out += static_cast<char>((a << 2) | (b >> 4));
    out += static_cast<char>(((b & 0x0f) << 4) | (c >> 2));
  }
  return out;
}

}  // namespace

std::string Base64StdEncode(std::string_view data) { return Encode(data, kStdAlphabet, true); }
std::string Base64RawStdEncode(std::string_view data) { return Encode(data, kStdAlphabet, false); }
std::string Base64RawURLEncode(std::string_view data) { return Encode(data, kURLAlphabet, false); }

Result<std::string> Base64StdDecode(std::string_view text) { return Decode(text, kStdTable, true); }
Result<std::string> Base64RawStdDecode(std::string_view text) { return Decode(text, kStdTable, false); }
Result<std::string> Base64RawURLDecode(std::string_view text) { return Decode(text, kURLTable, false); }

}  // namespace tw::base
