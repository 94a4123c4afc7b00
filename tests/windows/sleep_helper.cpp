// A process that only waits: the job object test's capture worker stand-in.
#include <windows.h>

int main() {
  ::Sleep(60000);
  return 0;
}
