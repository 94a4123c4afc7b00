/*
 * Turns input lines into records: a line is read, checked for size and encoding, then decoded into
 * the variables registered on a decoder. Control lines take the same path into a fresh record, so
 * nothing carries over from the line before. Window titles are repaired instead of rejected.
 */
#include "agent/protocol.h"

#include <algorithm>

#include "base/utf8.h"
#include "rendezvous/unicode.h"

namespace tw::agent {

base::Error readJSON(base::LineReader& lines, const base::RecordDecoder& dec, size_t maxLine) {
  auto line = lines.ReadLine();
  if (!line.ok()) {
    // End of input keeps its own kind; other read failures collapse into one, without the reader's
    // own text.
    if (base::Is(line.error(), base::kErrEOF)) return base::kErrEOF;
    return kErrLineUnreadable;
  }
  if (line->size() > maxLine) return kErrLineTooLarge;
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
      .Int("crf", &r->crf)
      .Bool("monitors", &r->monitors)
      .String("monitor", &r->monitor)
      .Bool("clipboard", &r->clipboard)
      .Bool("audio", &r->audio);
}

base::Result<Control> readControl(base::LineReader& lines, size_t maxLine) {
  Control c;
  std::string type;
  base::RecordDecoder d;
  d.String("type", &type)
      .Int("x", &c.x)
      .Int("y", &c.y)
      .Int("buttons", &c.buttons)
      .Uint32("key", &c.key)
      .Bool("down", &c.down)
      .String("text", &c.text)
      .String("sdp", &c.sdp);
  if (base::Error err = readJSON(lines, d, maxLine)) return err;
  // The type arrives as text in a local string, because the record holds the parsed form.
  c.type = parseControlType(type);
  return c;
}

std::string cleanTitle(std::string_view raw) {
  std::u32string cps;
  for (size_t i = 0; i < raw.size();) {
    char32_t cp = 0;
    size_t n = base::DecodeRune(raw, i, &cp);
    // An undecodable byte becomes U+FFFD and advances the index by one, so the loop cannot stall.
    if (n == 0) cp = 0xFFFD, n = 1;
    if (cp < 32 || cp == 127) cp = ' ';
    cps.push_back(cp);
    i += n;
  }
  size_t b = 0, e = cps.size();
  while (b < e && rendezvous::isSpaceRune(cps[b])) ++b;
  while (e > b && rendezvous::isSpaceRune(cps[e - 1])) --e;
  if (b == e) return "Untitled window";
  std::string out;
  // The limit counts code points after trimming, so a multi-byte character is never cut in half.
  for (size_t k = b; k < std::min(e, b + 100); ++k) base::AppendRune(out, cps[k]);
  return out;
}

}  // namespace tw::agent
