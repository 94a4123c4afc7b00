// The system's user32 behind win32::User32.
#include <windows.h>

#include "base/windows/proc.h"
#include "desktop/windows/win32.h"

namespace tw::desktop::win32 {
using base::win32::Proc;

namespace {

using SetProcessDPIAwareFn = BOOL(WINAPI*)();
using GetProcessWindowStationFn = HWINSTA(WINAPI*)();
using GetUserObjectInformationWFn = BOOL(WINAPI*)(HANDLE, int, PVOID, DWORD, LPDWORD);
using GetSystemMetricsFn = int(WINAPI*)(int);
using SendInputFn = UINT(WINAPI*)(UINT, LPINPUT, int);

// Looked up once; a function the system lacks stays nullptr and its call fails.
struct Entries {
  SetProcessDPIAwareFn set_dpi_aware = Proc<SetProcessDPIAwareFn>(L"user32.dll", "SetProcessDPIAware");
  GetProcessWindowStationFn window_station = Proc<GetProcessWindowStationFn>(L"user32.dll", "GetProcessWindowStation");
  GetUserObjectInformationWFn object_information =
      Proc<GetUserObjectInformationWFn>(L"user32.dll", "GetUserObjectInformationW");
  GetSystemMetricsFn system_metrics = Proc<GetSystemMetricsFn>(L"user32.dll", "GetSystemMetrics");
  SendInputFn send_input = Proc<SendInputFn>(L"user32.dll", "SendInput");
};

const Entries& entries() {
  static const Entries e;
  return e;
}

INPUT toInput(const InputRecord& r) {
  INPUT in{};
  if (r.type == InputRecord::kMouse) {
    in.type = INPUT_MOUSE;
    in.mi.dx = r.dx;
    in.mi.dy = r.dy;
    in.mi.mouseData = static_cast<DWORD>(r.mouse_data);  // a negative wheel delta in two's complement
    in.mi.dwFlags = r.flags;
  } else {
    in.type = INPUT_KEYBOARD;
    in.ki.wVk = r.vk;
    in.ki.wScan = r.scan;
    in.ki.dwFlags = r.flags;
  }
  return in;
}

class SystemUser32Impl final : public User32 {
 public:
  void SetProcessDPIAware() override {
    if (auto fn = entries().set_dpi_aware) fn();
  }

  std::optional<uint32_t> WindowStationFlags() override {
    const Entries& e = entries();
    if (!e.window_station || !e.object_information) return std::nullopt;
    HWINSTA station = e.window_station();
    if (!station) return std::nullopt;
    USEROBJECTFLAGS flags{};
    static_assert(sizeof flags == 12);
    DWORD needed = 0;
    if (!e.object_information(station, UOI_FLAGS, &flags, sizeof flags, &needed)) return std::nullopt;
    return static_cast<uint32_t>(flags.dwFlags);
  }

  int GetSystemMetrics(int index) override {
    auto fn = entries().system_metrics;
    return fn ? fn(index) : 0;
  }

  uint32_t SendInput(const std::vector<InputRecord>& records) override {
    auto fn = entries().send_input;
    if (!fn || records.empty()) return 0;
    std::vector<INPUT> inputs;
    inputs.reserve(records.size());
    for (const InputRecord& r : records) inputs.push_back(toInput(r));
    return fn(static_cast<UINT>(inputs.size()), inputs.data(), static_cast<int>(sizeof(INPUT)));
  }
};

}  // namespace

User32& SystemUser32() {
  static SystemUser32Impl u;
  return u;
}

}  // namespace tw::desktop::win32
