#include "base/json.h"

#include "base/utf8.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>

namespace tw::base {

namespace {

using nlohmann::json;

// ---- Writer ----

void AppendHex4(std::string& out, unsigned v) {
  static const char kHex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

void AppendString(std::string& out, std::string_view s) {
  out += '"';
  size_t plain = 0;  // start of the run of bytes copied unchanged
  auto flush = [&](size_t upto) { out.append(s.data() + plain, upto - plain); };
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      const char* esc = nullptr;
      switch (c) {
        case '"':
          esc = "\\\"";
          break;
        case '\\':
          esc = "\\\\";
          break;
        case '\n':
          esc = "\\n";
          break;
        case '\r':
          esc = "\\r";
          break;
        case '\t':
          esc = "\\t";
          break;
        case '\b':
          esc = "\\b";
          break;
        case '\f':
          esc = "\\f";
          break;
        default:
          break;
      }
      if (esc || c < 0x20 || c == '<' || c == '>' || c == '&') {
        flush(i);
        if (esc) {
          out += esc;
        } else {
          AppendHex4(out, c);
        }
        plain = ++i;
      } else {
        ++i;
      }
      continue;
    }
    char32_t cp = 0;
    size_t len = DecodeRune(s, i, &cp);
    // Invalid bytes count one each and are written as U+FFFD.
    if (len == 0 || cp == 0x2028 || cp == 0x2029) {
      flush(i);
      AppendHex4(out, len == 0 ? 0xFFFD : static_cast<unsigned>(cp));
      len = len == 0 ? 1 : len;
      plain = i + len;
    }
    i += len;
  }
  flush(s.size());
  out += '"';
}

template <typename J>
void AppendScalar(std::string& out, const J& v) {
  if (v.is_string()) {
    AppendString(out, v.template get_ref<const typename J::string_t&>());
  } else {
    out += v.dump();  // numbers, booleans, null
  }
}

// Iterative, so that deeply nested values from outside input cannot exhaust the stack.
template <typename J>
std::string Encode(const J& root) {
  std::string out;
  if (!root.is_structured()) {
    AppendScalar(out, root);
    return out;
  }
  struct Frame {
    const J* v;
    typename J::const_iterator it;
    bool first;
  };
  std::vector<Frame> stack;
  auto open = [&](const J& v) {
    out += v.is_object() ? '{' : '[';
    stack.push_back({&v, v.cbegin(), true});
  };
  open(root);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.it == f.v->cend()) {
      out += f.v->is_object() ? '}' : ']';
      stack.pop_back();
      continue;
    }
    if (!f.first) out += ',';
    f.first = false;
    if (f.v->is_object()) {
      AppendString(out, f.it.key());
      out += ':';
    }
    const J& child = *f.it;
    ++f.it;
    if (child.is_structured()) {
      open(child);  // may reallocate the stack; f is not used after this
    } else {
      AppendScalar(out, child);
    }
  }
  return out;
}

// ---- Decoding ----

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The value of "\uXXXX" at text[i], or -1.
int32_t EscapeAt(std::string_view text, size_t i) {
  if (text.size() - i < 6 || text[i] != '\\' || text[i + 1] != 'u') return -1;
  int32_t v = 0;
  for (size_t k = 2; k < 6; ++k) {
    const char c = text[i + k];
    if (!IsHex(c)) return -1;
    v = v * 16 + (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return v;
}

// nlohmann rejects escaped lone surrogates; the record rules read them as U+FFFD. Both escapes are six bytes,
// so offsets in later error messages stay those of the original text.
bool ReplaceLoneSurrogates(std::string_view text, std::string* out) {
  bool changed = false;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!in_string) {
      in_string = c == '"';
      continue;
    }
    if (c == '"') {
      in_string = false;
    } else if (c == '\\' && i + 1 < text.size()) {
      const int32_t v = EscapeAt(text, i);
      if (v >= 0xD800 && v <= 0xDBFF) {
        const int32_t lo = i + 6 < text.size() ? EscapeAt(text, i + 6) : -1;
        if (lo >= 0xDC00 && lo <= 0xDFFF) {
          i += 11;
          continue;
        }
      }
      if (v >= 0xD800 && v <= 0xDFFF) {
        if (!changed) *out = std::string(text);
        changed = true;
        out->replace(i, 6, "\\ufffd");
        i += 5;
        continue;
      }
      ++i;  // the escaped character
    }
  }
  return changed;
}

std::string QuoteChar(unsigned char c) {
  switch (c) {
    case '\'':
      return "'\\''";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    default:
      break;
  }
  if (c >= 0x20 && c < 0x7F) return std::string("'") + static_cast<char>(c) + "'";
  char buf[8];
  std::snprintf(buf, sizeof buf, "'\\x%02x'", c);
  return buf;
}

// Collects nothing; only finds where and why the text is not one JSON value.
class SyntaxProbe final : public nlohmann::json_sax<json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t position, const std::string& last_token,
                   const nlohmann::detail::exception& ex) override {
    position_ = position;
    last_token_ = last_token;
    id_ = ex.id;
    what_ = ex.what();
    return false;
  }

  Error Describe(std::string_view text) const {
    if (id_ == 406) return Error(kErrJSONSyntax, "invalid number " + last_token_ + ": out of range");
    // The lexer counts the end of input as one character read.
    if (position_ == 0 || position_ > text.size()) return Error(kErrJSONSyntax, "unexpected end of JSON input");
    const std::string ch = QuoteChar(static_cast<unsigned char>(text[position_ - 1]));
    if (what_.find("expected end of input") != std::string::npos) {
      return Error(kErrJSONSyntax, "invalid character " + ch + " after top-level value");
    }
    return Error(kErrJSONSyntax, "invalid character " + ch + " at offset " + std::to_string(position_));
  }

 private:
  size_t position_ = 0;
  std::string last_token_;
  int id_ = 0;
  std::string what_;
};

}  // namespace

enum class RecordDecoder::Type { kInt64, kInt, kUint32, kUint64, kBool, kString, kObject, kRaw };

struct RecordDecoder::Field {
  using Type = RecordDecoder::Type;
  Type type = Type::kRaw;
  std::string name;
  void* dst = nullptr;
  bool* present = nullptr;
  std::unique_ptr<RecordDecoder> nested;
};

namespace {

using Field = RecordDecoder::Field;
using Type = Field::Type;

const char* TypeName(Type t) {
  switch (t) {
    case Type::kInt64:
      return "int64";
    case Type::kInt:
      return "int";
    case Type::kUint32:
      return "uint32";
    case Type::kUint64:
      return "uint64";
    case Type::kBool:
      return "bool";
    case Type::kString:
      return "string";
    case Type::kObject:
      return "object";
    case Type::kRaw:
      return "raw";
  }
  return "";
}

bool IsInteger(Type t) { return t == Type::kInt64 || t == Type::kInt || t == Type::kUint32 || t == Type::kUint64; }

// Folds like encoding/json's case-insensitive match for ASCII field names: ASCII letters to upper case, and
// the two non-ASCII code points whose simple-fold orbit holds an ASCII letter (KELVIN SIGN, LONG S) to that
// letter. Any other non-ASCII code point cannot equal an ASCII name and folds to a byte that never matches.
bool FoldEquals(std::string_view key, std::string_view name) {
  size_t j = 0;
  for (size_t i = 0; i < key.size();) {
    char32_t c = 0;
    const size_t len = DecodeRune(key, i, &c);
    const int32_t cp = len == 0 ? -1 : static_cast<int32_t>(c);
    i += len == 0 ? 1 : len;
    char k;
    if (cp >= 'a' && cp <= 'z') {
      k = static_cast<char>(cp - 'a' + 'A');
    } else if (cp >= 0 && cp < 0x80) {
      k = static_cast<char>(cp);
    } else if (cp == 0x212A) {
      k = 'K';
    } else if (cp == 0x017F) {
      k = 'S';
    } else {
      return false;
    }
    if (j >= name.size()) return false;
    char n = name[j++];
    if (n >= 'a' && n <= 'z') n = static_cast<char>(n - 'a' + 'A');
    if (k != n) return false;
  }
  return j == name.size();
}

}  // namespace

// Walks the SAX events of a syntactically valid text and stores values into the registered fields. Containers
// the record does not know are skipped by depth; Raw values are built as nlohmann values.
class RecordWalker final : public nlohmann::json_sax<json> {
 public:
  explicit RecordWalker(const RecordDecoder& top) : top_(top) {}

  Error err;

  bool null() override { return Scalar("null", json(nullptr)); }
  bool boolean(bool v) override {
    if (const Field* f = Target(); f && f->type == Type::kBool) {
      *static_cast<bool*>(f->dst) = v;
      return true;
    }
    return Scalar("bool", json(v));
  }
  bool number_integer(number_integer_t v) override {
    // Only numbers written with a leading minus arrive here.
    if (const Field* f = Target(); f && IsInteger(f->type)) {
      if (f->type == Type::kInt64) {
        *static_cast<int64_t*>(f->dst) = v;
      } else if (f->type == Type::kInt && v >= INT_MIN) {
        *static_cast<int*>(f->dst) = static_cast<int>(v);
      } else {
        return NumberError(*f, v == 0 ? "-0" : std::to_string(v));
      }
      return true;
    }
    return Scalar("number", json(v));
  }
  bool number_unsigned(number_unsigned_t v) override {
    if (const Field* f = Target(); f && IsInteger(f->type)) {
      if (f->type == Type::kInt64 && v <= static_cast<uint64_t>(INT64_MAX)) {
        *static_cast<int64_t*>(f->dst) = static_cast<int64_t>(v);
      } else if (f->type == Type::kInt && v <= static_cast<uint64_t>(INT_MAX)) {
        *static_cast<int*>(f->dst) = static_cast<int>(v);
      } else if (f->type == Type::kUint32 && v <= UINT32_MAX) {
        *static_cast<uint32_t*>(f->dst) = static_cast<uint32_t>(v);
      } else if (f->type == Type::kUint64) {
        *static_cast<uint64_t*>(f->dst) = v;
      } else {
        return NumberError(*f, std::to_string(v));
      }
      return true;
    }
    return Scalar("number", json(v));
  }
  bool number_float(number_float_t v, const string_t& text) override {
    if (const Field* f = Target(); f && IsInteger(f->type)) return NumberError(*f, text);
    return Scalar("number", json(v));
  }
  bool string(string_t& v) override {
    if (const Field* f = Target(); f && f->type == Type::kString) {
      *static_cast<std::string*>(f->dst) = v;
      return true;
    }
    return Scalar("string", json(std::move(v)));
  }
  bool binary(binary_t&) override { return true; }  // not produced by the JSON parser

  bool start_object(std::size_t) override {
    if (skip_ > 0 || !build_.empty()) return Open(json::object());
    if (levels_.empty()) {
      if (started_) return Open(json::object());
      started_ = true;
      levels_.push_back({&top_, nullptr, ""});
      return true;
    }
    Level& l = levels_.back();
    if (l.field && l.field->type == Type::kObject) {
      *l.field->present = true;
      levels_.push_back({l.field->nested.get(), nullptr, l.path + l.field->name + "."});
      return true;
    }
    return Open(json::object(), "object");
  }
  bool key(string_t& k) override {
    if (skip_ > 0) return true;
    if (!build_.empty()) {
      build_.back().key = std::move(k);
    } else {
      levels_.back().field = levels_.back().dec->Lookup(k);
    }
    return true;
  }
  bool end_object() override {
    if (skip_ > 0 || !build_.empty()) return Close();
    levels_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    if (skip_ > 0 || !build_.empty()) return Open(json::array());
    if (levels_.empty()) return TopLevelError("array");
    return Open(json::array(), "array");
  }
  bool end_array() override { return Close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    err = Error(kErrJSONSyntax, std::string("json: ") + ex.what());
    return false;
  }

 private:
  struct Level {
    const RecordDecoder* dec;
    const Field* field;  // the field of the current key, or nullptr for an unknown key
    std::string path;    // "outer." prefix for messages
  };
  struct Building {
    json value;
    std::string key;  // the pending key of an object
  };

  // The field the next value belongs to when it is stored directly, else nullptr.
  const Field* Target() const {
    if (skip_ > 0 || !build_.empty() || levels_.empty()) return nullptr;
    return levels_.back().field;
  }

  bool TypeError(const std::string& what, const Field& f) {
    err = Error(kErrJSONType, "json: cannot unmarshal " + what + " into field " + levels_.back().path + f.name +
                                  " of type " + TypeName(f.type));
    return false;
  }
  bool NumberError(const Field& f, const std::string& literal) { return TypeError("number " + literal, f); }
  bool TopLevelError(const std::string& what) {
    err = Error(kErrJSONType, "json: cannot unmarshal " + what + " into value of type object");
    return false;
  }

  // A scalar that is not stored by a typed setter: part of a Raw value, a Raw value itself, skipped, or wrong.
  bool Scalar(const char* kind, json v) {
    if (skip_ > 0) return true;
    if (!build_.empty()) return Attach(std::move(v));
    if (levels_.empty()) {
      started_ = true;
      return v.is_null() || TopLevelError(kind);
    }
    const Field* f = levels_.back().field;
    if (!f || v.is_null()) return true;
    if (f->type == Type::kRaw) {
      *static_cast<std::optional<json>*>(f->dst) = std::move(v);
      return true;
    }
    return TypeError(kind, *f);
  }

  // A container that is skipped, built into a Raw value, or of the wrong type for its field.
  bool Open(json empty, const char* kind = nullptr) {
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    if (build_.empty() && kind) {
      const Field* f = levels_.back().field;
      if (!f) {
        skip_ = 1;
        return true;
      }
      if (f->type != Type::kRaw) return TypeError(kind, *f);
      raw_ = f;
    }
    build_.push_back({std::move(empty), {}});
    return true;
  }

  bool Close() {
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    json v = std::move(build_.back().value);
    build_.pop_back();
    return Attach(std::move(v));
  }

  bool Attach(json v) {
    if (build_.empty()) {
      *static_cast<std::optional<json>*>(raw_->dst) = std::move(v);
      return true;
    }
    Building& parent = build_.back();
    if (parent.value.is_object()) {
      parent.value[parent.key] = std::move(v);  // a later duplicate overwrites
    } else {
      parent.value.push_back(std::move(v));
    }
    return true;
  }

  const RecordDecoder& top_;
  bool started_ = false;
  std::vector<Level> levels_;
  size_t skip_ = 0;
  std::vector<Building> build_;
  const Field* raw_ = nullptr;
};

RecordDecoder::RecordDecoder() = default;
RecordDecoder::~RecordDecoder() = default;

RecordDecoder& RecordDecoder::Add(Type type, std::string_view key, void* dst) {
  auto f = std::make_unique<Field>();
  f->type = type;
  f->name = std::string(key);
  f->dst = dst;
  fields_.push_back(std::move(f));
  return *this;
}

RecordDecoder& RecordDecoder::Int(std::string_view key, int64_t* dst) { return Add(Type::kInt64, key, dst); }
RecordDecoder& RecordDecoder::Int(std::string_view key, int* dst) { return Add(Type::kInt, key, dst); }
RecordDecoder& RecordDecoder::Uint32(std::string_view key, uint32_t* dst) { return Add(Type::kUint32, key, dst); }
RecordDecoder& RecordDecoder::Uint64(std::string_view key, uint64_t* dst) { return Add(Type::kUint64, key, dst); }
RecordDecoder& RecordDecoder::Bool(std::string_view key, bool* dst) { return Add(Type::kBool, key, dst); }
RecordDecoder& RecordDecoder::String(std::string_view key, std::string* dst) { return Add(Type::kString, key, dst); }
RecordDecoder& RecordDecoder::Raw(std::string_view key, std::optional<nlohmann::json>* dst) {
  return Add(Type::kRaw, key, dst);
}
RecordDecoder& RecordDecoder::Object(std::string_view key, bool* present, std::function<void(RecordDecoder&)> fields) {
  Add(Type::kObject, key, nullptr);
  Field& f = *fields_.back();
  f.present = present;
  f.nested = std::make_unique<RecordDecoder>();
  if (fields) fields(*f.nested);
  return *this;
}

const RecordDecoder::Field* RecordDecoder::Lookup(std::string_view key) const {
  for (const auto& f : fields_) {
    if (f->name == key) return f.get();
  }
  for (const auto& f : fields_) {
    if (FoldEquals(key, f->name)) return f.get();
  }
  return nullptr;
}

Error RecordDecoder::Decode(std::string_view text) const {
  try {
    std::string rewritten;
    if (ReplaceLoneSurrogates(text, &rewritten)) text = rewritten;
    // Check the whole text first so that a syntax error stores nothing.
    if (!json::accept(text.begin(), text.end())) {
      SyntaxProbe probe;
      json::sax_parse(text.begin(), text.end(), &probe);
      return probe.Describe(text);
    }
    RecordWalker walker(*this);
    json::sax_parse(text.begin(), text.end(), &walker);
    return walker.err;
  } catch (const std::exception& e) {
    return Error(kErrJSONSyntax, std::string("json: ") + e.what());
  }
}

// ---- Public helpers ----

bool ValidJSON(std::string_view text) {
  try {
    std::string rewritten;
    if (ReplaceLoneSurrogates(text, &rewritten)) text = rewritten;
    return json::accept(text.begin(), text.end());
  } catch (const std::exception&) {
    return false;
  }
}

std::string EncodeCompact(const nlohmann::json& v) { return Encode(v); }
std::string EncodeCompact(const nlohmann::ordered_json& v) { return Encode(v); }

}  // namespace tw::base
