#include "agent/protocol.h"

namespace tw::agent {

base::Error readJSON(base::LineReader& lines, const base::RecordDecoder& dec) {
  auto line = lines.ReadLine();
  if (!line.ok()) {
    if (base::Is(line.error(), base::kErrEOF)) return base::kErrEOF;
    return kErrLineUnreadable;
  }
  if (line->size() > kMaxLine) return kErrLineTooLarge;
  if (!base::ValidUTF8(*line)) return kErrLineNotUTF8;
  return dec.Decode(*line);
}

void bindRequest(base::RecordDecoder& d, Request* r) {
  d.Int("version", &r->version)
      .String("transport", &r->transport)
      .Bool("diagnostics", &r->diagnostics)
      .Int("width", &r->width)
      .Int("height", &r->height)
      .Int("fps", &r->fps)
      .Int("kbps", &r->kbps)
      .Int("bandwidthKiB", &r->bandwidthKiB)
      .String("source", &r->source)
      .String("window", &r->window)
      .Bool("resizeWindow", &r->resizeWindow)
      .String("color", &r->color)
      .String("compression", &r->compression)
      .Int("crf", &r->crf);
}

void bindControl(base::RecordDecoder& d, Control* c) {
  d.String("type", &c->type)
      .Int("x", &c->x)
      .Int("y", &c->y)
      .Int("buttons", &c->buttons)
      .Uint32("key", &c->key)
      .Bool("down", &c->down)
      .String("text", &c->text)
      .String("sdp", &c->sdp);
}

namespace {

// Decodes one code point at s[i]; invalid sequences yield U+FFFD and consume one byte.
char32_t nextCodePoint(std::string_view s, size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  auto cont = [&](size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
  auto at = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
  if (b < 0x80) {
    i += 1;
    return b;
  }
  if (b >= 0xC2 && b <= 0xDF && cont(1)) {
    char32_t cp = (static_cast<char32_t>(b & 0x1F) << 6) | at(1);
    i += 2;
    return cp;
  }
  if (b >= 0xE0 && b <= 0xEF && cont(1) && cont(2)) {
    char32_t cp = (static_cast<char32_t>(b & 0x0F) << 12) | (at(1) << 6) | at(2);
    if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) {
      i += 3;
      return cp;
    }
  }
  if (b >= 0xF0 && b <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    char32_t cp = (static_cast<char32_t>(b & 0x07) << 18) | (at(1) << 12) | (at(2) << 6) | at(3);
    if (cp >= 0x10000 && cp <= 0x10FFFF) {
      i += 4;
      return cp;
    }
  }
  i += 1;
  return 0xFFFD;
}

void appendUTF8(std::u32string_view cps, std::string& out) {
  for (char32_t cp : cps) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
}

bool isSpace(char32_t c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string cleanTitle(std::string_view raw) {
  std::u32string cps;
  for (size_t i = 0; i < raw.size();) {
    char32_t cp = nextCodePoint(raw, i);
    if (cp < 32 || cp == 127) cp = ' ';
    cps.push_back(cp);
  }
  size_t b = 0, e = cps.size();
  while (b < e && isSpace(cps[b])) ++b;
  while (e > b && isSpace(cps[e - 1])) --e;
  std::u32string_view kept(cps.data() + b, std::min<size_t>(e - b, 100));
  if (kept.empty()) return "Untitled window";
  std::string out;
  appendUTF8(kept, out);
  return out;
}

}  // namespace tw::agent
