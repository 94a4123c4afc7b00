// The parts of an absolute URL that origin rules look at.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tw::account {

// The parts of an absolute URL that the origin rules look at, split the way the common URL parsers do.
struct URLParts {
  std::string scheme;  // lower case
  bool authority = false;
  bool userinfo = false;
  std::string host;      // host[:port] as written
  std::string hostname;  // without port and brackets
  std::string path;
  bool query = false;
  bool fragment = false;
};

// Splits an absolute URL the way the common URL parsers do; nullopt when it is malformed (controls or
// spaces, bad escapes, a bad port, a host with characters no host name has).
std::optional<URLParts> ParseURL(std::string_view s);

}  // namespace tw::account
