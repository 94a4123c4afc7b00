// A recording user32 for the Windows desktop's unit tests: every SendInput call is kept, and the screen,
// the window station and how many records the system accepts are set by the test.
#pragma once

#include <optional>
#include <vector>

#include "desktop/windows/win32.h"

namespace tw::test {

class FakeUser32 : public desktop::win32::User32 {
 public:
  int width = 1920;
  int height = 1080;
  std::optional<uint32_t> station_flags = desktop::win32::kWindowStationVisible;
  // The number of records the next SendInput calls accept; nullopt accepts all.
  std::optional<uint32_t> accept;
  bool dpi_aware = false;
  std::vector<std::vector<desktop::win32::InputRecord>> calls;

  void SetProcessDPIAware() override { dpi_aware = true; }
  std::optional<uint32_t> WindowStationFlags() override { return station_flags; }
  int GetSystemMetrics(int index) override {
    if (!dpi_aware) return 0;  // sizes read before DPI awareness would be scaled ones
    return index == desktop::win32::kMetricCxScreen ? width : index == desktop::win32::kMetricCyScreen ? height : 0;
  }
  uint32_t SendInput(const std::vector<desktop::win32::InputRecord>& records) override {
    calls.push_back(records);
    return accept ? *accept : static_cast<uint32_t>(records.size());
  }
};

}  // namespace tw::test
