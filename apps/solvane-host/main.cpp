#include <string>
#include <vector>

#include "control/host_command.h"

int main(int argc, char** argv) {
  // The browser, HTTPS-relay and native session paths are wired here as this build gains them.
  return tw::control::RunHostCommand(std::vector<std::string>(argv + 1, argv + argc));
}
