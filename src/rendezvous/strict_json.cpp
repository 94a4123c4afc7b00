/*
 * Checks a JSON text in two passes and writes its members through pointers that the caller
 * registered. The first pass streams the text through a handler that holds one name set per open
 * container and stops at the first structural fault. The second builds an ordered document and
 * hands each member to the setter registered under the same folded name; nested objects repeat
 * this with a record built on the spot. The tree is built only from text that passed the walk, so
 * its depth is bounded and no repeated name can be merged unseen.
 */
#include "rendezvous/strict_json.h"

#include <limits>
#include <nlohmann/json.hpp>
#include <type_traits>
#include <unordered_set>

#include "base/json.h"
#include "rendezvous/unicode.h"

namespace tw::rendezvous {

using base::Error;
// Document order matters for which error comes first, so the decoding pass keeps members in order.
using Json = nlohmann::ordered_json;

// One registered member. The folded form is what incoming names are compared with, while the name
// as given goes into error paths. The setter checks the type and writes the destination, whose
// pointer it holds without owning it.
struct StrictRecord::Field {
  std::string name;
  std::string folded;
  std::function<Error(const Json& value, const std::string& path)> set;
};

// These are defaulted here because Field is complete only in this file, and destroying or moving
// the vector of fields needs the complete type.
StrictRecord::StrictRecord() = default;
StrictRecord::~StrictRecord() = default;
StrictRecord::StrictRecord(StrictRecord&&) noexcept = default;
StrictRecord& StrictRecord::operator=(StrictRecord&&) noexcept = default;

namespace {

// The three number kinds share one word, so 1.5 sent to an int field is reported as a number that
// does not fit the type.
std::string_view jsonTypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      return "null";
  }
}

Error typeError(const Json& v, const std::string& path, std::string_view type) {
  return Error(base::kErrJSONType, "json: cannot unmarshal " + std::string(jsonTypeName(v)) + " into field " + path +
                                       " of type " + std::string(type));
}

// Stores an integer literal that fits T; floats (1.0, 1e2) and out-of-range literals fail.
template <typename T>
bool integerIn(const Json& v, T* out) {
  // The comparison is made in uint64_t before the cast. For an int, 2147483647 passes and
  // 2147483648 fails, where casting first would have changed the value.
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return false;
    *out = static_cast<T>(u);
    return true;
  }
  // This test also holds for unsigned values, so it must come after the branch above.
  if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    // Non-negative literals arrive as unsigned; a signed one here is negative or "-0", neither of which an
    // unsigned field takes.
    if constexpr (std::is_unsigned_v<T>) {
      return false;
    } else {
      if (i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
          i > static_cast<int64_t>(std::numeric_limits<T>::max())) {
        return false;
      }
      *out = static_cast<T>(i);
      return true;
    }
  }
  // Floats end here, and so do integer literals too large for 64 bits, which the parser stores as
  // floating point.
  return false;
}

// The setter keeps a view of the type name, not a copy, so callers pass string literals.
template <typename T>
std::function<Error(const Json&, const std::string&)> integerField(T* dst, std::string_view type) {
  return [dst, type](const Json& v, const std::string& path) -> Error {
    if (v.is_null()) return {};
    if (!integerIn(v, dst)) {
      return typeError(v, path, type);
    }
    return {};
  };
}

// Tracks the structure while the tokenizer reads the text once.
class Walker final : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t) override { return scalar(); }
  bool number_unsigned(number_unsigned_t) override { return scalar(); }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool string(string_t&) override { return scalar(); }
  bool binary(binary_t&) override { return scalar(); }

  bool start_object(std::size_t) override { return open(); }
  // A name is reported only between the start and end of its object, so the top of the stack is
  // that object's set and the stack is not empty.
  bool key(string_t& name) override {
    // Escapes are already resolved here, so "\u006bind" and "kind" collide as they should.
    if (!stack_.back().insert(foldCase(name)).second) return fail(kErrDuplicateField);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }

  // Once the top-level value has ended, whatever else the tokenizer objects to is trailing text,
  // so that test comes before the message is looked at.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    if (complete_) return fail(kErrTrailingJSON);
    std::string_view what = ex.what();
    // The tokenizer met a delimiter where a value must begin ("]", "[1,]", "{\"a\":}").
    constexpr std::string_view kAtValue = "while parsing value - unexpected '";
    // This relies on the wording of the library's message. For "[1,]" the prefix is followed by ]
    // and a closing quote; checking the quote as well keeps a longer token from matching, and the
    // length test keeps both reads inside the message.
    size_t at = what.find(kAtValue);
    if (at != std::string_view::npos && at + kAtValue.size() + 1 < what.size()) {
      char token = what[at + kAtValue.size()];
      if ((token == ']' || token == '}' || token == ',' || token == ':') && what[at + kAtValue.size() + 1] == '\'') {
        return fail(kErrInvalidDelimiter);
      }
    }
    err_ = Error(base::kErrJSONSyntax, std::string(what));
    return false;
  }

  Error err() const { return err_; }

 private:
  // Returning false makes the tokenizer stop, so the first error recorded is the one reported.
  bool fail(const base::Kind& kind) {
    err_ = kind;
    return false;
  }
  // The depth of a value is the number of containers open around it.
  bool depthOK() { return stack_.size() <= static_cast<size_t>(kMaxJSONDepth); }
  bool scalar() {
    if (!depthOK()) return fail(kErrNestingLimit);
    if (stack_.empty()) complete_ = true;
    return true;
  }
  // The check runs before the push. With 16 containers open a 17th may still start, since its own
  // depth is 16, but a value inside it finds 17 entries and fails.
  bool open() {
    if (!depthOK()) return fail(kErrNestingLimit);
    stack_.emplace_back();
    return true;
  }
  bool close() {
    stack_.pop_back();
    if (stack_.empty()) complete_ = true;
    return true;
  }

  // One entry per open container: the folded member names seen so far (always empty for arrays).
  std::vector<std::unordered_set<std::string>> stack_;
  // Set when the top-level value ends; parse_error reads it to tell trailing text from a broken
  // value.
  bool complete_ = false;
  Error err_;
};

}  // namespace

// Stays outside the unnamed namespaces because StrictRecord names this class as its friend, which
// gives it access to Field and fields_.
class RecordDecoding {
 public:
  // Members are handled in document order and the first fault ends the work, with earlier members
  // already written. Paths use the registered spelling: prefix "a." and field "b" give "a.b", even
  // when the text says "B".
  static Error decodeObject(const StrictRecord& record, const Json& object, const std::string& prefix) {
    for (const auto& [name, value] : object.items()) {
      std::string folded = foldCase(name);
      const StrictRecord::Field* field = nullptr;
      for (const auto& f : record.fields_) {
        if (f.folded == folded) {
          field = &f;
          break;
        }
      }
      // Dumping the name as JSON adds the quotes and escapes control characters, so the message
      // stays on one line.
      if (!field) return Error(kErrUnknownField, "json: unknown field " + Json(name).dump());
      if (Error err = field->set(value, prefix + field->name)) return err;
    }
    return {};
  }

  static void add(StrictRecord& record, std::string_view name,
                  std::function<Error(const Json&, const std::string&)> set) {
    record.fields_.push_back(StrictRecord::Field{std::string(name), foldCase(name), std::move(set)});
  }
};

StrictRecord& StrictRecord::Int(std::string_view name, int* dst) {
  RecordDecoding::add(*this, name, integerField(dst, "int"));
  return *this;
}

StrictRecord& StrictRecord::Int(std::string_view name, int64_t* dst) {
  RecordDecoding::add(*this, name, integerField(dst, "int64"));
  return *this;
}

StrictRecord& StrictRecord::Uint64(std::string_view name, uint64_t* dst) {
  RecordDecoding::add(*this, name, integerField(dst, "uint64"));
  return *this;
}

StrictRecord& StrictRecord::Bool(std::string_view name, bool* dst) {
  RecordDecoding::add(*this, name, [dst](const Json& v, const std::string& path) -> Error {
    if (v.is_null()) return {};
    if (!v.is_boolean()) return typeError(v, path, "bool");
    *dst = v.get<bool>();
    return {};
  });
  return *this;
}

StrictRecord& StrictRecord::Bool(std::string_view name, std::optional<bool>* dst) {
  RecordDecoding::add(*this, name, [dst](const Json& v, const std::string& path) -> Error {
    if (v.is_null()) {
      dst->reset();
      return {};
    }
    if (!v.is_boolean()) return typeError(v, path, "bool");
    *dst = v.get<bool>();
    return {};
  });
  return *this;
}

StrictRecord& StrictRecord::String(std::string_view name, std::string* dst) {
  RecordDecoding::add(*this, name, [dst](const Json& v, const std::string& path) -> Error {
    if (v.is_null()) return {};
    if (!v.is_string()) return typeError(v, path, "string");
    *dst = v.get<std::string>();
    return {};
  });
  return *this;
}

// The callback is stored and runs during decoding, so whatever it captures by reference must still
// be alive then.
StrictRecord& StrictRecord::Object(std::string_view name, bool* present, std::function<void(StrictRecord&)> fields) {
  RecordDecoding::add(*this, name,
                      [present, fields = std::move(fields)](const Json& v, const std::string& path) -> Error {
                        if (v.is_null()) {
                          *present = false;
                          return {};
                        }
                        if (!v.is_object()) return typeError(v, path, "object");
                        *present = true;
                        // The nested record lives only for this call; the values survive because
                        // its setters write through the caller's pointers.
                        StrictRecord nested;
                        fields(nested);
                        return RecordDecoding::decodeObject(nested, v, path + ".");
                      });
  return *this;
}

Error walkJSON(std::string_view text) {
  // The tokenizer takes a NUL byte for the end of input. JSON has no place for a raw NUL (inside a string
  // it is an unescaped control character), so the text up to it must be complete and the NUL is trailing.
  size_t nul = text.find('\0');
  Walker walker;
  try {
    std::string_view head = text.substr(0, nul);
    // The last argument demands the end of input after the value. With a NUL, "1" before it parses
    // and gives the trailing error, while "[1" before it is incomplete and gives a syntax error.
    if (nlohmann::json::sax_parse(head.begin(), head.end(), &walker, nlohmann::json::input_format_t::json, true)) {
      return nul == std::string_view::npos ? Error() : Error(kErrTrailingJSON);
    }
  } catch (const std::exception& e) {
    return Error(base::kErrJSONSyntax, e.what());
  }
  if (Error err = walker.err()) return err;
  return base::kErrJSONSyntax;
}

namespace {

Error strictJSON(std::string_view text, const StrictRecord& record) {
  if (!base::ValidUTF8(text)) return kErrInvalidUTF8;
  if (Error err = walkJSON(text)) return err;
  try {
    // With exceptions turned off, a parse failure comes back as a discarded value, which the next
    // line tests.
    Json doc = Json::parse(text.begin(), text.end(), nullptr, false);
    if (doc.is_discarded()) return base::kErrJSONSyntax;
    // A top-level null counts as a record with no members, so no field is touched.
    if (doc.is_null()) return {};
    if (!doc.is_object()) {
      return Error(base::kErrJSONType, "json: cannot unmarshal " + std::string(jsonTypeName(doc)) + " into record");
    }
    return RecordDecoding::decodeObject(record, doc, "");
  } catch (const std::exception& e) {
    return Error(base::kErrJSONSyntax, e.what());
  }
}

}  // namespace

Error DecodeStrictJSON(std::string_view text, const StrictRecord& record) { return strictJSON(text, record); }

}  // namespace tw::rendezvous
