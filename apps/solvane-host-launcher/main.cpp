/*
 * Runs the launcher with an account origin fixed at compile time.
 */
#include "launcher/launcher.h"

int main(int argc, char** argv) { return tw::launcher::runLauncher(argc, argv, TW_DEFAULT_ACCOUNT_ORIGIN); }
