#include "base/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tw::base {
namespace {

using EncodeFn = std::string (*)(std::string_view);
using DecodeFn = Result<std::string> (*)(std::string_view);

struct Form {
  const char* name;
  EncodeFn encode;
  DecodeFn decode;
};

const Form kStd{"std", Base64StdEncode, Base64StdDecode};
const Form kRawStd{"rawstd", Base64RawStdEncode, Base64RawStdDecode};
const Form kRawURL{"rawurl", Base64RawURLEncode, Base64RawURLDecode};

struct Vector {
  std::string data;
  std::string std_text, raw_std_text, raw_url_text;
};

// RFC 4648 section 10, plus inputs that reach the two alphabet-specific characters.
const std::vector<Vector> kVectors = {
    {"", "", "", ""},
    {"f", "Zg==", "Zg", "Zg"},
    {"fo", "Zm8=", "Zm8", "Zm8"},
    {"foo", "Zm9v", "Zm9v", "Zm9v"},
    {"foob", "Zm9vYg==", "Zm9vYg", "Zm9vYg"},
    {"fooba", "Zm9vYmE=", "Zm9vYmE", "Zm9vYmE"},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy"},
    {"\xfb\xff", "+/8=", "+/8", "-_8"},
    {"\xff\xff\xff", "////", "////", "____"},
    {std::string("\x00\x10\x83", 3), "ABCD", "ABCD", "ABCD"},
    {"\xf8", "+A==", "+A", "-A"},
};

TEST(Base64, KnownVectorsAllForms) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.std_text);
    EXPECT_EQ(Base64StdEncode(v.data), v.std_text);
    EXPECT_EQ(Base64RawStdEncode(v.data), v.raw_std_text);
    EXPECT_EQ(Base64RawURLEncode(v.data), v.raw_url_text);
    for (auto [form, text] : {std::pair{kStd, v.std_text}, {kRawStd, v.raw_std_text}, {kRawURL, v.raw_url_text}}) {
      auto got = form.decode(text);
      ASSERT_TRUE(got.ok()) << form.name << ": " << got.error().message();
      EXPECT_EQ(*got, v.data) << form.name;
    }
  }
}

TEST(Base64, RoundTripsEveryByteAtEveryTailLength) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (const Form& form : {kStd, kRawStd, kRawURL}) {
    for (size_t len = 250; len <= 256; ++len) {
      std::string data = all.substr(256 - len);
      auto got = form.decode(form.encode(data));
      ASSERT_TRUE(got.ok()) << form.name << " len " << len << ": " << got.error().message();
      EXPECT_EQ(*got, data) << form.name << " len " << len;
    }
  }
}

TEST(Base64, StrictRejections) {
  struct Case {
    const Form* form;
    std::string text;
    size_t offset;  // the byte the error names
  };
  const std::vector<Case> cases = {
      // Padded form: padding count, position and length.
      {&kStd, "Zg", 0},
      {&kStd, "Zg=", 0},
      {&kStd, "Zm9vY", 4},
      {&kStd, "Z===", 1},
      {&kStd, "====", 0},
      {&kStd, "Zm9v====", 4},
      {&kStd, "Zg==Zg==", 2},
      {&kStd, "=Zm9", 0},
      {&kStd, "Zg=a", 2},
      {&kStd, "Zm9v=AAA", 4},
      // Non-zero bits after the last byte: the same bytes must have exactly one text.
      {&kStd, "QR==", 1},
      {&kStd, "Zh==", 1},
      {&kStd, "Zm9=", 2},
      {&kRawStd, "QR", 1},
      {&kRawStd, "QQB", 2},
      {&kRawURL, "QR", 1},
      {&kRawURL, "-_9", 2},
      // Any "=" in the raw forms.
      {&kRawStd, "QQ==", 2},
      {&kRawStd, "Zm8=", 3},
      {&kRawURL, "QQ==", 2},
      // A single character left over cannot encode a byte.
      {&kRawStd, "Q", 0},
      {&kRawURL, "Zm9vY", 4},
      // Characters outside the alphabet, whitespace included.
      {&kStd, "Zm9v\n", 4},
      {&kStd, "Zm9v\nZm9v", 4},
      {&kStd, " Zm9", 0},
      {&kStd, "Zm 9", 2},
      {&kStd, "-_8=", 0},
      {&kRawStd, "Zm9v\r\n", 4},
      {&kRawStd, "-_8", 0},
      {&kRawURL, "+/8", 0},
      {&kRawURL, "Zm9\t", 3},
      {&kRawURL, std::string("Zm\0v", 4), 2},
      {&kRawURL, "Zm9v\xc3\xa9", 4},
  };
  for (const auto& c : cases) {
    auto got = c.form->decode(c.text);
    ASSERT_FALSE(got.ok()) << c.form->name << " accepted \"" << c.text << "\"";
    EXPECT_TRUE(Is(got.error(), kErrBase64)) << c.text;
    EXPECT_EQ(got.error().message(), "illegal base64 data at input byte " + std::to_string(c.offset))
        << c.form->name << " \"" << c.text << "\"";
  }
}

TEST(Base64, MinimalTailsDecode) {
  // The zero-bit counterparts of the rejected tails above decode.
  EXPECT_EQ(*Base64StdDecode("QQ=="), "A");
  EXPECT_EQ(*Base64RawStdDecode("QQ"), "A");
  EXPECT_EQ(*Base64RawURLDecode("QUI"), "AB");
}

}  // namespace
}  // namespace tw::base
