// A private Xvfb X server for tests.
//
//   auto xvfb = tw::test::Xvfb::Start();          // 1280x720x24 on a free display between :90 and :199
//   ASSERT_TRUE(xvfb.ok()) << xvfb.error().message();
//   desktop::Options opts{(*xvfb)->display()};    // ":93"
//
// Start returns once the server accepts connections. The server runs with -noreset (so that the last client
// leaving does not reset it, which would move the pointer back to the centre) and -nolisten tcp. It is
// stopped and reaped, by its PID, when the object is destroyed or Stop is called, and it also ends when the
// thread that called Start ends (so call Start from the test's own thread, not a short-lived helper) or the
// test process dies. Each test process may run several at once; parallel test processes pick different
// displays.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace tw::test {

struct TestMonitor {
  std::string name;
  int x = 0, y = 0, width = 0, height = 0;
  bool primary = false;
};

class Xvfb {
 public:
  static base::Result<std::unique_ptr<Xvfb>> Start(int width = 1280, int height = 720);
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // The display name, e.g. ":93".
  const std::string& display() const { return display_; }
  int width() const { return width_; }
  int height() const { return height_; }
  pid_t pid() const { return pid_; }
  // Splits the screen into these XRandR monitors (what `xrandr --setmonitor NAME geometry none` does), in
  // place of the monitor the server reports on its own. Returns once the server has them.
  base::Error SetMonitors(const std::vector<TestMonitor>& monitors);
  // Ends the server now (SIGTERM, then SIGKILL after 5 s) and reaps it; clients see their connection break.
  void Stop();

 private:
  Xvfb(pid_t pid, std::string display, int width, int height)
      : pid_(pid), display_(std::move(display)), width_(width), height_(height) {}

  pid_t pid_;
  std::string display_;
  int width_;
  int height_;
};

}  // namespace tw::test
