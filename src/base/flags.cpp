/*
 * Parses command line options into variables owned by the caller and renders their usage text.
 * Each definition records a typed pointer, the help and the default as text in a name-sorted map.
 * Parsing looks names up there and writes through the pointers, so options must be defined first
 * and their destinations must still be alive. Values stored before a failing argument stay stored.
 * ParseOrExit joins the steps for a program's main, turning help and errors into output and an
 * exit status.
 */
#include "base/flags.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

namespace tw::base {

namespace {

enum class NumResult { kOk, kSyntax, kRange };

std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return false;
  return std::nullopt;
}

// Setting bit 0x20 lowers ASCII letters but alters other characters too, such as '_' to 0x7F. Only
// a letter can land in 'a' to 'z', so comparing the result with letters is sound.
char Lower(char c) { return static_cast<char>(c | 0x20); }

// Underscores must sit between digits (a base prefix counts as a digit).
bool UnderscoresOK(std::string_view s) {
  // Class of the previous character: '^' at the start, '0' for a digit or base prefix, '_' for an
  // underscore, '!' for anything else. So "0x_1F" and "1_000" pass, while "_1", "1__0" and "1_"
  // fail.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
    } else if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
    } else {
      if (saw == '_') return false;
      saw = '!';
    }
  }
  return saw != '_';
}

// strconv.ParseInt(s, 0, 64).
NumResult ParseInt(std::string_view s0, int64_t* out) {
  std::string_view s = s0;
  if (s.empty()) return NumResult::kSyntax;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty()) return NumResult::kSyntax;
  }
  unsigned base = 10;
  // A prefix needs at least one character after it, hence size 3. A bare "0x" falls to octal and
  // fails on 'x', "010" gives 8, and "0" leaves no digits and gives 0.
  if (s[0] == '0') {
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2, s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8, s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16, s.remove_prefix(2);
    } else {
      base = 8, s.remove_prefix(1);
    }
  }
  // The limit applies to the magnitude. The negative side reaches one further, so
  // -9223372036854775808 parses but its positive counterpart is out of range.
  const uint64_t limit = neg ? (uint64_t{1} << 63) : (uint64_t{1} << 63) - 1;
  uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<unsigned>(Lower(c) - 'a' + 10);
    } else {
      return NumResult::kSyntax;
    }
    if (d >= base) return NumResult::kSyntax;
    // Tested before multiplying, so n * base + d cannot wrap. With n = 922337203685477580 in base
    // 10, a next digit of 7 just fits the positive limit and 8 is rejected.
    if (n > (limit - d) / base) return NumResult::kRange;
    n = n * base + d;
  }
  // The digit loop skips underscores wherever they stand, so their placement is checked here on
  // the original text, with sign and prefix still in place.
  if (underscores && !UnderscoresOK(s0)) return NumResult::kSyntax;
  *out = neg ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
  return NumResult::kOk;
}

// Go's %q for the texts we print: printable characters stay, the rest are escaped.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  char buf[16];
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7F) {
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      continue;
    }
    // Multi-byte: copy a well-formed sequence, escape stray bytes.
    size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
    // The length test comes first so that the continuation bytes are read only when all of them
    // lie inside s.
    bool ok = n > 0 && i + n <= s.size();
    for (size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    // Only the lead byte is escaped; the bytes after it are then judged on their own. 0xC3
    // followed by 'A' becomes \xc3A.
    if (!ok) {
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
      continue;
    }
    out.append(s.data() + i, n);
    // The loop's own ++i covers the last byte of the sequence.
    i += n - 1;
  }
  out += '"';
  return out;
}

}  // namespace

FlagSet::FlagSet(std::string program) : program_(std::move(program)) {}

void FlagSet::Define(std::string name, Flag flag) {
  // The name is copied into the map, not moved, because the message below still needs it.
  if (!flags_.emplace(name, std::move(flag)).second) {
    std::fprintf(stderr, "%s flag redefined: %s\n", program_.c_str(), name.c_str());
    std::abort();
  }
}

void FlagSet::String(std::string name, std::string* dst, std::string help) {
  // The default is captured as text now, since parsing overwrites *dst; the variable must hold its
  // default before this call.
  Define(std::move(name), {Flag::kString, dst, std::move(help), *dst});
}

void FlagSet::Bool(std::string name, bool* dst, std::string help) {
  Define(std::move(name), {Flag::kBool, dst, std::move(help), *dst ? "true" : "false"});
}

void FlagSet::Int(std::string name, int64_t* dst, std::string help) {
  Define(std::move(name), {Flag::kInt, dst, std::move(help), std::to_string(*dst)});
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& argv) {
  Outcome out;
  auto fail = [&](std::string msg) {
    out.kind = Outcome::kError;
    out.error = std::move(msg);
    return out;
  };
  size_t i = 0;
  while (i < argv.size()) {
    const std::string& arg = argv[i];
    // An empty argument, a lone "-" or a plain word ends the options without advancing i, so it
    // becomes the first positional argument. The "--" below is stepped over instead.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {
        ++i;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    ++i;
    std::string value;
    bool has_value = false;
    // Splits at the first '=', so "-name=a=b" yields "a=b". "-name=" yields an empty value that
    // still counts as given, so the next argument is not consumed.
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Reached only when the lookup fails, which lets a program define its own "h" or "help".
      if (name == "help" || name == "h") {
        out.kind = Outcome::kHelp;
        out.error = "flag: help requested";
        return out;
      }
      return fail("flag provided but not defined: -" + name);
    }
    Flag& f = it->second;
    if (f.type == Flag::kBool) {
      // The optional keeps a parsed false apart from text that is not a boolean.
      std::optional<bool> b = has_value ? ParseBool(value) : true;
      if (!b) return fail("invalid boolean value " + Quote(value) + " for -" + name + ": parse error");
      *static_cast<bool*>(f.dst) = *b;
    } else {
      if (!has_value && i < argv.size()) {
        value = argv[i++];
        has_value = true;
      }
      if (!has_value) return fail("flag needs an argument: -" + name);
      if (f.type == Flag::kString) {
        *static_cast<std::string*>(f.dst) = value;
      } else {
        int64_t n = 0;
        switch (ParseInt(value, &n)) {
          case NumResult::kOk:
            *static_cast<int64_t*>(f.dst) = n;
            break;
          case NumResult::kSyntax:
            return fail("invalid value " + Quote(value) + " for flag -" + name + ": parse error");
          case NumResult::kRange:
            return fail("invalid value " + Quote(value) + " for flag -" + name + ": value out of range");
        }
      }
    }
    // Recorded only after the value was stored, so Set() stays false for an option whose only
    // value was rejected.
    set_.insert(name);
  }
  out.args.assign(argv.begin() + static_cast<std::ptrdiff_t>(i), argv.end());
  return out;
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    // A `quoted` word in the help names the value; otherwise the type does (nothing for booleans).
    std::string help = f.help;
    std::string value_name = f.type == Flag::kString ? "string" : f.type == Flag::kInt ? "int" : "";
    // "listen on `addr`" gives the value name addr and the help "listen on addr". A single
    // unpaired backquote is left as it is.
    if (size_t a = help.find('`'); a != std::string::npos) {
      if (size_t b = help.find('`', a + 1); b != std::string::npos) {
        value_name = help.substr(a + 1, b - a - 1);
        help = help.substr(0, a) + value_name + help.substr(b + 1);
      }
    }
    // Without a value name, "  -v" is exactly four characters, which the length test below relies
    // on.
    if (!value_name.empty()) line += " " + value_name;
    // One-letter options without a value name keep their help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : help) {
      if (c == '\n') {
        // Later help lines get the same indent as the first.
        line += "\n    \t";
      } else {
        line += c;
      }
    }
    // These texts must match what String, Bool and Int record as defaults, or zero defaults would
    // be printed.
    const bool zero = f.type == Flag::kString ? f.def.empty() : f.type == Flag::kBool ? f.def == "false" : f.def == "0";
    if (!zero) line += " (default " + (f.type == Flag::kString ? Quote(f.def) : f.def) + ")";
    out += line + "\n";
  }
  return out;
}

std::vector<std::string> FlagSet::ParseOrExit(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  Outcome o = Parse(args);
  if (o.kind == Outcome::kHelp) {
    const std::string usage = Usage();
    std::fwrite(usage.data(), 1, usage.size(), stdout);
    std::fflush(stdout);
    std::exit(0);
  }
  if (o.kind == Outcome::kError) {
    const std::string text = o.error + "\n" + Usage();
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    std::exit(2);
  }
  // The explicit move is needed because a member of a local is not moved implicitly on return.
  return std::move(o.args);
}

}  // namespace tw::base
