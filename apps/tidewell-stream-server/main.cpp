/*
 * Hands the command line to the agent and returns its result.
 */
#include "agent/command_line.h"

int main(int argc, char** argv) { return tw::agent::runAgent(argc, argv); }
