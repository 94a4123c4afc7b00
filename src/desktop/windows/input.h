// What the Windows desktop sends through SendInput, and the encoder input that captures it: pure
// functions of their arguments, shared by the desktop and its tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/windows/win32.h"

namespace tw::desktop {

// Pointer mask bits (the viewer's pointer message).
inline constexpr uint8_t kButtonLeft = 1;
inline constexpr uint8_t kButtonMiddle = 2;
inline constexpr uint8_t kButtonRight = 4;
inline constexpr uint8_t kWheelAway = 8;
inline constexpr uint8_t kWheelToward = 16;

// Keysyms the text path types as keys.
inline constexpr uint32_t kKeysymReturn = 0xFF0D;
inline constexpr uint32_t kKeysymTab = 0xFF09;
inline constexpr uint32_t kKeysymControl = 0xFFE3;

struct VirtualKey {
  uint16_t vk = 0;
  bool extended = false;  // the event carries KEYEVENTF_EXTENDEDKEY
  bool operator==(const VirtualKey&) const = default;
};

// The virtual key of an X keysym, or nullopt for a key this backend does not type.
std::optional<VirtualKey> windowsVK(uint32_t keysym);

// The absolute position of pixel (x, y) of a w x h primary screen, normalised to 0..65535 per axis.
struct AbsolutePoint {
  int32_t x = 0;
  int32_t y = 0;
};
AbsolutePoint screenAbsolute(int x, int y, int w, int h);

// The records of one pointer message: the move (with move_flags), then the button changes from old_mask
// to new_mask (left, middle, right), then one wheel notch for each wheel bit that became set.
std::vector<win32::InputRecord> pointerRecords(AbsolutePoint at, uint32_t move_flags, uint8_t old_mask,
                                               uint8_t new_mask);
// One key press or release.
win32::InputRecord keyRecord(VirtualKey key, bool down);
// The Unicode key records of one character: down and up for each UTF-16 unit (two units above U+FFFF).
std::vector<win32::InputRecord> unicodeRecords(char32_t c);
// The up records of the buttons set in mask (left, middle, right).
std::vector<win32::InputRecord> buttonReleaseRecords(uint8_t mask);

// CR LF and lone CR become LF.
std::string normalizeNewlines(std::string_view text);

// FFmpeg input arguments: the GDI grabber over the primary screen from its top-left corner (no cursor),
// and raw bgr0 frames of the window capture worker on standard input.
std::vector<std::string> gdiGrabArgs(int fps, int w, int h);
std::vector<std::string> rawFrameArgs(int fps, int w, int h);

}  // namespace tw::desktop
