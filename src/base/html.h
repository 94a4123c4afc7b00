// Text for HTML pages.
#pragma once

#include <string>
#include <string_view>

namespace tw::base {

// Escapes & < > " ' so that text is safe in element content and in quoted attribute values (the five
// characters Go's html/template escapes, with the same entities).
std::string EscapeHTML(std::string_view text);

}  // namespace tw::base
