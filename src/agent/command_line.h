// The tidewell-stream-server command line: mode selection, configuration, signals and exit statuses.
#pragma once

namespace tw::agent {

// Runs the program and returns its exit status: 0 done, 1 configuration/account/session error, 2 the
// readiness check found something missing (or an option error, which exits from the parser).
int runAgent(int argc, char** argv);

}  // namespace tw::agent
