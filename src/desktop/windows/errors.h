// Fixed error values of the Windows desktop.
#pragma once

#include "base/error.h"

namespace tw::desktop {

inline constexpr base::Kind kErrWindowsNotInteractive{
    "Windows requires the logged-in interactive desktop; launch --serve-local there, then connect through SSH "
    "using the protected bridge file"};
inline constexpr base::Kind kErrWindowsGeometry{"Windows desktop geometry unavailable"};
inline constexpr base::Kind kErrWindowsInputBlocked{
    "Windows SendInput was blocked; check interactive desktop and application integrity level (UIPI)"};
inline constexpr base::Kind kErrWindowsUnsupportedKey{"unsupported Windows special key"};

}  // namespace tw::desktop
