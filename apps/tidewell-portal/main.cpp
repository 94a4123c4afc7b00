/*
 * Hands the command line to the portal and returns its result.
 */
#include "portal/server.h"

int main(int argc, char** argv) { return tw::portal::RunPortal(argc, argv); }
