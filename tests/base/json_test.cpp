/*
 * Tests the JSON encoder, the record decoder and the UTF-8 and UTF-16 helpers. The encoder cases
 * compare exact output text, covering escapes, key order and very deep nesting. For decoding,
 * Register ties key names to the fields of a Request, Decode fills them from a text, and the
 * tables compare either the stored values or the full error message. Depth tests on both sides use
 * thousands of nested arrays, which must not exhaust the stack.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tw::base {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

TEST(EncodeCompact, EscapingAndKeyOrder) {
  struct Case {
    const char* name;
    json value;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"keys ascending by byte", json{{"b", 1}, {"B", 2}, {"a", true}, {"_", nullptr}},
       R"({"B":2,"_":null,"a":true,"b":1})"},
      {"html characters", json{{"error", "<b>&</b>"}}, R"({"error":"\u003cb\u003e\u0026\u003c/b\u003e"})"},
      {"quotes and backslash", json("a\"b\\c"), R"("a\"b\\c")"},
      {"short escapes", json("\n\r\t\b\f"), R"("\n\r\t\b\f")"},
      {"other control characters", json(std::string("\x01\x1f\0", 3) + "\x7f"), "\"\\u0001\\u001f\\u0000\x7f\""},
      {"line separators", json("a\u2028b\u2029c"), R"("a\u2028b\u2029c")"},
      {"unicode kept", json("h\u00e9 \u4e16 \U0001F600"), "\"h\u00e9 \u4e16 \U0001F600\""},
      {"invalid utf-8 replaced",
       json(std::string("a\xff"
                        "b\xc3") +
            "(\xed\xa0\x80"),
       R"("a\ufffdb\ufffd(\ufffd\ufffd\ufffd")"},
      {"nested",
       json{{"encoder", {{"frame", 3}, {"drop_frames", 0}}}, {"list", {1, "x", json::array(), json::object()}}},
       R"({"encoder":{"drop_frames":0,"frame":3},"list":[1,"x",[],{}]})"},
      {"numbers", json{{"n", -7}, {"u", 18446744073709551615ull}, {"f", 1.5}},
       R"({"f":1.5,"n":-7,"u":18446744073709551615})"},
      {"scalar", json(42), "42"},
      {"escaped key", json{{"a<b", 1}}, R"({"a\u003cb":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = EncodeCompact(c.value);
    EXPECT_EQ(got, c.want);
    // Holds for the case with invalid input too, since the bad bytes are replaced on the way out.
    EXPECT_TRUE(ValidUTF8(got));
  }
}

TEST(EncodeCompact, OrderedJsonKeepsInsertionOrder) {
  ordered_json entry;
  entry["token"] = "w1";
  entry["title"] = "Terminal <1>";
  entry["width"] = 800;
  entry["height"] = 600;
  json msg{{"windowResize", true}, {"encodingOptions", 1}};
  // Built from a plain json object, so the first two keys arrive already sorted. The key added
  // afterwards goes to the end, and the entry keeps token, title, width, height as they were
  // inserted.
  ordered_json out(msg);
  out["windows"] = ordered_json::array({entry});
  EXPECT_EQ(EncodeCompact(out),
            R"({"encodingOptions":1,"windowResize":true,"windows":[{"token":"w1","title":"Terminal \u003c1\u003e",)"
            R"("width":800,"height":600}]})");
}

TEST(EncodeCompact, DeepNestingDoesNotRecurse) {
  json v = json::array();
  // Wraps the value 200000 times around an empty array, giving 200001 levels. Moving it avoids
  // copying the whole chain at each step.
  for (int i = 0; i < 200000; ++i) v = json::array({std::move(v)});
  const std::string s = EncodeCompact(v);
  // Each level adds one opening and one closing bracket, 400002 characters in total. An encoder
  // that called itself for each level could run out of stack here.
  EXPECT_EQ(s.size(), 2u * 200001);
  EXPECT_EQ(s.substr(0, 3), "[[[");
}

// The integer fields differ in width and sign because the decoder checks ranges against the type
// of the target field.
struct Request {
  int64_t version = 0;
  int width = 0;
  uint32_t port = 0;
  bool diagnostics = false;
  std::string transport;
  bool stun_present = false;
  std::string stun_host;
  int stun_port = 0;
  // Stays empty when the key is absent or null.
  std::optional<json> raw;
};

// The decoder writes through these addresses, so r must outlive its use. The C++ type of the
// target also picks the type name in error messages: version reports int64 and width reports int.
// Fields of the nested object are reported with a path, such as stun.port.
void Register(RecordDecoder& d, Request& r) {
  d.Int("version", &r.version)
      .Int("width", &r.width)
      .Uint32("port", &r.port)
      .Bool("diagnostics", &r.diagnostics)
      .String("transport", &r.transport)
      .Object("stun", &r.stun_present,
              [&r](RecordDecoder& n) { n.String("host", &r.stun_host).Int("port", &r.stun_port); })
      .Raw("sdp", &r.raw);
}

struct DecodeCase {
  const char* name;
  std::string text;
  std::string error;  // empty: success
  // Used only for cases that expect success.
  std::function<void(const Request&)> check = nullptr;
};

TEST(RecordDecoder, Rules) {
  const std::vector<DecodeCase> cases = {
      {"all types", R"({"version":1,"width":640,"port":5002,"diagnostics":true,"transport":"ice"})", "",
       [](const Request& r) {
         EXPECT_EQ(r.version, 1);
         EXPECT_EQ(r.width, 640);
         EXPECT_EQ(r.port, 5002u);
         EXPECT_TRUE(r.diagnostics);
         EXPECT_EQ(r.transport, "ice");
       }},
      {"case-insensitive keys", R"({"VERSION":2,"Width":3,"tRaNsPoRt":"udp"})", "",
       [](const Request& r) {
         // Key matching ignores ASCII case and also folds the long s (U+017F) to s, so a key
         // spelled with it still reaches transport.
         EXPECT_EQ(r.version, 2);
         EXPECT_EQ(r.width, 3);
         EXPECT_EQ(r.transport, "udp");
       }},
      {"kelvin sign and long s fold to ascii", "{\"tran\u017fport\":\"x\",\"\u212A\":1}", "",
       [](const Request& r) { EXPECT_EQ(r.transport, "x"); }},
      {"later duplicate overwrites in document order", R"({"width":1,"WIDTH":2,"width":3,"Width":4})", "",
       [](const Request& r) { EXPECT_EQ(r.width, 4); }},
      {"null and absent leave fields", R"({"width":null,"transport":null,"stun":null,"sdp":null})", "",
       [](const Request& r) {
         // 7, "keep" and 9 are the values stored before decoding, so a null leaves a field alone
         // instead of clearing it.
         EXPECT_EQ(r.width, 7);
         EXPECT_EQ(r.transport, "keep");
         EXPECT_FALSE(r.stun_present);
         EXPECT_FALSE(r.raw.has_value());
         EXPECT_EQ(r.version, 9);
       }},
      {"unknown keys of any shape ignored", R"({"x":{"width":5,"y":[1,{"z":null}]},"q":[[]],"width":6,"w":"s"})", "",
       [](const Request& r) { EXPECT_EQ(r.width, 6); }},
      {"top-level null", " null ", "", [](const Request& r) { EXPECT_EQ(r.width, 7); }},
      {"whitespace around", " \t\r\n{\"width\":1}\n ", "", [](const Request& r) { EXPECT_EQ(r.width, 1); }},
      {"nested object", R"({"stun":{"HOST":"192.0.2.1","port":3478,"other":1}})", "",
       [](const Request& r) {
         EXPECT_TRUE(r.stun_present);
         EXPECT_EQ(r.stun_host, "192.0.2.1");
         EXPECT_EQ(r.stun_port, 3478);
       }},
      {"nested duplicate merges", R"({"stun":{"host":"a","port":1},"stun":{"host":"b"}})", "",
       [](const Request& r) {
         // A repeated nested object is applied on top of the first: host is replaced by "b", and
         // port keeps the 1 from the earlier object.
         EXPECT_EQ(r.stun_host, "b");
         EXPECT_EQ(r.stun_port, 1);
       }},
      {"raw value", R"({"sdp":{"a":[1,2.5,"x",true,null],"a":7,"b":{}}})", "",
       [](const Request& r) {
         ASSERT_TRUE(r.raw.has_value());
         // Within a raw value the last duplicate wins, so the array first stored under "a" gives
         // way to 7.
         EXPECT_EQ(*r.raw, json::parse(R"({"a":7,"b":{}})"));
       }},
      {"raw scalar", R"({"sdp":"v=0"})", "", [](const Request& r) { EXPECT_EQ(*r.raw, json("v=0")); }},
      {"int limits", R"({"version":-9223372036854775808,"width":-2147483648,"port":4294967295})", "",
       [](const Request& r) {
         // These are the exact limits of each target type. One step further, such as 2147483648
         // for width, is an error and not a wrapped value.
         EXPECT_EQ(r.version, INT64_MIN);
         EXPECT_EQ(r.width, INT32_MIN);
         EXPECT_EQ(r.port, UINT32_MAX);
       }},
      {"lone surrogate becomes U+FFFD", R"({"transport":"a\ud800b\udc00\ud83d\ude00"})", "",
       [](const Request& r) { EXPECT_EQ(r.transport, "a\uFFFDb\uFFFD\U0001F600"); }},

      {"string for int", R"({"width":"640"})", "json: cannot unmarshal string into field width of type int"},
      {"number for string", R"({"transport":5})", "json: cannot unmarshal number into field transport of type string"},
      {"number for bool", R"({"diagnostics":1})", "json: cannot unmarshal number into field diagnostics of type bool"},
      {"array for int", R"({"width":[1]})", "json: cannot unmarshal array into field width of type int"},
      {"object for string", R"({"transport":{}})", "json: cannot unmarshal object into field transport of type string"},
      {"string for object", R"({"stun":"x"})", "json: cannot unmarshal string into field stun of type object"},
      {"nested wrong type", R"({"stun":{"port":"3478"}})",
       "json: cannot unmarshal string into field stun.port of type int"},
      {"fraction for int", R"({"width":1.5})", "json: cannot unmarshal number 1.5 into field width of type int"},
      {"1.0 for int", R"({"width":1.0})", "json: cannot unmarshal number 1.0 into field width of type int"},
      {"exponent for int", R"({"version":1e2})", "json: cannot unmarshal number 1e2 into field version of type int64"},
      {"int over 32 bits", R"({"width":2147483648})",
       "json: cannot unmarshal number 2147483648 into field width of type int"},
      {"int64 overflow", R"({"version":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field version of type int64"},
      {"beyond uint64", R"({"version":99999999999999999999})",
       "json: cannot unmarshal number 99999999999999999999 into field version of type int64"},
      {"negative for unsigned", R"({"port":-1})", "json: cannot unmarshal number -1 into field port of type uint32"},
      {"minus zero for unsigned", R"({"port":-0})", "json: cannot unmarshal number -0 into field port of type uint32"},
      {"uint32 overflow", R"({"port":4294967296})",
       "json: cannot unmarshal number 4294967296 into field port of type uint32"},
      {"top-level number", "42", "json: cannot unmarshal number into value of type object"},
      {"top-level string", R"("x")", "json: cannot unmarshal string into value of type object"},
      {"top-level array", "[]", "json: cannot unmarshal array into value of type object"},
      {"empty text", "", "unexpected end of JSON input"},
      {"only whitespace", "  \n", "unexpected end of JSON input"},
      {"truncated", R"({"width":1)", "unexpected end of JSON input"},
      {"trailing data", R"({"width":1} x)", "invalid character 'x' after top-level value"},
      {"two values", R"({}{})", "invalid character '{' after top-level value"},
      {"bad character", R"({"width":@})", "invalid character '@' at offset 10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request r;
    // Values other than zero make an untouched field distinguishable from one that was reset.
    r.version = 9;
    r.width = 7;
    r.transport = "keep";
    RecordDecoder d;
    Register(d, r);
    Error err = d.Decode(c.text);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.message();
      if (c.check) c.check(r);
    } else {
      ASSERT_TRUE(err);
      // Compares the whole message, which quotes a rejected number as it was spelled in the input,
      // for example 1.0 or 99999999999999999999.
      EXPECT_EQ(err.message(), c.error);
      // Callers can tell the two causes apart by kind: malformed text, or well-formed text with a
      // value that does not fit its field.
      EXPECT_TRUE(Is(err, kErrJSONSyntax) || Is(err, kErrJSONType));
    }
  }
}

TEST(RecordDecoder, SyntaxErrorStoresNothingAndExactNameWins) {
  Request r;
  RecordDecoder d;
  Register(d, r);
  // The text breaks off after a comma, when width and transport have already been read in full.
  // Both stay unset, so nothing may be stored until the whole text has proved well formed.
  Error err = d.Decode(R"({"width":5,"transport":"x",)");
  EXPECT_TRUE(Is(err, kErrJSONSyntax));
  EXPECT_EQ(r.width, 0);
  EXPECT_EQ(r.transport, "");
  // The same decoder can be used again after a failure.
  EXPECT_TRUE(Is(d.Decode(R"({"width":"x"})"), kErrJSONType));

  // Two fields that differ only by case: each exact key finds its own; another spelling finds the first.
  std::string lower, upper;
  RecordDecoder d2;
  d2.String("name", &lower).String("NAME", &upper);
  ASSERT_FALSE(d2.Decode(R"({"NAME":"u","name":"l"})"));
  EXPECT_EQ(lower, "l");
  EXPECT_EQ(upper, "u");
  ASSERT_FALSE(d2.Decode(R"({"Name":"first"})"));
  EXPECT_EQ(lower, "first");
  EXPECT_EQ(upper, "u");
}

TEST(RecordDecoder, DeepUnknownNestingIsSkipped) {
  int width = 0;
  RecordDecoder d;
  d.Int("width", &width);
  // The 30000 nested arrays sit under a key that is not registered. The decoder has to pass over
  // them without running out of stack and still reach the width that follows.
  std::string deep = R"({"x":)" + std::string(30000, '[') + std::string(30000, ']') + R"(,"width":3})";
  EXPECT_FALSE(d.Decode(deep));
  EXPECT_EQ(width, 3);
}

TEST(UTF8, ValidationAndCounts) {
  struct Case {
    std::string text;
    bool valid;
    size_t points, units;
  };
  // The two counts differ for characters above U+FFFF, which take one code point but two UTF-16
  // units: U+1F600 followed by x is 2 points and 3 units. For invalid text the counts are not
  // checked.
  const std::vector<Case> cases = {
      {"", true, 0, 0},
      {"abc", true, 3, 3},
      {"h\u00e9\u4e16", true, 3, 3},
      {"\U0001F600x", true, 2, 3},
      {"\U0010FFFF", true, 1, 2},
      {"\xc0\xaf", false, 0, 0},          // overlong '/'
      {"\xe0\x80\xaf", false, 0, 0},      // overlong
      {"\xed\xa0\x80", false, 0, 0},      // surrogate U+D800
      {"\xf4\x90\x80\x80", false, 0, 0},  // above U+10FFFF
      {"\xe4\xb8", false, 0, 0},          // truncated
      {"a\x80", false, 0, 0},             // stray continuation
      {std::string("\0", 1), true, 1, 1},
  };
  for (const auto& c : cases) {
    // Some texts are not valid UTF-8, and the default dump would throw on them, so bad bytes are
    // replaced in the trace label.
    SCOPED_TRACE(json(c.text).dump(-1, ' ', true, json::error_handler_t::replace));
    EXPECT_EQ(ValidUTF8(c.text), c.valid);
    if (c.valid) {
      EXPECT_EQ(CountCodePoints(c.text), c.points);
      EXPECT_EQ(CountUTF16Units(c.text), c.units);
      // Conversion gives an empty result for invalid text, so this is asserted before the result
      // is dereferenced.
      ASSERT_TRUE(ToUTF16(c.text));
      EXPECT_EQ(ToUTF16(c.text)->size(), c.units);
      EXPECT_EQ(FromUTF16(*ToUTF16(c.text)), c.text);
    } else {
      EXPECT_FALSE(ToUTF16(c.text));
    }
  }
  // U+1F600 minus 0x10000 is 0xF600. Its upper ten bits, 0x3D, give 0xD83D, and its lower ten,
  // 0x200, give 0xDE00. U+10FFFF uses the last possible pair.
  EXPECT_EQ(*ToUTF16("h\u00e9\u4e16\U0001F600\U0010FFFF"),
            (std::u16string{u'h', 0x00E9, 0x4E16, 0xD83D, 0xDE00, 0xDBFF, 0xDFFF}));
  // Covers a high surrogate at the end of the text, a low one with no high before it, and a high
  // one followed by an ordinary letter.
  for (std::u16string unpaired : {std::u16string{0xD83D}, std::u16string{0xDE00, u'a'}, std::u16string{0xD83D, u'a'}}) {
    EXPECT_FALSE(FromUTF16(unpaired));
  }
}

TEST(RecordDecoder, Uint64TakesTheWholeUnsignedRange) {
  struct Case {
    std::string text;
    std::string error;
    // The largest value, 18446744073709551615, does not fit a signed 64-bit integer, so it shows
    // that the decoder does not go through one. One more is refused rather than wrapping to 0.
    uint64_t want = 0;
  } cases[] = {
      {R"({"after":18446744073709551615})", "", UINT64_MAX},
      {R"({"after":0})", "", 0},
      {R"({"after":18446744073709551616})",
       "json: cannot unmarshal number 18446744073709551616 into field after of type uint64"},
      {R"({"after":-1})", "json: cannot unmarshal number -1 into field after of type uint64"},
      {R"({"after":1.0})", "json: cannot unmarshal number 1.0 into field after of type uint64"},
  };
  for (const auto& c : cases) {
    uint64_t v = 0;
    RecordDecoder d;
    d.Uint64("after", &v);
    Error e = d.Decode(c.text);
    // A successful decode has an empty message, so one comparison serves both outcomes.
    EXPECT_EQ(e.message(), c.error) << c.text;
    if (c.error.empty()) {
      EXPECT_EQ(v, c.want) << c.text;
    }
  }
}

}  // namespace
}  // namespace tw::base
