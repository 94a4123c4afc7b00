/*
 * Reads and rewrites WebRTC session descriptions as lists of text lines, so whatever a function
 * does not recognise passes through in its old order. On the offer's side it picks payload types
 * and a header extension id, drops unusable candidates, and swaps ".local" names for addresses in
 * two steps: offerNames lists the names, and resolveOfferNames takes the caller's map from those
 * names to addresses. On the answer's side editAnswer puts in our identifiers and addresses, while
 * checkAnswer and candidatePorts only read. The functions share no state; each splits the text
 * afresh, so the caller decides the order.
 */
#include "browser/sdp.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <tuple>
#include <vector>

#include "base/net.h"
#include "browser/peer.h"

namespace tw::browser {

namespace {

// Lines without their terminators; the text's own terminator (CR LF or LF) is remembered for writing back.
struct Lines {
  std::vector<std::string> lines;
  // Stays CR LF for a text without any line break, and for one that mixes both kinds; a text with
  // LF alone switches it.
  std::string eol = "\r\n";
};

Lines splitLines(std::string_view text) {
  Lines out;
  if (text.find("\r\n") == std::string_view::npos && text.find('\n') != std::string_view::npos) out.eol = "\n";
  size_t start = 0;
  // A terminator at the very end adds no empty last line, while empty lines in the middle are
  // kept.
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.lines.emplace_back(line);
    start = nl == std::string_view::npos ? text.size() : nl + 1;
  }
  return out;
}

// Ends the last line too, so a text that came without a final terminator gains one; no lines give
// an empty text.
std::string joinLines(const Lines& l) {
  std::string out;
  for (const std::string& line : l.lines) {
    out += line;
    out += l.eol;
  }
  return out;
}

// Splits at runs of spaces, so no field is ever empty; a tab counts as part of a field. Callers
// must check the count before indexing.
std::vector<std::string> fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ') ++j;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast matters: std::tolower is undefined for a negative char, which bytes above 127 can be.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "a=candidate:<foundation> <component> <transport> <priority> <address> <port> typ <type> ...".
struct Candidate {
  std::vector<std::string> f;  // the fields after "a=candidate:"
  bool valid() const { return f.size() >= 8 && f[6] == "typ"; }
  std::string transport() const { return lower(f[2]); }
  const std::string& address() const { return f[4]; }
  const std::string& type() const { return f[7]; }
};

// True means only that the line has the candidate prefix, however broken the rest is. Callers can
// thus tell a malformed candidate, which they drop, from an ordinary line, which they keep.
bool parseCandidate(std::string_view line, Candidate* out) {
  constexpr std::string_view kPrefix = "a=candidate:";
  if (!line.starts_with(kPrefix)) return false;
  out->f = fields(line.substr(kPrefix.size()));
  return true;
}

bool udp4(const Candidate& c) {
  // The order protects the access: with fewer than 8 fields, f[2] may not exist.
  if (!c.valid() || c.transport() != "udp") return false;
  return base::ParseIPv4(c.address()).ok();
}

// Looks at the suffix alone; whether the name is fit for a lookup is decided by resolvableName.
bool mdnsName(const Candidate& c) {
  return c.valid() && c.transport() == "udp" && lower(c.address()).ends_with(".local");
}

// A name that may go to the system resolver: one or more labels of letters, digits and hyphens, ".local".
bool resolvableName(std::string_view name) {
  // 6 is the length of ".local", so a name this short has no label before it. The suffix itself is
  // taken for granted: offerNames tests it first through mdnsName.
  if (name.size() <= 6 || name.size() > 253) return false;
  for (char c : name.substr(0, name.size() - 6)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') return false;
  }
  // Refuses empty labels: "a..local" passes the character loop, since what precedes the suffix is
  // "a.", and is caught here.
  return name.front() != '.' && name.find("..") == std::string_view::npos;
}

std::string joinCandidate(const Candidate& c) {
  std::string out = "a=candidate:";
  for (size_t i = 0; i < c.f.size(); ++i) {
    if (i) out += ' ';
    out += c.f[i];
  }
  return out;
}

// The value of key in an fmtp parameter list "a=1;b=2" (keys without regard to case), or "".
std::string fmtpValue(std::string_view params, std::string_view key) {
  size_t i = 0;
  // With <= an empty list still makes one pass, over an empty item without '='; the step to end +
  // 1 then ends the loop.
  while (i <= params.size()) {
    size_t end = params.find(';', i);
    if (end == std::string_view::npos) end = params.size();
    std::string_view item = params.substr(i, end - i);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    size_t eq = item.find('=');
    if (eq != std::string_view::npos && lower(item.substr(0, eq)) == lower(key)) {
      // The first match wins and its value keeps its case. A key with an empty value looks the
      // same to the caller as a missing key.
      return std::string(item.substr(eq + 1));
    }
    i = end + 1;
  }
  return "";
}

}  // namespace

namespace {

// The codecs of the offer's first accepted (port other than 0) section of a kind: payload types in
// preference order with their rtpmap and fmtp texts.
struct SectionCodecs {
  std::vector<int> order;
  std::map<int, std::string> rtpmap, fmtp;
};

// A section of the kind with port 0 does not count as seen, so a later accepted one is still used.
// "m=video 9 UDP/TLS/RTP/SAVPF 102 103" splits into five fields, the payload types starting at
// index 3, which gives the order 102, 103.
SectionCodecs firstSectionCodecs(std::string_view offer, std::string_view kind) {
  Lines l = splitLines(offer);
  bool inSection = false, seen = false;
  SectionCodecs out;
  for (const std::string& line : l.lines) {
    if (line.starts_with("m=")) {
      if (seen) break;  // only the first section of the kind carries the track
      std::vector<std::string> f = fields(std::string_view(line).substr(2));
      inSection = f.size() >= 4 && f[0] == kind && f[1] != "0";
      if (inSection) {
        seen = true;
        for (size_t i = 3; i < f.size(); ++i) {
          int pt = 0;
          // The limit of three digits keeps std::stoi from throwing on a huge number. Values up to
          // 999 get through, so callers check for 0..127 themselves.
          if (std::all_of(f[i].begin(), f[i].end(), ::isdigit) && f[i].size() <= 3) pt = std::stoi(f[i]);
          out.order.push_back(pt);
        }
      }
      continue;
    }
    if (!inSection) continue;
    for (auto [prefix, table] : {std::pair{std::string_view("a=rtpmap:"), &out.rtpmap}, {"a=fmtp:", &out.fmtp}}) {
      if (!line.starts_with(prefix)) continue;
      std::string_view rest = std::string_view(line).substr(prefix.size());
      size_t sp = rest.find(' ');
      // Accepts a payload type of one to three characters, which again bounds std::stoi below. A
      // repeated line for the same type replaces the earlier text.
      if (sp == std::string_view::npos || sp == 0 || sp > 3) continue;
      std::string num(rest.substr(0, sp));
      if (!std::all_of(num.begin(), num.end(), ::isdigit)) continue;
      (*table)[std::stoi(num)] = std::string(rest.substr(sp + 1));
    }
  }
  return out;
}

}  // namespace

// Takes the first profile 42e01f in the offer's order, otherwise the first other one starting with
// 42e0. With 42e034 on 102 and 42e01f on 106, 102 is only remembered and 106 is returned.
base::Result<int> h264PayloadType(std::string_view offer) {
  SectionCodecs c = firstSectionCodecs(offer, "video");
  int fallback = -1;
  for (int pt : c.order) {
    // Chromium also uses the lower dynamic range (35-63), so any payload type its rtpmap names will do.
    if (pt < 0 || pt > 127) continue;
    auto m = c.rtpmap.find(pt);
    if (m == c.rtpmap.end() || lower(m->second) != "h264/90000") continue;
    // A type without an fmtp line gets empty parameters and fails the next test, because an absent
    // packetization mode does not count as 1.
    const std::string params = c.fmtp.count(pt) ? c.fmtp[pt] : "";
    if (fmtpValue(params, "packetization-mode") != "1") continue;
    std::string profile = lower(fmtpValue(params, "profile-level-id"));
    // The first four hex digits stand for the profile and its constraint flags, the last two for
    // the level. Any level is accepted, but 42001f is not.
    if (profile.size() != 6 || !profile.starts_with("42e0")) continue;
    if (profile == "42e01f") return pt;
    if (fallback < 0) fallback = pt;
  }
  if (fallback >= 0) return fallback;
  return kErrUnsupportedCodec;
}

// Gives -1 rather than an error, as a session may go without sound. The whole rtpmap text must
// match, clock rate and channel count included.
int opusPayloadType(std::string_view offer) {
  SectionCodecs c = firstSectionCodecs(offer, "audio");
  for (int pt : c.order) {
    if (pt < 0 || pt > 127) continue;
    auto m = c.rtpmap.find(pt);
    if (m != c.rtpmap.end() && lower(m->second) == "opus/48000/2") return pt;
  }
  return -1;
}

// Gives 0 when the first accepted video section does not offer the extension; extmap lines at
// session level are passed over.
int extensionId(std::string_view offer, std::string_view uri) {
  bool inVideo = false, seenVideo = false;
  for (const std::string& line : splitLines(offer).lines) {
    if (line.starts_with("m=")) {
      if (seenVideo) break;
      std::vector<std::string> f = fields(std::string_view(line).substr(2));
      inVideo = f.size() >= 4 && f[0] == "video" && f[1] != "0";
      seenVideo = seenVideo || inVideo;
      continue;
    }
    // "a=extmap:<id>[/<direction>] <uri> [<attributes>]"
    if (!inVideo || !line.starts_with("a=extmap:")) continue;
    std::vector<std::string> f = fields(std::string_view(line).substr(9));
    if (f.size() < 2 || f[1] != uri) continue;
    // "5/recvonly" gives "5"; without a slash, find returns npos and the whole field is taken.
    std::string id = f[0].substr(0, f[0].find('/'));
    if (id.empty() || id.size() > 2 || !std::all_of(id.begin(), id.end(), ::isdigit)) continue;
    int n = std::stoi(id);
    // 1..14 are the ids that fit the one-byte RTP header extension form. A match outside that
    // range ends the search with 0.
    return n >= 1 && n <= 14 ? n : 0;
  }
  return 0;
}

std::string filterOfferCandidates(std::string_view offer) {
  Lines l = splitLines(offer);
  Lines out{{}, l.eol};
  for (std::string& line : l.lines) {
    Candidate c;
    // Drops malformed, TCP and IPv6 candidates but keeps ".local" names, which resolveOfferNames
    // can still turn into addresses.
    if (parseCandidate(line, &c) && !udp4(c) && !mdnsName(c)) continue;
    out.lines.push_back(std::move(line));
  }
  return joinLines(out);
}

std::vector<std::string> offerNames(std::string_view offer, size_t limit) {
  std::vector<std::string> out;
  for (const std::string& line : splitLines(offer).lines) {
    Candidate c;
    if (!parseCandidate(line, &c) || !mdnsName(c)) continue;
    std::string name = lower(c.address());
    // Names are compared in lower case, so one that differs only in case is listed once.
    // Duplicates are skipped before the limit is tested and do not use it up.
    if (!resolvableName(name) || std::find(out.begin(), out.end(), name) != out.end()) continue;
    if (out.size() == limit) break;
    out.push_back(std::move(name));
  }
  return out;
}

// The map's keys must be in lower case, as offerNames returns them. A candidate whose name is not
// in the map is left out of the result.
std::string resolveOfferNames(std::string_view offer, const std::map<std::string, std::string>& addresses) {
  Lines l = splitLines(offer);
  Lines out{{}, l.eol};
  for (std::string& line : l.lines) {
    Candidate c;
    if (parseCandidate(line, &c) && mdnsName(c)) {
      auto it = addresses.find(lower(c.address()));
      if (it == addresses.end()) continue;
      c.f[4] = it->second;
      out.lines.push_back(joinCandidate(c));
      continue;
    }
    out.lines.push_back(std::move(line));
  }
  return joinLines(out);
}

// One pass with state for the current media section: lines are replaced as they come, and
// finishSection adds what the section turned out to lack. An empty streamId or publicIP, or a
// number of 0, switches the edit concerned off.
std::string editAnswer(std::string_view answer, const AnswerEdits& edits) {
  Lines l = splitLines(answer);
  Lines out{{}, l.eol};
  enum class Section { kSession, kVideo, kApplication, kOther } section = Section::kSession;
  bool sectionHasMsid = false, sectionHasMaxMessage = false, sectionHasPlayoutDelay = false;
  std::set<std::tuple<std::string, std::string, std::string>> written;  // component, address, port

  // Called at the end of each media section, to add what it lacked.
  auto finishSection = [&] {
    if (section == Section::kVideo && !edits.streamId.empty() && !sectionHasMsid) {
      out.lines.push_back("a=msid:" + edits.streamId + " " + edits.trackId);
    }
    if (section == Section::kVideo && edits.playoutDelayId > 0 && !sectionHasPlayoutDelay) {
      out.lines.push_back("a=extmap:" + std::to_string(edits.playoutDelayId) + " " + std::string(kPlayoutDelayURI));
    }
    if (section == Section::kApplication && edits.maxMessageSize > 0 && !sectionHasMaxMessage) {
      out.lines.push_back("a=max-message-size:" + std::to_string(edits.maxMessageSize));
    }
  };

  for (std::string& line : l.lines) {
    if (line.starts_with("m=")) {
      // Has to run before the section and its flags change, since it reads those of the section
      // just ended. At the first "m=" line that is the session part, to which it adds nothing.
      finishSection();
      std::string_view kind = std::string_view(line).substr(2);
      section = kind.starts_with("video ")         ? Section::kVideo
                : kind.starts_with("application ") ? Section::kApplication
                                                   : Section::kOther;
      sectionHasMsid = sectionHasMaxMessage = sectionHasPlayoutDelay = false;
      // Duplicates are judged within one section, so another section may repeat the same address
      // and port.
      written.clear();
      out.lines.push_back(std::move(line));
      continue;
    }
    Candidate c;
    if (parseCandidate(line, &c)) {
      if (!udp4(c)) continue;
      if (!edits.publicIP.empty() && c.type() == "host") c.f[4] = edits.publicIP;
      if (!written.insert({c.f[1], c.f[4], c.f[5]}).second) continue;
      out.lines.push_back(joinCandidate(c));
      continue;
    }
    // The stack names the track after its transceiver; the browser is told ours, per source too.
    if (section == Section::kVideo && line.starts_with("a=ssrc:") && !edits.streamId.empty()) {
      // Only the part from " msid:" on is replaced; other source lines, such as those with a
      // cname, go out unchanged.
      size_t msid = line.find(" msid:");
      if (msid != std::string::npos) {
        out.lines.push_back(line.substr(0, msid) + " msid:" + edits.streamId + " " + edits.trackId);
        continue;
      }
    }
    if (section == Section::kVideo && line.starts_with("a=msid:") && !edits.streamId.empty()) {
      sectionHasMsid = true;
      out.lines.push_back("a=msid:" + edits.streamId + " " + edits.trackId);
      continue;
    }
    if (section == Section::kVideo && line.starts_with("a=extmap:") &&
        line.find(kPlayoutDelayURI) != std::string::npos) {
      // The line itself is still written at the end of the loop; the flag just keeps finishSection
      // from adding a second mapping.
      sectionHasPlayoutDelay = true;
    }
    if (section == Section::kApplication && line.starts_with("a=max-message-size:") && edits.maxMessageSize > 0) {
      sectionHasMaxMessage = true;
      out.lines.push_back("a=max-message-size:" + std::to_string(edits.maxMessageSize));
      continue;
    }
    // A mapped address must not leak through the connection line either.
    if (!edits.publicIP.empty() && line.starts_with("c=IN IP4 ") && line != "c=IN IP4 0.0.0.0") {
      out.lines.push_back("c=IN IP4 " + edits.publicIP);
      continue;
    }
    out.lines.push_back(std::move(line));
  }
  // No "m=" line follows the last section, so its additions are made here.
  finishSection();
  return joinLines(out);
}

// Returns the first violation found. Port 0 is how SDP rejects a section, so every section must
// have been accepted. A section without a fingerprint of its own passes as long as the answer has
// one somewhere.
base::Error checkAnswer(std::string_view answer) {
  std::string fingerprint;  // the first one, session level or media level
  int section = -1;
  for (const std::string& line : splitLines(answer).lines) {
    if (line.starts_with("m=")) {
      ++section;
      std::vector<std::string> f = fields(std::string_view(line).substr(2));
      if (f.size() < 2 || f[1] == "0") return base::Error("media section " + std::to_string(section) + " rejected");
      continue;
    }
    if (!line.starts_with("a=fingerprint:")) continue;
    // The hash name is part of the compared text, so the same certificate listed under a second
    // hash counts as another fingerprint.
    std::string value = lower(line.substr(14));
    if (fingerprint.empty()) {
      fingerprint = value;
    } else if (value != fingerprint) {
      return base::Error("media section " + std::to_string(section) + " has another DTLS fingerprint");
    }
  }
  if (section < 0) return base::Error("answer without media");
  if (fingerprint.empty()) return base::Error("answer without DTLS fingerprint");
  return {};
}

// Ports come in the order of the lines, with duplicates kept; candidates other than UDP over IPv4
// are skipped.
std::vector<int> candidatePorts(std::string_view answer) {
  std::vector<int> ports;
  for (const std::string& line : splitLines(answer).lines) {
    Candidate c;
    if (!parseCandidate(line, &c) || !udp4(c)) continue;
    const std::string& p = c.f[5];
    // Five digits at most keep std::stoi within int; whether the number is a possible port is not
    // checked, so 99999 would be returned.
    if (!p.empty() && p.size() <= 5 && std::all_of(p.begin(), p.end(), ::isdigit)) ports.push_back(std::stoi(p));
  }
  return ports;
}

}  // namespace tw::browser
