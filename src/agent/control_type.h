// The types of control messages, as the session's code decides on them. The wire text is read once where a
// line is decoded and written where a message is built; everything between compares the enum.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <string_view>

namespace tw::agent {

enum class ControlType {
  kUnknown,  // absent, empty or any text not below: what the receiver of such a message did before still holds
  kPointer,
  kKey,
  kText,
  kPing,
  kClose,
  kIce,
  kClipboard,
  kStream,  // the viewer's service selection, the first message a host's stream worker reads
};

// Every known type, for tables that walk them all.
inline constexpr std::array kControlTypes{ControlType::kPointer,   ControlType::kKey,   ControlType::kText,
                                          ControlType::kPing,      ControlType::kClose, ControlType::kIce,
                                          ControlType::kClipboard, ControlType::kStream};

// The type named by a message's "type" text, matched exactly (case included); kUnknown for anything else.
ControlType parseControlType(std::string_view wire);

// The text a message of this type carries as "type"; empty for kUnknown.
std::string_view controlTypeName(ControlType t);

// A message of this type to which its other members are added: {"type":"<name>"}.
nlohmann::json controlMessage(ControlType t);

}  // namespace tw::agent
