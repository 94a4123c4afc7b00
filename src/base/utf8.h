// UTF-8: the one decoder and encoder the project uses.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tw::base {

// Decodes one well-formed UTF-8 sequence at text[i] (i < text.size()) into *out and returns its length, or
// returns 0 when the bytes there are not one (overlong forms, surrogates and values above U+10FFFF included).
size_t DecodeRune(std::string_view text, size_t i, char32_t* out);
// Appends the UTF-8 form of a code point (at most U+10FFFF, not a surrogate).
void AppendRune(std::string& out, char32_t c);

// True when text is valid UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool ValidUTF8(std::string_view text);
// Code points of valid UTF-8 text.
size_t CountCodePoints(std::string_view utf8);
// UTF-16 code units of valid UTF-8 text (code points above U+FFFF count 2).
size_t CountUTF16Units(std::string_view utf8);
// Appends the UTF-16 form of a code point (at most U+10FFFF, not a surrogate): one unit, or a surrogate pair.
void AppendUTF16(std::u16string& out, char32_t c);
// The UTF-16 form of UTF-8 text (the wide strings of Win32); nullopt when the text is not valid UTF-8.
std::optional<std::u16string> ToUTF16(std::string_view utf8);
// The UTF-8 form of UTF-16 text; nullopt when it holds an unpaired surrogate.
std::optional<std::string> FromUTF16(std::u16string_view utf16);

}  // namespace tw::base
