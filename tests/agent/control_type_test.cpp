#include <gtest/gtest.h>

#include <set>
#include <string>

#include "agent/control_type.h"

namespace tw::agent {
namespace {

TEST(ControlType, WireTextsRoundTripAndOthersAreUnknown) {
  struct Case {
    std::string wire;
    ControlType want;
  } cases[] = {
      {"pointer", ControlType::kPointer},
      {"key", ControlType::kKey},
      {"text", ControlType::kText},
      {"ping", ControlType::kPing},
      {"close", ControlType::kClose},
      {"ice", ControlType::kIce},
      {"clipboard", ControlType::kClipboard},
      {"stream", ControlType::kStream},
      // Matched exactly: no case folding, trimming, prefixes or embedded NUL.
      {"", ControlType::kUnknown},
      {"Pointer", ControlType::kUnknown},
      {"PING", ControlType::kUnknown},
      {" key", ControlType::kUnknown},
      {"text ", ControlType::kUnknown},
      {"clip", ControlType::kUnknown},
      {"streams", ControlType::kUnknown},
      {std::string("ice\0", 4), ControlType::kUnknown},
      {"unknown", ControlType::kUnknown},
      {"hello", ControlType::kUnknown},
  };
  std::set<ControlType> named;
  for (const auto& c : cases) {
    EXPECT_EQ(parseControlType(c.wire), c.want) << c.wire;
    if (c.want == ControlType::kUnknown) continue;
    EXPECT_EQ(controlTypeName(c.want), c.wire);
    EXPECT_EQ(controlMessage(c.want).dump(), "{\"type\":\"" + c.wire + "\"}");
    named.insert(c.want);
  }
  // The table above names every known type, and every known type writes a text that reads back as itself.
  EXPECT_EQ(named, std::set<ControlType>(kControlTypes.begin(), kControlTypes.end()));
  for (ControlType t : kControlTypes) EXPECT_EQ(parseControlType(controlTypeName(t)), t) << controlTypeName(t);
  EXPECT_EQ(controlTypeName(ControlType::kUnknown), "");
}

}  // namespace
}  // namespace tw::agent
