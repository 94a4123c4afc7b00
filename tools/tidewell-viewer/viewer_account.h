// The viewer's own account identity and the host it names: the default per-user state file, the one-time
// enrollment as a viewer device, and the host given by device id or by the name the account lists.
#pragma once

#include <string>

#include "account/client.h"
#include "account/identity.h"
#include "base/context.h"
#include "base/error.h"

namespace tw::viewer {

// "<per-user configuration directory>/tidewell/viewer.json".
base::Result<std::string> defaultViewerState();

// Enrolls the identity in state as a viewer of an account at client's service: a fresh key saved to state
// first (an interrupted enrollment reuses it), the page and code to confirm on standard error, then polling
// until the owner approves (or 10 minutes pass, or stop is cancelled). Fails when state already holds an
// enrolled identity.
base::Result<account::Identity> enrollIdentity(const account::Client& client, const std::string& state,
                                               const std::string& name,
                                               const base::Ctx& stop = base::Context::Background());

// The enrolled identity in state, enrolling it first when there is none yet (or its enrollment was never
// finished). portal, when not empty, is the account service the identity must belong to; without it an
// identity must already exist.
base::Result<account::Identity> readyIdentity(const std::string& state, const std::string& portal,
                                              const std::string& name, bool development,
                                              const base::Ctx& stop = base::Context::Background());

// The device id of the host that `host` names: a host of the account whose id or name it is (a name
// matching exactly, else ignoring case, and only one host). An unknown or ambiguous name fails with a text
// that lists the account's hosts. A device id that the list does not hold is passed on for the broker to
// judge; so is any device id when the list cannot be read. name, when given, gets the host's name as the
// account lists it (host itself when the list does not name it).
base::Result<std::string> resolveHost(const base::Ctx& ctx, const account::Client& client, const account::Identity& id,
                                      const std::string& host, std::string* name = nullptr);

// Whether text has the form of a device id (43 characters of the base64url alphabet).
bool deviceIdForm(const std::string& text);

}  // namespace tw::viewer
