// The few Unicode facts the signalling rules need: case folding of member names, white space (UTF-8
// decoding is base::DecodeRune).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tw::rendezvous {

// The folded form of one code point: its simple lower case taken after its simple upper case, so that every
// member of a case class lands on one value ("K", "k" and KELVIN SIGN; "s", "S" and LONG S; "σ", "ς" and "Σ";
// "i", "I", "ı" and "İ"). Code points without case map to themselves.
char32_t foldRune(char32_t c);

// text with every code point folded. Bytes that are not valid UTF-8 are copied unchanged (callers check UTF-8
// first; this only keeps the function total).
std::string foldCase(std::string_view text);

// Unicode White_Space (the separators that split a description into fields).
bool isSpaceRune(char32_t c);

// Code points a name shows as nothing, or that reorder or reshape the text around them: the general
// categories Cc (controls), Cf (format: zero-width spaces and joiners, the bidi marks, embeddings, overrides
// and isolates, tags ...), Zl and Zp (line and paragraph separators), as of Unicode 15.0. A name holding one
// could read on screen exactly as another name does.
bool isInvisibleRune(char32_t c);

}  // namespace tw::rendezvous
