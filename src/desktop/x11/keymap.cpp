#include "desktop/x11/keymap.h"

#include <X11/Xlib.h>

#include <algorithm>

namespace tw::desktop {

std::optional<unsigned long> KeysymForCodePoint(char32_t cp) {
  if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF)) return cp;
  if (cp >= 0x100 && cp <= 0x10FFFF) return 0x01000000UL | cp;
  return std::nullopt;
}

Keymap Keymap::Load(Display* dpy) {
  Keymap m;
  XDisplayKeycodes(dpy, &m.min_, &m.max_);
  int per = 0;
  KeySym* syms = XGetKeyboardMapping(dpy, static_cast<KeyCode>(m.min_), m.max_ - m.min_ + 1, &per);
  if (!syms || per <= 0) {
    if (syms) XFree(syms);
    m.max_ = m.min_ - 1;
    return m;
  }
  m.per_ = per;
  m.syms_.assign(syms, syms + static_cast<size_t>(m.max_ - m.min_ + 1) * per);
  XFree(syms);
  return m;
}

unsigned long Keymap::At(uint8_t keycode, int index) const {
  if (keycode < min_ || keycode > max_ || index < 0 || index >= per_) return NoSymbol;
  return syms_[static_cast<size_t>(keycode - min_) * per_ + index];
}

std::optional<Keymap::Hit> Keymap::Find(unsigned long keysym, int max_index, const std::vector<uint8_t>& skip) const {
  if (keysym == NoSymbol) return std::nullopt;
  for (int i = 0; i <= max_index && i < per_; ++i) {
    for (int kc = min_; kc <= max_; ++kc) {
      if (At(static_cast<uint8_t>(kc), i) != keysym) continue;
      if (std::find(skip.begin(), skip.end(), kc) != skip.end()) continue;
      return Hit{static_cast<uint8_t>(kc), i};
    }
  }
  return std::nullopt;
}

std::vector<uint8_t> Keymap::EmptyKeycodes() const {
  std::vector<uint8_t> out;
  for (int kc = min_; kc <= max_; ++kc) {
    bool empty = true;
    for (int i = 0; i < per_ && empty; ++i) empty = At(static_cast<uint8_t>(kc), i) == NoSymbol;
    if (empty) out.push_back(static_cast<uint8_t>(kc));
  }
  return out;
}

}  // namespace tw::desktop
