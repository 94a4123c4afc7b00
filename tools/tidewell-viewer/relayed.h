// The viewer's relay mode: the brokered session over the account service's HTTPS packet relay, for a viewer
// that cannot use UDP. The control channel runs DTLS over the session's control lane; the sealed media comes
// over its media lane, and the viewer opens it with the keys of the session response.
#pragma once

#include "brokered.h"

namespace tw::viewer {

// Runs the "https" session opened with the host and prints the report (with "route":"https").
Attempt runRelayed(const base::Ctx& root, const account::Client& client, const account::Identity& identity,
                   const rendezvous::AccountSession& session, const BrokeredOptions& options);

}  // namespace tw::viewer
