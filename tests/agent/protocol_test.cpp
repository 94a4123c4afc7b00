#include <gtest/gtest.h>

#include <cstring>

#include "agent/protocol.h"

namespace tw::agent {
namespace {

struct StringReader : base::Reader {
  std::string data;
  size_t off = 0;
  explicit StringReader(std::string d) : data(std::move(d)) {}
  base::Result<size_t> Read(char* buf, size_t cap) override {
    if (off == data.size()) return base::Error(base::kErrEOF);
    size_t n = std::min(cap, data.size() - off);
    std::memcpy(buf, data.data() + off, n);
    off += n;
    return n;
  }
};

TEST(ReadJSON, ErrorTextsAndMerging) {
  struct Case {
    std::string input;
    const char* want;  // nullptr: decodes
  } cases[] = {
      {"", "EOF"},
      {std::string(70000, ' ') + "\n", "control message too large or unreadable"},
      {std::string(65537, ' '), "control message too large"},  // a last line without LF fits the buffer
      {"\"\xff\"\n", "control message must be UTF-8"},
      {"{\"version\":1}\n", nullptr},
      {"{\"VERSION\":1,\"unknown\":[1,2]}\r\n", nullptr},
  };
  for (const auto& c : cases) {
    StringReader r(c.input);
    base::LineReader lines(r);
    Request req;
    base::RecordDecoder d;
    bindRequest(d, &req);
    base::Error err = readJSON(lines, d);
    if (c.want) {
      EXPECT_EQ(err.message(), c.want) << c.input.substr(0, 20);
    } else {
      EXPECT_FALSE(err) << err.message();
      EXPECT_EQ(req.version, 1);
    }
  }
  // JSON decode failures carry the decoder's own text.
  for (std::string bad : {"\n", "42\n", "{\"width\":1.5}\n", "{\"width\":\"7\"}\n", "{} {}\n"}) {
    StringReader r(bad);
    base::LineReader lines(r);
    Request req;
    base::RecordDecoder d;
    bindRequest(d, &req);
    base::Error err = readJSON(lines, d);
    EXPECT_TRUE(err) << bad;
    EXPECT_FALSE(base::Is(err, base::kErrEOF)) << bad;
  }
  // A second line updates the same record: keys it lacks keep their first values.
  StringReader r(
      "{\"version\":1,\"width\":640,\"height\":480,\"fps\":30,\"kbps\":900,\"source\":\"window\"}\n"
      "{\"window\":\"T\",\"fps\":null}\n");
  base::LineReader lines(r);
  Request req;
  base::RecordDecoder d;
  bindRequest(d, &req);
  ASSERT_FALSE(readJSON(lines, d));
  ASSERT_FALSE(readJSON(lines, d));
  EXPECT_EQ(req.window, "T");
  EXPECT_EQ(std::tie(req.version, req.width, req.height, req.fps, req.kbps), std::make_tuple(1, 640, 480, 30, 900));
  EXPECT_EQ(req.source, "window");
}

TEST(ReadJSON, SoundIsABooleanMemberOfTheRequest) {
  struct Case {
    const char* line;
    bool ok, want;
  } cases[] = {
      {"{\"audio\":true}\n", true, true},
      {"{\"audio\":false}\n", true, false},
      {"{}\n", true, false},
      {"{\"audio\":1}\n", false, false},
      {"{\"audio\":\"yes\"}\n", false, false},
      {"{\"audio\":null}\n", true, false},  // null leaves a member as absent, as for every member
  };
  for (const auto& c : cases) {
    StringReader r(c.line);
    base::LineReader lines(r);
    Request req;
    base::RecordDecoder d;
    bindRequest(d, &req);
    base::Error err = readJSON(lines, d);
    EXPECT_EQ(!err, c.ok) << c.line << err.message();
    if (c.ok) {
      EXPECT_EQ(req.audio, c.want) << c.line;
    }
  }
}

TEST(ReadJSON, ClipboardSessionsTakeLongerControlLines) {
  // The request member decodes as a boolean; anything else is the decoder's error.
  for (auto [line, want] : std::initializer_list<std::pair<const char*, bool>>{
           {"{\"clipboard\":true}\n", true}, {"{\"clipboard\":false}\n", false}, {"{}\n", false}}) {
    StringReader r(line);
    base::LineReader lines(r);
    Request req;
    base::RecordDecoder d;
    bindRequest(d, &req);
    ASSERT_FALSE(readJSON(lines, d)) << line;
    EXPECT_EQ(req.clipboard, want) << line;
  }
  {
    StringReader r("{\"clipboard\":\"yes\"}\n");
    base::LineReader lines(r);
    Request req;
    base::RecordDecoder d;
    bindRequest(d, &req);
    EXPECT_TRUE(readJSON(lines, d));
  }
  // A clipboard message of 1 MiB, every byte escaped, fits a raised reader; the usual limit still refuses it.
  std::string escaped;
  for (int i = 0; i < (1 << 20); ++i) escaped += "\\u0041";
  const std::string msg = "{\"type\":\"clipboard\",\"text\":\"" + escaped + "\"}\n";
  ASSERT_LE(msg.size(), kMaxClipboardLine);
  for (bool raised : {false, true}) {
    StringReader r(msg);
    base::LineReader lines(r);
    if (raised) lines.RaiseMax(kMaxClipboardLine + 1);
    auto c = readControl(lines, raised ? kMaxClipboardLine : kMaxLine);
    if (raised) {
      ASSERT_TRUE(c.ok()) << c.error().message();
      EXPECT_EQ(c->type, ControlType::kClipboard);
      EXPECT_EQ(c->text, std::string(1 << 20, 'A'));
    } else {
      ASSERT_FALSE(c.ok());
      EXPECT_EQ(c.error().message(), "control message too large or unreadable");
    }
  }
}

// The reader decodes "type" once; a line without a known text becomes kUnknown, a non-text fails the line.
TEST(ControlType, ReadControlDecodesTheTypeAtTheEdge) {
  struct Case {
    std::string line;
    bool ok;
    ControlType want;
  } cases[] = {
      {R"({"type":"key","key":65,"down":true})", true, ControlType::kKey},
      {R"({"type":"clipboard","text":"x"})", true, ControlType::kClipboard},
      {R"({"x":1})", true, ControlType::kUnknown},
      {R"({"type":null})", true, ControlType::kUnknown},
      {R"({"type":"Key"})", true, ControlType::kUnknown},
      {R"({"type":""})", true, ControlType::kUnknown},
      {R"({"type":7})", false, ControlType::kUnknown},
  };
  for (const auto& c : cases) {
    StringReader r(c.line + "\n");
    base::LineReader lines(r);
    auto got = readControl(lines);
    ASSERT_EQ(got.ok(), c.ok) << c.line;
    if (c.ok) {
      EXPECT_EQ(got->type, c.want) << c.line;
    }
  }
}

TEST(CleanTitle, Rules) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Editor\t- file\x01.txt", "Editor - file .txt"},
      {"   ", "Untitled window"},
      {"", "Untitled window"},
      {"\x7f", "Untitled window"},
      {"  Café  ", "Café"},
      {"bad \xff byte", "bad \xEF\xBF\xBD byte"},
      {std::string(150, 'a'), std::string(100, 'a')},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanTitle(c.in), c.want) << c.in;
  std::string emoji;
  for (int i = 0; i < 150; ++i) emoji += "\xF0\x9F\x98\x80";
  EXPECT_EQ(cleanTitle(emoji).size(), 400u) << "100 code points, not 100 bytes";
}

}  // namespace
}  // namespace tw::agent
