/*
 * Ends the process when a test outlives its limit. A googletest listener writes the current test's
 * name, deadline and a generation count under one mutex, and a background thread sleeps on the
 * condition variable until that deadline or a change of generation. An empty name means that no
 * test is running, so the thread then waits without a deadline. When the deadline passes, the same
 * thread prints the diagnostics and exits the process.
 */
#include "support/test_watchdog.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

namespace tw::test {

namespace {

std::string readFirstLine(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::string line;
  std::getline(in, line);
  return line;
}

class Watchdog final : public ::testing::EmptyTestEventListener {
 public:
  explicit Watchdog(std::chrono::seconds limit) : limit_(limit) {}

  void OnTestStart(const ::testing::TestInfo& info) override {
    std::lock_guard lk(mu_);
    // The new thread blocks on mu_ until this method returns, so it first sees a complete name and
    // deadline.
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    name_ = std::string(info.test_suite_name()) + "." + info.name();
    deadline_ = std::chrono::steady_clock::now() + limit_;
    // Marks the deadline the thread may be sleeping on as out of date, even when the same test is
    // repeated under the same name.
    ++generation_;
    cv_.notify_all();
  }
  void OnTestEnd(const ::testing::TestInfo&) override {
    std::lock_guard lk(mu_);
    name_.clear();
    ++generation_;
    cv_.notify_all();
  }
  void OnTestProgramEnd(const ::testing::UnitTest&) override {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
      cv_.notify_all();
    }
    // Joined after the lock is released, because run() needs mu_ to see stop_.
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (stop_) return;
      if (name_.empty()) {
        cv_.wait(lk);
        continue;
      }
      const uint64_t gen = generation_;
      // If a test started at generation 1 ends (2) and another starts (3), the predicate holds and
      // the loop picks up the new deadline_.
      if (cv_.wait_until(lk, deadline_, [&] { return stop_ || generation_ != gen; })) continue;
      // mu_ stays held here, so a test that finishes now blocks in OnTestEnd and cannot clear the
      // name being printed.
      expire(name_);  // does not return
    }
  }

  [[noreturn]] void expire(const std::string& name) {
    std::fprintf(stderr, "\n[  HANG    ] %s still running after %lld s; every thread follows, then the run ends\n",
                 name.c_str(), static_cast<long long>(limit_.count()));
    for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
      std::fprintf(stderr, "  thread %s \"%s\" waiting in %s\n", t.path().filename().c_str(),
                   readFirstLine(t.path() / "comm").c_str(), readFirstLine(t.path() / "wchan").c_str());
    }
    std::fflush(stderr);
    // A child may attach to us (Yama allows only ancestors by default); the stacks go to standard error.
    ::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
    const std::string cmd = "command -v gdb >/dev/null && timeout 60 gdb -q -batch -p " + std::to_string(::getpid()) +
                            " -ex 'thread apply all bt' </dev/null 1>&2 2>/dev/null";
    [[maybe_unused]] int rc = std::system(cmd.c_str());
    std::fprintf(stderr, "[  FAILED  ] %s (hung; ended by the test watchdog)\n", name.c_str());
    std::fflush(stderr);
    // Skips static destructors and exit handlers, which could block on the hung threads; hence the
    // explicit flush before it.
    std::_Exit(1);
  }

  const std::chrono::seconds limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::thread thread_;
  std::string name_;
  std::chrono::steady_clock::time_point deadline_;
  uint64_t generation_ = 0;
  bool stop_ = false;
};

}  // namespace

bool InstallTestWatchdog(std::chrono::seconds limit) {
  if (const char* env = std::getenv("TW_TEST_LIMIT_SECONDS")) limit = std::chrono::seconds(std::atoll(env));
  if (limit.count() <= 0) return true;
  // googletest owns and deletes the listener.
  ::testing::UnitTest::GetInstance()->listeners().Append(new Watchdog(limit));
  return true;
}

}  // namespace tw::test
