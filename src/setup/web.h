// The private setup page: an HTTP server on an ephemeral IPv4 loopback port, under a path holding a fresh
// 256-bit token, for a bounded lifetime. It shows an inspected plan in one of eight languages and installs it
// once, after an explicit confirmation.
//
// Only the person at this computer can use it: requests must name the listener's numeric address as their
// Host (a DNS name rebound to 127.0.0.1 is refused), the install request must come from the page's own
// origin and carry the token, and nothing is cached or framed.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "setup/install.h"

namespace tw::setup {

inline constexpr base::Kind kErrLifetime{"positive setup lifetime required"};

// Opens a URL in the default browser.
using Opener = std::function<base::Error(const std::string& url)>;

// Serves the page for plan until ctx ends or lifetime passes (both are success); writes the private URL to
// output and, when opener is set, opens it (a failing opener is reported on output, not returned). Fails only
// for the lifetime check, the listener, the random source, writing the instructions, or a serving error.
base::Error ServeSetupAndOpen(const base::Ctx& ctx, const Plan& plan, base::Writer& output,
                              std::chrono::nanoseconds lifetime, const Opener& opener);

// As Go's url.QueryEscape.
std::string queryEscape(std::string_view s);
// An application/x-www-form-urlencoded body (the install request's); the first value of each name is kept.
// nullopt when malformed.
std::optional<std::map<std::string, std::string>> parseForm(std::string_view body);

// A duration in Go's compact form: "30m0s", "1h0m0s", "2.5s", "750ms".
std::string formatDuration(std::chrono::nanoseconds d);

}  // namespace tw::setup
