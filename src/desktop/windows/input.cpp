#include "desktop/windows/input.h"

#include "base/utf8.h"

namespace tw::desktop {

using win32::InputRecord;

std::optional<VirtualKey> windowsVK(uint32_t keysym) {
  switch (keysym) {
    case 0xFF08:
      return VirtualKey{0x08, false};  // BackSpace
    case 0xFF09:
      return VirtualKey{0x09, false};  // Tab
    case 0xFF0D:
      return VirtualKey{0x0D, false};  // Return
    case 0xFF1B:
      return VirtualKey{0x1B, false};  // Escape
    case 0xFF50:
      return VirtualKey{0x24, true};  // Home
    case 0xFF51:
      return VirtualKey{0x25, true};  // Left
    case 0xFF52:
      return VirtualKey{0x26, true};  // Up
    case 0xFF53:
      return VirtualKey{0x27, true};  // Right
    case 0xFF54:
      return VirtualKey{0x28, true};  // Down
    case 0xFF55:
      return VirtualKey{0x21, true};  // Page Up
    case 0xFF56:
      return VirtualKey{0x22, true};  // Page Down
    case 0xFF57:
      return VirtualKey{0x23, true};  // End
    case 0xFFE1:
      return VirtualKey{0x10, false};  // Shift
    case 0xFFE3:
      return VirtualKey{0x11, false};  // Control
    case 0xFFE9:
      return VirtualKey{0x12, false};  // Alt
    case 0x20:
      return VirtualKey{0x20, false};
    default:
      break;
  }
  if ((keysym >= 0x30 && keysym <= 0x39) || (keysym >= 0x41 && keysym <= 0x5A)) {
    return VirtualKey{static_cast<uint16_t>(keysym), false};
  }
  if (keysym >= 0x61 && keysym <= 0x7A) return VirtualKey{static_cast<uint16_t>(keysym - 0x20), false};
  return std::nullopt;
}

AbsolutePoint screenAbsolute(int x, int y, int w, int h) {
  // 64-bit: 65535 * x stays exact for any screen size.
  auto axis = [](int v, int size) {
    if (size <= 1) return int32_t{0};
    return static_cast<int32_t>(int64_t{v} * 65535 / (size - 1));
  };
  return {axis(x, w), axis(y, h)};
}

std::vector<InputRecord> pointerRecords(AbsolutePoint at, uint32_t move_flags, uint8_t old_mask, uint8_t new_mask) {
  std::vector<InputRecord> out;
  out.push_back(InputRecord::Mouse(at.x, at.y, 0, move_flags));
  static constexpr struct {
    uint8_t bit;
    uint32_t down;
    uint32_t up;
  } kButtons[] = {{kButtonLeft, win32::kMouseLeftDown, win32::kMouseLeftUp},
                  {kButtonMiddle, win32::kMouseMiddleDown, win32::kMouseMiddleUp},
                  {kButtonRight, win32::kMouseRightDown, win32::kMouseRightUp}};
  for (const auto& b : kButtons) {
    if ((old_mask ^ new_mask) & b.bit) out.push_back(InputRecord::Mouse(0, 0, 0, (new_mask & b.bit) ? b.down : b.up));
  }
  auto rose = [&](uint8_t bit) { return (new_mask & bit) && !(old_mask & bit); };
  if (rose(kWheelAway)) out.push_back(InputRecord::Mouse(0, 0, win32::kWheelDelta, win32::kMouseWheel));
  if (rose(kWheelToward)) out.push_back(InputRecord::Mouse(0, 0, -win32::kWheelDelta, win32::kMouseWheel));
  return out;
}

InputRecord keyRecord(VirtualKey key, bool down) {
  uint32_t flags = key.extended ? win32::kKeyExtended : 0;
  if (!down) flags |= win32::kKeyUp;
  return InputRecord::Keyboard(key.vk, 0, flags);
}

std::vector<InputRecord> unicodeRecords(char32_t c) {
  std::u16string units;
  base::AppendUTF16(units, c);
  std::vector<InputRecord> out;
  for (char16_t u : units) {
    out.push_back(InputRecord::Keyboard(0, u, win32::kKeyUnicode));
    out.push_back(InputRecord::Keyboard(0, u, win32::kKeyUnicode | win32::kKeyUp));
  }
  return out;
}

std::vector<InputRecord> buttonReleaseRecords(uint8_t mask) {
  std::vector<InputRecord> out;
  if (mask & kButtonLeft) out.push_back(InputRecord::Mouse(0, 0, 0, win32::kMouseLeftUp));
  if (mask & kButtonMiddle) out.push_back(InputRecord::Mouse(0, 0, 0, win32::kMouseMiddleUp));
  if (mask & kButtonRight) out.push_back(InputRecord::Mouse(0, 0, 0, win32::kMouseRightUp));
  return out;
}

std::string normalizeNewlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::vector<std::string> gdiGrabArgs(int fps, int w, int h) {
  return {"-f",        "gdigrab", "-draw_mouse", "0", "-framerate",  std::to_string(fps),
          "-offset_x", "0",       "-offset_y",   "0", "-video_size", std::to_string(w) + "x" + std::to_string(h),
          "-i",        "desktop"};
}

std::vector<std::string> rawFrameArgs(int fps, int w, int h) {
  return {"-f",         "rawvideo",          "-pixel_format",
          "bgr0",       "-video_size",       std::to_string(w) + "x" + std::to_string(h),
          "-framerate", std::to_string(fps), "-i",
          "pipe:0"};
}

}  // namespace tw::desktop
