/*
 * Writes the agent's ICE description and reads the viewer's. Outgoing candidates are placed under
 * the credentials, each first split into fields and rewritten if there is an advertised mapping;
 * advertiseCandidate does not check that mapping itself, so checkAdvertisedMapping has to run
 * before it. Incoming text goes line by line through a numeric check and then the ICE agent's
 * parser, and one bad candidate rejects the whole description.
 */
#include "agent/ice_description.h"

#include <charconv>

#include "base/net.h"

namespace tw::agent {
namespace {

constexpr std::string_view kUfragPrefix = "a=ice-ufrag:";
constexpr std::string_view kPwdPrefix = "a=ice-pwd:";
constexpr std::string_view kCandidatePrefix = "a=candidate:";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// A candidate's fields, separated by any white space (our own candidates, to rewrite them) or, as libnice
// reads a remote one, by spaces only: there a tab is part of its field, so "5\ttyp\trelay" is one field
// (which libnice reads as the port 5). Empty fields are skipped either way.
std::vector<std::string_view> fields(std::string_view s, bool spacesOnly = false) {
  const auto separates = [spacesOnly](char c) { return spacesOnly ? c == ' ' : isSpace(c); };
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && separates(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !separates(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// A plain decimal number no larger than max.
bool decimalAtMost(std::string_view s, uint64_t max) {
  // The largest uint64_t has 20 digits; a 20-digit number above it is refused by from_chars as out
  // of range. An unsigned parse takes no sign, and the end check refuses trailing text such as
  // "5\ttyp".
  if (s.empty() || s.size() > 20) return false;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size() && v <= max;
}

}  // namespace

bool numericFieldsValid(std::string_view candidate) {
  auto f = fields(candidate, true);
  return f.size() >= 8 && decimalAtMost(f[1], 256) && decimalAtMost(f[3], UINT32_MAX) && decimalAtMost(f[5], 65535);
}

base::Result<AdvertisedMapping> checkAdvertisedMapping(std::string_view ip, int64_t port) {
  auto addr = base::ParseIPv4(ip);
  if (!addr.ok()) return kErrIceMapping;
  const uint32_t v = *addr;
  const bool unspecified = v == 0;
  const bool multicast = (v >> 28) == 0xE;
  if (unspecified || multicast || port < 1 || port > 65535) return kErrIceMapping;
  return AdvertisedMapping{std::string(ip), static_cast<uint16_t>(port)};
}

base::Result<std::string> advertiseCandidate(std::string_view candidate, const AdvertisedMapping& m) {
  auto f = fields(candidate);
  if (f.size() < 8) return kErrIceLocalCandidate;
  // Copied before f[4] and f[5] are replaced, because raddr and rport must carry the old values.
  const std::string localAddr(f[4]), localPort(f[5]);
  // A named string because f holds only views: the digits must live until the fields are joined.
  const std::string port = std::to_string(m.port);
  f[4] = m.ip;
  f[5] = port;
  f[7] = "srflx";
  std::string out;
  for (size_t i = 0; i < f.size(); ++i) {
    if (i) out += ' ';
    out += f[i];
  }
  out += " raddr " + localAddr + " rport " + localPort;
  return out;
}

base::Result<std::string> buildLocalDescription(std::string_view ufrag, std::string_view pwd,
                                                const std::vector<std::string>& candidates,
                                                const std::optional<AdvertisedMapping>& mapping) {
  std::string out;
  out.append(kUfragPrefix).append(ufrag).append("\r\n");
  out.append(kPwdPrefix).append(pwd).append("\r\n");
  for (const auto& c : candidates) {
    std::string line = c;
    if (mapping) {
      auto rewritten = advertiseCandidate(c, *mapping);
      if (!rewritten.ok()) return rewritten.error();
      line = std::move(*rewritten);
    }
    out.append(kCandidatePrefix).append(line).append("\r\n");
  }
  // The bound applies to the finished text, after any rewriting has added raddr and rport: 4095
  // bytes pass, 4096 fail.
  if (out.size() >= kIceDescriptionLimit) return kErrIceDescriptionBound;
  return out;
}

base::Result<ViewerDescription> parseViewerDescription(std::string_view sdp, NiceAgent* agent, guint stream) {
  // A NUL would end the string early at c_str() below, so the parser would see less than
  // numericFieldsValid checked.
  if (sdp.empty() || sdp.size() >= kIceDescriptionLimit || sdp.find('\0') != std::string_view::npos) {
    return kErrIceDescriptionSize;
  }
  ViewerDescription d;
  bool haveUfrag = false, havePwd = false;
  size_t pos = 0;
  // The last line sets pos to size + 1, which ends the loop. Text ending in LF yields one more,
  // empty line that matches no prefix.
  while (pos <= sdp.size()) {
    size_t nl = sdp.find('\n', pos);
    if (nl == std::string_view::npos) nl = sdp.size();
    const std::string_view line = trim(sdp.substr(pos, nl - pos));
    pos = nl + 1;

    if (line.starts_with(kUfragPrefix)) {
      // The flag, not d.ufrag, marks a repeat, so an empty first value still counts.
      if (haveUfrag) return kErrIceDuplicateCredentials;
      haveUfrag = true;
      d.ufrag = std::string(line.substr(kUfragPrefix.size()));
    } else if (line.starts_with(kPwdPrefix)) {
      if (havePwd) return kErrIceDuplicateCredentials;
      havePwd = true;
      d.pwd = std::string(line.substr(kPwdPrefix.size()));
    } else if (line.starts_with(kCandidatePrefix)) {
      if (!numericFieldsValid(line.substr(kCandidatePrefix.size()))) return kErrIceCandidate;
      const std::string z(line);  // the parser needs a terminated string
      NiceCandidatePtr c(nice_agent_parse_remote_candidate_sdp(agent, stream, z.c_str()));
      if (!c) return kErrIceCandidate;
      if (c->type == NICE_CANDIDATE_TYPE_RELAYED) return kErrIceRelay;
      // d owns the candidate from here, so a later error return frees those already collected.
      d.candidates.push_back(std::move(c));
    }
  }
  const auto within = [](size_t n, size_t lo, size_t hi) { return n >= lo && n <= hi; };
  // An absent credential has length 0 and fails here too.
  if (!within(d.ufrag.size(), 4, 256) || !within(d.pwd.size(), 22, 256) || d.candidates.empty()) {
    return kErrIceMissing;
  }
  return d;
}

}  // namespace tw::agent
