// The solvane-host-setup command: inspect a bundle and print the plan, install it, or serve the setup page.
#pragma once

#include <string>

#include "base/error.h"

namespace tw::setup {

// The program: flags, one JSON result on standard output (or the setup page's instructions), and on failure
// one "Solvane setup: <message>" line on standard error with exit status 1.
int runSetup(int argc, char** argv);

}  // namespace tw::setup
