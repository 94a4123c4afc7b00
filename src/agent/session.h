// One stream session over an input stream and an Output (standard input/output, or a bridge connection).
#pragma once

#include <functional>
#include <memory>

#include "agent/config.h"
#include "agent/output.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "desktop/desktop.h"

namespace tw::agent {

// Runs one session to its end. Returns none when the session ended by end of input (after the response),
// by "close", or by cancellation of parent; otherwise the error whose text the caller reports on the
// error line. An end of input before the request yields the error whose text is "EOF" (base::kErrEOF).
// The input must support Interrupt(): the session stops its reader that way before it returns.
base::Error serve(const base::Ctx& parent, const Config& cfg, base::Reader& in, Output& out);

// The same with the desktop opened by a factory of the caller's (tests use a recording desktop).
using DesktopFactory = std::function<base::Result<std::unique_ptr<desktop::Desktop>>(const desktop::Options&)>;
base::Error serveWith(const base::Ctx& parent, const Config& cfg, base::Reader& in, Output& out,
                      const DesktopFactory& openDesktop);

}  // namespace tw::agent
