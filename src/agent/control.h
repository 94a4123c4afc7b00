// Control messages from the viewer and the queue between the control reader and its consumers.
#pragma once

#include <cstdint>
#include <string>

#include "base/chan.h"

namespace tw::agent {

struct Control {
  std::string type;  // "pointer", "key", "text", "ping", "close", "ice"
  int64_t x = 0;
  int64_t y = 0;
  int64_t buttons = 0;
  uint32_t key = 0;
  bool down = false;
  std::string text;
  std::string sdp;
};

// Capacity 64, filled by the control reader (which blocks while it is full) and closed when it ends.
using ControlQueue = base::Chan<Control>;
inline constexpr size_t kControlQueueCapacity = 64;

}  // namespace tw::agent
