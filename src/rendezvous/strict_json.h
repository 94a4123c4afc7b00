// Strict decoding of JSON from peers and from the account service.
//
// A text is accepted only when it is valid UTF-8, holds exactly one value (white space may follow), nests
// no deeper than 16 levels, never repeats a member name within one object (compared after case folding), and
// names only members that the destination record declares. Member names match field names without regard
// to case. Loose decoders let two texts with different meanings pass as one (a second "kind", a trailing
// value); for signed signals that would let the service or a peer smuggle content past the signature.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tw::rendezvous {

// Fixed errors of the structural walk.
inline constexpr base::Kind kErrInvalidUTF8{"invalid UTF-8"};
inline constexpr base::Kind kErrTrailingJSON{"trailing JSON"};
inline constexpr base::Kind kErrNestingLimit{"JSON nesting limit exceeded"};
inline constexpr base::Kind kErrDuplicateField{"duplicate JSON field"};
inline constexpr base::Kind kErrInvalidDelimiter{"invalid JSON delimiter"};
// The decoder's own errors carry their own text: the tokenizer's syntax message (base::kErrJSONSyntax),
// `json: unknown field "x"` (kErrUnknownField), "json: cannot unmarshal string into field version of type
// int" (base::kErrJSONType).
inline constexpr base::Kind kErrUnknownField{"json: unknown field"};

// The top-level value has depth 0; elements and member values have their container's depth plus 1.
inline constexpr int kMaxJSONDepth = 16;

// The fields of a destination record. Register each field once with its JSON member name (lower case, as
// the record's JSON form writes it); the pointers must outlive the decode. Decoding follows the usual
// JSON-to-record rules: null or an absent member leaves a field unchanged (the optional forms reset to
// empty on null, so callers can tell "false" from "missing"); a value of another JSON type fails; integer
// fields take only integer literals in their range (1.0, 1e2 and -0 for an unsigned field fail).
class StrictRecord {
 public:
  StrictRecord();
  ~StrictRecord();
  StrictRecord(StrictRecord&&) noexcept;
  StrictRecord& operator=(StrictRecord&&) noexcept;

  StrictRecord& Int(std::string_view name, int* dst);
  StrictRecord& Int(std::string_view name, int64_t* dst);
  StrictRecord& Uint64(std::string_view name, uint64_t* dst);
  StrictRecord& Bool(std::string_view name, bool* dst);
  StrictRecord& Bool(std::string_view name, std::optional<bool>* dst);
  StrictRecord& String(std::string_view name, std::string* dst);
  // A nested record: *present becomes true for an object and false for null; `fields` registers the nested
  // record's fields (called only when the member holds an object). Unknown members are refused in it too.
  StrictRecord& Object(std::string_view name, bool* present, std::function<void(StrictRecord&)> fields);

 private:
  friend class RecordDecoding;
  struct Field;
  std::vector<Field> fields_;
};

// The structural walk of text: exactly one value followed only by white space, depth at most 16, no
// repeated member names after case folding. Assumes nothing about UTF-8 (DecodeStrictJSON checks it
// first). Errors: kErrNestingLimit, kErrDuplicateField, kErrInvalidDelimiter, kErrTrailingJSON, or the
// tokenizer's own syntax error (base::kErrJSONSyntax).
base::Error walkJSON(std::string_view text);

// Checks text with the strict rules and decodes it into record. The first failing rule gives the error:
// kErrInvalidUTF8, then the walk's errors, then the decoder's (kErrUnknownField, base::kErrJSONType). A record
// may be partly written when decoding fails; callers drop it.
base::Error DecodeStrictJSON(std::string_view text, const StrictRecord& record);

}  // namespace tw::rendezvous
