// The ICE lines of a native peer's signed description, read into a real ICE agent. An accepted description
// has a username fragment, a password and at least one candidate the agent took; relay candidates never
// pass, whatever the white space between the fields.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "control/ice_agent.h"
#include "control/native_connect.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // A fresh agent each time: the candidates it keeps must not pile up across inputs.
  auto agent = tw::control::IceAgent::New({.controlling = false, .local_addresses = {"127.0.0.1"}});
  if (!agent.ok()) std::abort();
  auto r = tw::control::iceDescription(**agent, text);
  if (r.ok() && (r->ufrag.empty() || r->pwd.empty())) std::abort();
  if (!r.ok()) return 0;
  // No accepted description holds a candidate whose type is "relay": after the six fixed fields a
  // candidate line is name-value pairs, and the pair ("typ", "relay") in any letter case must be refused.
  // "relay" elsewhere (an extension's name or value) does not make a relayed candidate. Fields are split
  // as libnice splits them: on spaces only (a tab belongs to its field), after the line's CR is removed.
  auto lower = [](std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    // libnice takes the line as a C string: what follows a NUL is not part of the candidate it reads.
    line = line.substr(0, line.find('\0'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.starts_with("a=candidate:")) continue;
    std::vector<std::string_view> f;
    size_t i = 12;
    while (i < line.size()) {
      while (i < line.size() && line[i] == ' ') ++i;
      size_t start = i;
      while (i < line.size() && line[i] != ' ') ++i;
      if (i > start) f.push_back(line.substr(start, i - start));
    }
    for (size_t k = 6; k + 1 < f.size(); k += 2) {
      if (lower(f[k]) == "typ" && lower(f[k + 1]) == "relay") std::abort();
    }
  }
  return 0;
}
