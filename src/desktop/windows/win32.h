// The Win32 calls of the Windows desktop, behind a seam of our own.
//
// The system implementation (win32/) looks every entry point up by name in its DLL when first called;
// the unit suites replace it with a recording fake, so everything above this seam (key table, input
// records, the desktop's state) is tested on every platform. Records are described here in plain
// integers with the values of the Win32 ABI; the system layer copies them into the platform's INPUT.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace tw::desktop::win32 {

// MOUSEINPUT flags.
inline constexpr uint32_t kMouseMove = 0x0001;
inline constexpr uint32_t kMouseLeftDown = 0x0002;
inline constexpr uint32_t kMouseLeftUp = 0x0004;
inline constexpr uint32_t kMouseRightDown = 0x0008;
inline constexpr uint32_t kMouseRightUp = 0x0010;
inline constexpr uint32_t kMouseMiddleDown = 0x0020;
inline constexpr uint32_t kMouseMiddleUp = 0x0040;
inline constexpr uint32_t kMouseWheel = 0x0800;
inline constexpr uint32_t kMouseVirtualDesk = 0x4000;
inline constexpr uint32_t kMouseAbsolute = 0x8000;
inline constexpr int32_t kWheelDelta = 120;

// KEYBDINPUT flags.
inline constexpr uint32_t kKeyExtended = 0x0001;
inline constexpr uint32_t kKeyUp = 0x0002;
inline constexpr uint32_t kKeyUnicode = 0x0004;

// GetSystemMetrics indices.
inline constexpr int kMetricCxScreen = 0;
inline constexpr int kMetricCyScreen = 1;

// USEROBJECTFLAGS.dwFlags of a window station shown to the user.
inline constexpr uint32_t kWindowStationVisible = 0x0001;

// One INPUT record: a mouse or a keyboard event.
struct InputRecord {
  enum Type : uint32_t { kMouse = 0, kKeyboard = 1 };
  Type type = kMouse;
  // Mouse: position (absolute, normalised to 0..65535), mouseData (wheel delta) and flags.
  int32_t dx = 0;
  int32_t dy = 0;
  int32_t mouse_data = 0;
  // Keyboard: virtual key, scan code (the UTF-16 unit with kKeyUnicode) and flags.
  uint16_t vk = 0;
  uint16_t scan = 0;
  uint32_t flags = 0;

  static InputRecord Mouse(int32_t dx, int32_t dy, int32_t data, uint32_t flags) {
    InputRecord r;
    r.type = kMouse;
    r.dx = dx;
    r.dy = dy;
    r.mouse_data = data;
    r.flags = flags;
    return r;
  }
  static InputRecord Keyboard(uint16_t vk, uint16_t scan, uint32_t flags) {
    InputRecord r;
    r.type = kKeyboard;
    r.vk = vk;
    r.scan = scan;
    r.flags = flags;
    return r;
  }
  bool operator==(const InputRecord&) const = default;
};

// The user32 calls of capture set-up and input injection.
class User32 {
 public:
  virtual ~User32() = default;
  // SetProcessDPIAware: from now on sizes and coordinates are physical pixels.
  virtual void SetProcessDPIAware() = 0;
  // The dwFlags of UOI_FLAGS of GetProcessWindowStation, or nullopt when either call failed.
  virtual std::optional<uint32_t> WindowStationFlags() = 0;
  virtual int GetSystemMetrics(int index) = 0;
  // SendInput of all records in one call; the number of records the system accepted.
  virtual uint32_t SendInput(const std::vector<InputRecord>& records) = 0;
};

// The process's real user32 (only in the Windows build).
User32& SystemUser32();

}  // namespace tw::desktop::win32
