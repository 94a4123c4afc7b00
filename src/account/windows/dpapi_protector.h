// The Windows protector: the system's data protection (DPAPI) for the current user. No machine-wide flag
// is given, so only the same Windows user can open what it sealed; no prompt is ever shown.
#pragma once

#include <string>
#include <string_view>

#include "account/protect.h"

namespace tw::account {

// Its one failure text (both directions): the kErrProtectionFailed kind, naming DPAPI.
inline constexpr std::string_view kDpapiFailedText = "Windows DPAPI identity protection failed";

class DpapiProtector : public Protector {
 public:
  base::Result<std::string> Seal(std::string_view plain) override;
  base::Result<std::string> Open(std::string_view sealed) override;
};

}  // namespace tw::account
