// The agent's capture worker entry point alone: what the agent runs as its second copy.
#include <cstdio>

#include "desktop/desktop.h"

int main(int argc, char** argv) {
  if (auto status = tw::desktop::RunPlatformWorker(argc, argv)) return *status;
  std::fputs("not started as a capture worker\n", stderr);
  return 3;
}
