/*
 * Hands the command line to setup and exits with its result.
 */
#include "setup/command_line.h"

int main(int argc, char** argv) { return tw::setup::runSetup(argc, argv); }
