// The setup page's install request body (application/x-www-form-urlencoded). Besides crashes it checks
// that a decoded form, written again with the page's own escaping, decodes to the same names and values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "setup/web.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  auto form = tw::setup::parseForm(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!form) return 0;
  std::string body;
  for (const auto& [name, value] : *form) {
    if (!body.empty()) body += '&';
    body += tw::setup::queryEscape(name) + "=" + tw::setup::queryEscape(value);
  }
  auto again = tw::setup::parseForm(body);
  if (!again || *again != *form) std::abort();
  return 0;
}
