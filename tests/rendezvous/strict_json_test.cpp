/*
 * Tests a strict JSON reader in two layers: walkJSON on its own, for the shape of a text, and
 * DecodeStrictJSON, which checks UTF-8, then shape, and then stores values in variables bound
 * through a StrictRecord. Most tests run a table of texts against an expected error kind, where
 * nullptr means accepted, while a few pin the exact messages. Record is the shared decoding
 * target, and its odd starting values show whether a field was written. The last test covers
 * foldCase, comparing strings by the folded forms they share.
 */
#include "rendezvous/strict_json.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "rendezvous/unicode.h"

namespace tw::rendezvous {
namespace {

// The inner text lands at a depth equal to the number of arrays, as the outermost array has depth
// 0: nested(2, "1") is [[1]], with the 1 at depth 2.
std::string nested(int arrays, const std::string& inner) {
  return std::string(arrays, '[') + inner + std::string(arrays, ']');
}

// nestedObjects(2, "1") gives {"a":{"a":1}}. The name repeats at each level, which is no duplicate
// because names are compared within a single object.
std::string nestedObjects(int objects, const std::string& inner) {
  std::string s;
  for (int i = 0; i < objects; i++) s += "{\"a\":";
  return s + inner + std::string(objects, '}');
}

// The text is a std::string so that it can hold NUL bytes. Such rows pass an explicit length,
// because building from a plain literal would stop at the NUL and leave an acceptable "{}".
struct WalkCase {
  std::string name;
  std::string text;
  const base::Kind* want;  // nullptr: accepted
};

// Scalars count towards depth just as containers do, with 16 as the deepest level allowed. So 17
// empty arrays pass, with the innermost at depth 16, but a 1 inside them sits at depth 17 and
// fails.
TEST(StrictJSONTest, Structure) {
  // A delimiter found where a value must start, as in "[1,]", gives kErrInvalidDelimiter. A wrong
  // token where a name, colon or comma is due, as in {"a":1,}, is a syntax error. Once the
  // top-level value is complete, anything but white space is trailing JSON, so "123abc" fails
  // after the 123. The long s literal is split because \xBF followed by "dp" would take the d as
  // another hex digit.
  const WalkCase cases[] = {
      {"object", R"({"a":[1,{"b":null}],"c":"x"})", nullptr},
      {"scalar", "42", nullptr},
      {"white space after", "{} \t\r\n", nullptr},
      // The top-level value has depth 0, so 17 nested arrays put the innermost at depth 16.
      {"17 arrays, innermost empty", nested(17, ""), nullptr},
      {"18 arrays", nested(18, ""), &kErrNestingLimit},
      {"scalar at depth 17", nested(17, "1"), &kErrNestingLimit},
      {"string at depth 17", nested(17, "\"x\""), &kErrNestingLimit},
      {"scalar at depth 16", nested(16, "1"), nullptr},
      {"objects: value at depth 16", nestedObjects(16, "1"), nullptr},
      {"objects: value at depth 17", nestedObjects(17, "1"), &kErrNestingLimit},
      {"deep but wide", "[" + nested(16, "") + "," + nested(16, "") + "]", nullptr},
      {"repeated name", R"({"a":1,"a":2})", &kErrDuplicateField},
      {"repeated name, other case", R"({"kind":"offer","KIND":"answer"})", &kErrDuplicateField},
      {"repeated name via escape", R"({"kind":1,"\u006bind":2})", &kErrDuplicateField},
      {"repeated name, escaped capital", R"({"Kind":1,"\u006Bind":2})", &kErrDuplicateField},
      {"Kelvin sign", "{\"k\":1,\"\xE2\x84\xAA\":2}", &kErrDuplicateField},
      {"long s",
       "{\"sdp\":1,\"\xC5\xBF"
       "dp\":2}",
       &kErrDuplicateField},
      {"Greek sigma", "{\"\xCE\xA3\":1,\"\xCF\x83\":2}", &kErrDuplicateField},
      {"Greek final sigma", "{\"\xCF\x82\":1,\"\xCE\xA3\":2}", &kErrDuplicateField},
      {"Cyrillic", "{\"\xD0\x94\xD0\xB0\":1,\"\xD0\xB4\xD0\x90\":2}", &kErrDuplicateField},
      {"Latin-1", "{\"\xC3\x89t\xC3\xA9\":1,\"\xC3\xA9T\xC3\x89\":2}", &kErrDuplicateField},
      {"deep repeat", R"({"a":{"b":{"c":1,"C":2}}})", &kErrDuplicateField},
      {"same name in sibling objects", R"([{"a":1},{"a":1}])", nullptr},
      {"same name at two levels", R"({"a":{"a":1}})", nullptr},
      {"distinct non-Latin names", "{\"\xD0\xB4\":1,\"\xD0\xB6\":2}", nullptr},
      {"second value", "{}{}", &kErrTrailingJSON},
      {"second scalar", "1 2", &kErrTrailingJSON},
      {"garbage after", "{} x", &kErrTrailingJSON},
      {"letters after number", "123abc", &kErrTrailingJSON},
      {"closing bracket after", "{}]", &kErrTrailingJSON},
      {"comma after", "[1],", &kErrTrailingJSON},
      {"NUL after", std::string("{}\0", 3), &kErrTrailingJSON},
      {"NUL then garbage", std::string("{} \0{]", 6), &kErrTrailingJSON},
      {"NUL in a string", std::string("[\"a\0b\"]", 7), &base::kErrJSONSyntax},
      {"NUL alone", std::string("\0", 1), &base::kErrJSONSyntax},
      {"closing bracket", "]", &kErrInvalidDelimiter},
      {"closing brace", "}", &kErrInvalidDelimiter},
      {"comma", ",", &kErrInvalidDelimiter},
      {"colon", ":", &kErrInvalidDelimiter},
      {"element missing", "[1,]", &kErrInvalidDelimiter},
      {"member value missing", R"({"a":})", &kErrInvalidDelimiter},
      {"empty", "", &base::kErrJSONSyntax},
      {"unterminated", "[1", &base::kErrJSONSyntax},
      {"missing colon", R"({"a" 1})", &base::kErrJSONSyntax},
      {"missing comma", "[1 2]", &base::kErrJSONSyntax},
      {"trailing comma in object", R"({"a":1,})", &base::kErrJSONSyntax},
      {"single quotes", "{'a':1}", &base::kErrJSONSyntax},
      {"bad literal", "tru", &base::kErrJSONSyntax},
      {"lone surrogate escape", R"(["\ud800"])", &base::kErrJSONSyntax},
      {"raw control character", "[\"a\tb\"]", &base::kErrJSONSyntax},
      {"leading zero", "[01]", &base::kErrJSONSyntax},
      {"comment", "{} // x", &kErrTrailingJSON},
  };
  for (const auto& c : cases) {
    base::Error err = walkJSON(c.text);
    if (!c.want) {
      EXPECT_FALSE(err) << c.name << ": " << err.message();
    } else {
      EXPECT_TRUE(base::Is(err, *c.want)) << c.name << ": got '" << err.message() << "'";
    }
  }
}

// The walk's messages are fixed strings without position or field name, so the repeated "A" is not
// quoted here, unlike the unknown-field message in RecordRules.
TEST(StrictJSONTest, FixedTexts) {
  EXPECT_EQ(walkJSON(nested(18, "")).message(), "JSON nesting limit exceeded");
  EXPECT_EQ(walkJSON(R"({"a":1,"A":2})").message(), "duplicate JSON field");
  EXPECT_EQ(walkJSON("{} 1").message(), "trailing JSON");
  EXPECT_EQ(walkJSON("]").message(), "invalid JSON delimiter");
  StrictRecord none;
  EXPECT_EQ(DecodeStrictJSON("\"\xFF\"", none).message(), "invalid UTF-8");
}

// The record binds no fields, so a text that got past the byte check would end in a different
// error, such as an unknown field "a", and the kind comparison would fail.
TEST(StrictJSONTest, RejectsInvalidUTF8First) {
  StrictRecord none;
  const std::string cases[] = {
      "{\"a\":\"\xFF\"}",              // stray byte
      "{\"a\":\"\xC0\xAF\"}",          // overlong "/"
      "{\"a\":\"\xED\xA0\x80\"}",      // encoded surrogate
      "{\"a\":\"\xF4\x90\x80\x80\"}",  // above U+10FFFF
      "{\"a\":\"\xE2\x82\"}",          // truncated sequence
      "[\xFF",                         // also a syntax error: UTF-8 is checked first
      "{\"\xCE\":1}",                  // in a member name
  };
  for (const auto& text : cases) {
    EXPECT_TRUE(base::Is(DecodeStrictJSON(text, none), kErrInvalidUTF8)) << text;
  }
}

// The starting values differ from what the tests decode, so an untouched field can be told from a
// written one. For example, relay starts as true, and a null must turn it into nullopt.
struct Record {
  int version = -1;
  int64_t expires = -1;
  uint64_t sequence = 7;
  std::string kind = "unset";
  bool flag = false;
  std::optional<bool> relay = true;
  bool hasNested = false;
  std::string nestedHost;
  int nestedPort = 0;

  // The result holds pointers to this object's members, and the lambda captures this, so the
  // Record must stay alive and in place until decoding ends. The type behind the pointer sets the
  // range: version is held to int, expires to 64 bits.
  StrictRecord fields() {
    StrictRecord r;
    r.Int("version", &version)
        .Int("expires", &expires)
        .Uint64("sequence", &sequence)
        .String("kind", &kind)
        .Bool("flag", &flag)
        .Bool("relay", &relay)
        .Object("stun", &hasNested,
                [this](StrictRecord& n) { n.String("host", &nestedHost).Int("port", &nestedPort); });
    return r;
  }
};

TEST(StrictJSONTest, DecodesRecords) {
  Record r;
  ASSERT_FALSE(DecodeStrictJSON(
      R"({"version":1,"expires":-5,"sequence":18446744073709551615,"kind":"offer","flag":true,"relay":false,)"
      R"("stun":{"host":"203.0.113.7","port":3478}})",
      r.fields()));
  EXPECT_EQ(r.version, 1);
  EXPECT_EQ(r.expires, -5);
  // 18446744073709551615 is 2^64 - 1. A double cannot hold it exactly, so this fails if the number
  // takes a detour through floating point.
  EXPECT_EQ(r.sequence, UINT64_MAX);
  EXPECT_EQ(r.kind, "offer");
  EXPECT_TRUE(r.flag);
  EXPECT_EQ(r.relay, false);
  EXPECT_TRUE(r.hasNested);
  EXPECT_EQ(r.nestedHost, "203.0.113.7");
  EXPECT_EQ(r.nestedPort, 3478);

  // Names match without regard to case, escapes included; null leaves a field as it was, and resets an
  // optional (so a caller can tell a null from false).
  Record m;
  ASSERT_FALSE(
      DecodeStrictJSON(R"({"VERSION":2,"Kind":"answer","\u0073equence":3,"relay":null,"stun":null})", m.fields()));
  EXPECT_EQ(m.version, 2);
  EXPECT_EQ(m.kind, "answer");
  EXPECT_EQ(m.sequence, 3u);
  EXPECT_EQ(m.relay, std::nullopt);
  EXPECT_FALSE(m.hasNested);
  EXPECT_EQ(m.expires, -1);

  // A top-level null leaves everything unchanged.
  Record n;
  ASSERT_FALSE(DecodeStrictJSON(" null ", n.fields()));
  EXPECT_EQ(n.version, -1);
  EXPECT_EQ(n.relay, true);
}

// Integers are judged by spelling as well as value: 1.0 and 1e2 are whole numbers but still type
// errors, and -0 is refused for an unsigned field. The limits are exact, so -2147483648 fits an
// int while 2147483648 is one too many.
TEST(StrictJSONTest, RecordRules) {
  struct Case {
    std::string text;
    const base::Kind* want;
  };
  const Case cases[] = {
      {R"({"extra":1})", &kErrUnknownField},
      {R"({"version":1,"stun":{"host":"1.2.3.4","port":1,"user":"x"}})", &kErrUnknownField},
      {R"({"version":"1"})", &base::kErrJSONType},
      {R"({"version":1.5})", &base::kErrJSONType},
      {R"({"version":1.0})", &base::kErrJSONType},
      {R"({"version":1e2})", &base::kErrJSONType},
      {R"({"version":2147483648})", &base::kErrJSONType},
      {R"({"version":-2147483649})", &base::kErrJSONType},
      {R"({"version":-2147483648})", nullptr},
      {R"({"expires":9223372036854775808})", &base::kErrJSONType},
      {R"({"expires":-9223372036854775808})", nullptr},
      {R"({"sequence":-1})", &base::kErrJSONType},
      {R"({"sequence":-0})", &base::kErrJSONType},
      {R"({"sequence":18446744073709551616})", &base::kErrJSONType},
      {R"({"kind":1})", &base::kErrJSONType},
      {R"({"kind":["offer"]})", &base::kErrJSONType},
      {R"({"flag":1})", &base::kErrJSONType},
      {R"({"relay":"false"})", &base::kErrJSONType},
      {R"({"stun":"1.2.3.4:3478"})", &base::kErrJSONType},
      {R"({"stun":{"port":"1"}})", &base::kErrJSONType},
      {"[]", &base::kErrJSONType},
      {"\"x\"", &base::kErrJSONType},
      {"{}", nullptr},
  };
  for (const auto& c : cases) {
    // A fresh record for each row keeps values stored by one text from reaching the next.
    Record r;
    base::Error err = DecodeStrictJSON(c.text, r.fields());
    if (!c.want) {
      EXPECT_FALSE(err) << c.text << ": " << err.message();
    } else {
      EXPECT_TRUE(base::Is(err, *c.want)) << c.text << ": got '" << err.message() << "'";
    }
  }
  Record r;
  // The message quotes the name as the text spells it, not its folded form. For a nested field,
  // the next check expects the path joined with a dot.
  EXPECT_EQ(DecodeStrictJSON(R"({"version":1,"Extra":1})", r.fields()).message(), R"(json: unknown field "Extra")");
  EXPECT_EQ(DecodeStrictJSON(R"({"stun":{"port":"1"}})", r.fields()).message(),
            "json: cannot unmarshal string into field stun.port of type int");
}

// Each text also breaks a record rule, so the reported kind shows which stage ran first.
TEST(StrictJSONTest, StructureBeforeRecord) {
  // The walk's errors win over what decoding would say about the same text.
  Record r;
  EXPECT_TRUE(base::Is(DecodeStrictJSON(R"({"extra":1,"EXTRA":2})", r.fields()), kErrDuplicateField));
  EXPECT_TRUE(base::Is(DecodeStrictJSON(R"({"version":"x"} {})", r.fields()), kErrTrailingJSON));
  // The object itself takes depth 0, which moves the 17 arrays to depths 1 to 17. Alone,
  // nested(17, "") is accepted.
  EXPECT_TRUE(base::Is(DecodeStrictJSON(R"({"kind":)" + nested(17, "") + "}", r.fields()), kErrNestingLimit));
  // The earlier failures must not have stored anything in the bound field either.
  EXPECT_EQ(r.kind, "unset");
}

TEST(CaseFoldTest, FoldsWholeCaseClasses) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const Case cases[] = {
      {"Kind", "kIND", true},
      {"\xE2\x84\xAA", "k", true},                     // KELVIN SIGN
      {"\xC5\xBF", "S", true},                         // LONG S
      {"\xC4\xB0", "i", true},                         // I WITH DOT ABOVE
      {"\xC4\xB1", "I", true},                         // DOTLESS I
      {"\xCE\xA3\xCE\xB1", "\xCF\x82\xCE\x91", true},  // Σα / ςΑ
      {"\xD0\x96", "\xD0\xB6", true},                  // Ж / ж
      {"\xD4\xB1", "\xD5\xA1", true},                  // Armenian Ա / ա
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8", true},  // Deseret 𐐀 / 𐐨
      {"\xC3\x9F", "ss", false},                       // ß has no single-letter fold
      {"\xD0\xB4", "\xD0\xB6", false},
      {"a", "b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(foldCase(c.a) == foldCase(c.b), c.equal) << c.a << " / " << c.b;
  // The literal is split because \xFFA would be read as one hex escape. The invalid byte stays as
  // it is while the A after it still folds.
  EXPECT_EQ(foldCase("\xFF"
                     "A"),
            "\xFF"
            "a");  // stray bytes pass through unchanged
}

}  // namespace
}  // namespace tw::rendezvous
