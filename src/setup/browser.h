// Opening a URL in the person's default browser: the one platform seam of the setup program.
#pragma once

#include <string>

#include "base/error.h"

namespace tw::setup {

inline constexpr base::Kind kErrBrowserUnavailable{"default browser unavailable"};

class BrowserOpener {
 public:
  virtual ~BrowserOpener() = default;
  // Asks the desktop to open url; kErrBrowserUnavailable when it cannot.
  virtual base::Error Open(const std::string& url) = 0;
};

// The platform's opener. On Linux: xdg-open from $PATH. It counts as opened when xdg-open exits 0, or is
// still running after a few seconds (some desktops keep it in the foreground with the browser).
BrowserOpener& DefaultBrowserOpener();

}  // namespace tw::setup
