// JSON helpers over nlohmann/json: the compact writer of agent output, lenient record decoding with the common
// JSON-to-record rules, and UTF-8 checks. No nlohmann exception leaves these functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/utf8.h"

namespace tw::base {

// Decoding failures: the text is not one JSON value, or a value does not fit its field. The errors carry
// their own Go-like message ("unexpected end of JSON input", "json: cannot unmarshal string into field
// width of type int").
inline constexpr Kind kErrJSONSyntax{"invalid JSON"};
inline constexpr Kind kErrJSONType{"json: cannot unmarshal"};

// Compact JSON text: no spaces; object keys in the order of the value (nlohmann::json: ascending byte order;
// nlohmann::ordered_json: insertion order). Inside strings '<' '>' '&' and U+2028/U+2029 are written as
// \u003c \u003e \u0026 \u2028 \u2029, control characters as \n \r \t \b \f or \u00XX, and invalid UTF-8
// bytes as \ufffd, so that the output is always valid UTF-8 and safe to embed in HTML.
std::string EncodeCompact(const nlohmann::json& v);
// True when text is exactly one JSON value, white space around it allowed. An escaped lone UTF-16 surrogate
// is valid (it decodes as U+FFFD); raw bytes that are not UTF-8 are not.
bool ValidJSON(std::string_view text);
std::string EncodeCompact(const nlohmann::ordered_json& v);

// Decodes one JSON object into registered fields:
//  - the text must be exactly one JSON value (whitespace around allowed); the top-level value must be an
//    object, or null which leaves everything unchanged;
//  - keys match fields exactly, else without regard to case (a key matches the first registered field that
//    equals it under Unicode simple folding); field names must be ASCII; unknown keys are ignored; a later
//    duplicate key overwrites;
//  - null and absent keys leave the field unchanged;
//  - a value of the wrong JSON type, a number with fraction or exponent for an integer field, an out-of-range
//    number and a negative number for an unsigned field fail;
//  - an escaped lone UTF-16 surrogate in a string decodes as U+FFFD.
// A syntax error is found before anything is stored; after a type error, fields decoded before it keep their
// new values.
class RecordDecoder {
 public:
  RecordDecoder();
  ~RecordDecoder();
  RecordDecoder(const RecordDecoder&) = delete;
  RecordDecoder& operator=(const RecordDecoder&) = delete;

  RecordDecoder& Int(std::string_view key, int64_t* dst);
  RecordDecoder& Int(std::string_view key, int* dst);
  RecordDecoder& Uint32(std::string_view key, uint32_t* dst);
  RecordDecoder& Uint64(std::string_view key, uint64_t* dst);
  RecordDecoder& Bool(std::string_view key, bool* dst);
  RecordDecoder& String(std::string_view key, std::string* dst);
  // A nested object decoded with the same rules: `present` becomes true when the key holds an object (null
  // leaves it unchanged); `fields` registers the nested record's fields on the nested decoder (called once,
  // here).
  RecordDecoder& Object(std::string_view key, bool* present, std::function<void(RecordDecoder&)> fields);
  // The value of a key as it stands (any type except null, which leaves dst unchanged).
  RecordDecoder& Raw(std::string_view key, std::optional<nlohmann::json>* dst);

  Error Decode(std::string_view text) const;

  struct Field;

 private:
  friend class RecordWalker;
  enum class Type;
  RecordDecoder& Add(Type type, std::string_view key, void* dst);
  const Field* Lookup(std::string_view key) const;

  std::vector<std::unique_ptr<Field>> fields_;
};

}  // namespace tw::base
