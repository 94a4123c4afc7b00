// A snapshot of the X server's core keyboard mapping, and the keysym of a Unicode character.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

typedef struct _XDisplay Display;

namespace tw::desktop {

// The keysym that names a character: Latin-1 keysyms equal their code point, every other character has
// the Unicode keysym 0x01000000 | code point. nullopt for control characters, which no keysym types.
std::optional<unsigned long> KeysymForCodePoint(char32_t cp);

class Keymap {
 public:
  // Reads the whole mapping (one round trip).
  static Keymap Load(Display* dpy);

  struct Hit {
    uint8_t keycode = 0;
    int index = 0;  // 0: the key alone, 1: with Shift (the first group's two levels)
  };
  // The lowest keycode that has keysym at a column 0..max_index, lower columns first (XKeysymToKeycode's
  // order), skipping the keycodes in `skip`. NoSymbol is never found.
  std::optional<Hit> Find(unsigned long keysym, int max_index, const std::vector<uint8_t>& skip = {}) const;
  // The keysym of keycode in column index, or 0 (NoSymbol).
  unsigned long At(uint8_t keycode, int index) const;
  // Keycodes that have no keysym at all: free for temporary mappings.
  std::vector<uint8_t> EmptyKeycodes() const;
  int per_keycode() const { return per_; }

 private:
  int min_ = 0;
  int max_ = -1;
  int per_ = 0;
  std::vector<unsigned long> syms_;
};

}  // namespace tw::desktop
