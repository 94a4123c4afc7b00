/*
 * Splits a URL into parts by cutting pieces off one shrinking view: fragment, scheme, query, then
 * authority and path. The order matters, as each step relies on the earlier delimiters being gone.
 * Query and fragment are only flagged, and their text is dropped.
 */
#include "account/url.h"

#include <cctype>

namespace tw::account {

namespace {

bool hexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

bool validEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // Both digits must lie inside the text: "%41" passes, "%4" fails.
    if (i + 2 >= s.size() || !hexDigit(s[i + 1]) || !hexDigit(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

bool regNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("-._~!$&'()*+,;=%").find(c) != std::string_view::npos;
}

bool allDigits(std::string_view s) {
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

std::optional<URLParts> ParseURL(std::string_view s) {
  // Unsigned, so bytes from 0x80 up are not taken for control characters.
  for (unsigned char c : s) {
    if (c <= 0x20 || c == 0x7f) return std::nullopt;
  }
  if (!validEscapes(s)) return std::nullopt;
  URLParts u;
  // Cut first, so a "?" behind "#" does not count as a query.
  if (size_t hash = s.find('#'); hash != std::string_view::npos) {
    u.fragment = true;
    s = s.substr(0, hash);
  }
  // A scheme is a letter followed by letters, digits, "+", "-" or "." up to the first ":".
  size_t i = 0;
  while (i < s.size() &&
         (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '+' || s[i] == '-' || s[i] == '.')) {
    ++i;
  }
  // "localhost:8080/x" therefore yields scheme "localhost" and path "8080/x", without an
  // authority.
  if (i < s.size() && s[i] == ':' && i > 0 && std::isalpha(static_cast<unsigned char>(s[0]))) {
    for (size_t k = 0; k < i; ++k) u.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(s[k])));
    s.remove_prefix(i + 1);
  } else if (i < s.size() && s[i] == ':' && i == 0) {
    return std::nullopt;  // missing scheme before ":"
  }
  if (size_t q = s.find('?'); q != std::string_view::npos) {
    u.query = true;
    s = s.substr(0, q);
  }
  // Without a scheme, "//host/x" stays whole in path.
  if (!u.scheme.empty() && s.substr(0, 2) == "//") {
    u.authority = true;
    s.remove_prefix(2);
    size_t end = s.find('/');
    std::string_view auth = s.substr(0, end);
    u.path = end == std::string_view::npos ? "" : std::string(s.substr(end));
    if (size_t at = auth.rfind('@'); at != std::string_view::npos) {
      u.userinfo = true;
      auth.remove_prefix(at + 1);
    }
    u.host = std::string(auth);
    std::string_view port;
    if (!auth.empty() && auth.front() == '[') {
      size_t close = auth.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      u.hostname = std::string(auth.substr(1, close - 1));
      std::string_view after = auth.substr(close + 1);
      if (!after.empty()) {
        if (after.front() != ':') return std::nullopt;
        port = after.substr(1);
      }
    } else {
      // Splitting at the last colon leaves any earlier one in name, where regNameChar refuses it:
      // "a:b:80" fails.
      size_t colon = auth.rfind(':');
      std::string_view name = auth.substr(0, colon);
      if (colon != std::string_view::npos) port = auth.substr(colon + 1);
      for (char c : name) {
        if (!regNameChar(c)) return std::nullopt;
      }
      u.hostname = std::string(name);
    }
    if (!allDigits(port)) return std::nullopt;
  } else {
    u.path = std::string(s);
  }
  return u;
}

}  // namespace tw::account
