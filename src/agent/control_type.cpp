#include "agent/control_type.h"

namespace tw::agent {

std::string_view controlTypeName(ControlType t) {
  switch (t) {
    case ControlType::kPointer:
      return "pointer";
    case ControlType::kKey:
      return "key";
    case ControlType::kText:
      return "text";
    case ControlType::kPing:
      return "ping";
    case ControlType::kClose:
      return "close";
    case ControlType::kIce:
      return "ice";
    case ControlType::kClipboard:
      return "clipboard";
    case ControlType::kStream:
      return "stream";
    case ControlType::kUnknown:
      break;
  }
  return {};
}

ControlType parseControlType(std::string_view wire) {
  // The names above are the one table: a text is known exactly when some type writes it.
  for (ControlType t : kControlTypes) {
    if (controlTypeName(t) == wire) return t;
  }
  return ControlType::kUnknown;
}

nlohmann::json controlMessage(ControlType t) { return nlohmann::json{{"type", std::string(controlTypeName(t))}}; }

}  // namespace tw::agent
