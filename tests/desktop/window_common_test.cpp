#include "desktop/window_common.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <set>

#include "base/io.h"

namespace tw::desktop {
namespace {

using namespace std::chrono_literals;

TEST(WindowCommon, TokensAndIdentityValues) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto t = NewWindowToken();
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(t->size(), 32u);
    EXPECT_EQ(t->find_first_not_of("0123456789abcdef"), std::string::npos) << *t;
    seen.insert(*t);
    auto v = NewIdentityValue();
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(*v & 1, 1u) << "never 0";
  }
  EXPECT_EQ(seen.size(), 64u);
  EXPECT_EQ(IdentityName("ab"), "Tidewell.Window.ab");
}

TEST(WindowCommon, SizeLimits) {
  struct Case {
    int64_t w, h;
    bool ok;
  } cases[] = {{2, 2, true},        {1, 500, false},   {500, 1, false},     {2048, 2048, true},
               {2049, 2048, false}, {8192, 512, true}, {4194304, 1, false}, {4194304, 2, false}};
  for (const auto& c : cases) EXPECT_EQ(WindowSizeAllowed(c.w, c.h), c.ok) << c.w << "x" << c.h;
}

TEST(WindowCommon, WorkerArgumentsRoundTripAndRanges) {
  WorkerArgs a{0x1c00007, 4242, 1280, 720, 30, "Tidewell.Window.00ff", 0xdeadbeef00000001};
  auto args = FormatWorkerArgs(a);
  EXPECT_EQ(args, (std::vector<std::string>{"--capture-window-worker", "0x1c00007", "4242", "1280", "720", "30",
                                            "Tidewell.Window.00ff", "0xdeadbeef00000001"}));
  auto back = ParseWorkerArgs(args);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->handle, a.handle);
  EXPECT_EQ(back->identityValue, a.identityValue);
  EXPECT_EQ(back->identityName, a.identityName);

  auto with = [&](size_t at, std::string v) {
    auto x = args;
    x[at] = std::move(v);
    return x;
  };
  struct Case {
    std::vector<std::string> args;
    const base::Kind* want;
  } cases[] = {
      {{args.begin(), args.end() - 1}, &kErrWorkerArgs},
      {[&] {
         auto x = args;
         x.push_back("9");
         return x;
       }(),
       &kErrWorkerArgs},
      {with(0, "--other"), &kErrWorkerArgs},
      {with(1, "29360135"), nullptr},  // decimal handles are accepted too
      {with(7, "12345"), nullptr},
      {with(3, "8192"), &kErrWorkerGeometry},  // 8192 x 720 is over four million pixels
      {[&] {
         auto x = with(3, "8192");
         x[4] = "512";
         return x;
       }(),
       nullptr},
      {[&] {
         auto x = with(3, "8193");
         x[4] = "2";
         return x;
       }(),
       &kErrWorkerGeometry},
      {with(4, "1"), &kErrWorkerGeometry},
      {with(5, "0"), &kErrWorkerGeometry},
      {with(5, "31"), &kErrWorkerGeometry},
      {with(2, "0"), &kErrWorkerGeometry},
      {with(2, "-3"), &kErrWorkerGeometry},
      {with(7, "0x0"), &kErrWorkerGeometry},
      {with(6, std::string(201, 'n')), &kErrWorkerGeometry},
      {with(6, std::string(200, 'n')), nullptr},
      {with(1, "0x"), &kErrWorkerGeometry},
      {with(3, "12a"), &kErrWorkerGeometry},
  };
  for (const auto& c : cases) {
    auto r = ParseWorkerArgs(c.args);
    if (!c.want) {
      EXPECT_TRUE(r.ok()) << r.error().message() << " for " << c.args[1] << " " << c.args[3];
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(base::Is(r.error(), *c.want)) << r.error().message();
    }
  }
}

TEST(WindowCommon, PlatformWorkerOnlyTakesItsOwnFlag) {
  int runs = 0;
  auto capture = [&](const WorkerArgs&) {
    ++runs;
    return base::Error("selected window identity expired");
  };
  std::string prog = "agent", other = "--stdio", flag = kWorkerFlag;
  char* plain[] = {prog.data(), other.data()};
  EXPECT_FALSE(platformWorker(2, plain, capture).has_value());
  char* alone[] = {prog.data()};
  EXPECT_FALSE(platformWorker(1, alone, capture).has_value());
  char* bad[] = {prog.data(), flag.data()};
  EXPECT_EQ(platformWorker(2, bad, capture), 2);
  auto args = FormatWorkerArgs({0x400001, 10, 64, 48, 10, "n", 1});
  std::vector<char*> argv{prog.data()};
  for (auto& a : args) argv.push_back(a.data());
  EXPECT_EQ(platformWorker(static_cast<int>(argv.size()), argv.data(), capture), 1);
  EXPECT_EQ(runs, 1);
}

TEST(WindowCommon, FrameClockKeepsOneDueTickAndDropsTheRest) {
  const auto t0 = base::TimePoint{} + 1000s;
  const auto p = 100ms;
  FrameClock clock(p, t0);
  EXPECT_EQ(clock.Next(t0), t0 + p) << "the first tick comes one period after the start";
  // A fast frame: wait for the next tick.
  EXPECT_EQ(clock.Next(t0 + p + 10ms), t0 + 2 * p);
  // A frame that took 3.5 periods: the one tick that waited starts the next frame at once...
  EXPECT_EQ(clock.Next(t0 + 5 * p + 50ms), t0 + 5 * p + 50ms);
  // ...and the ones it overran are gone: the following frame waits for the next tick on the grid.
  EXPECT_EQ(clock.Next(t0 + 5 * p + 60ms), t0 + 6 * p);
  // Exactly on a tick: that tick is due now.
  EXPECT_EQ(clock.Next(t0 + 7 * p), t0 + 7 * p);
  EXPECT_EQ(clock.Next(t0 + 7 * p + 1ms), t0 + 8 * p);
}

// A source that counts its calls and fails on a chosen one.
class CountingSource final : public FrameSource {
 public:
  explicit CountingSource(int failValidAt) : failAt_(failValidAt), pixels_(16, '\x7f') {}
  base::Error Valid() override { return ++valid_ == failAt_ ? base::Error("gone") : base::Error(); }
  base::Error Render() override {
    ++render_;
    return {};
  }
  std::string_view Pixels() const override { return pixels_; }
  int valid_ = 0, render_ = 0;

 private:
  int failAt_;
  std::string pixels_;
};

TEST(WindowCommon, FrameLoopWritesOnlyFramesValidBeforeAndAfterRendering) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  base::UniqueFd r(p[0]), w(p[1]);
  // The fourth check is the one after the second rendering: one whole frame is written, not the second.
  CountingSource src(4);
  const auto start = base::Clock::now();
  base::Error err = RunFrameLoop(src, 30, w.get());
  EXPECT_EQ(err.message(), "gone");
  EXPECT_EQ(src.render_, 2);
  EXPECT_GE(base::Clock::now() - start, 60ms) << "two ticks of a thirtieth of a second";
  w.Reset();
  char buf[64];
  ssize_t n = ::read(r.get(), buf, sizeof buf);
  EXPECT_EQ(n, 16);
  // A closed pipe is a write error.
  ASSERT_EQ(::pipe(p), 0);
  base::UniqueFd r2(p[0]), w2(p[1]);
  r2.Reset();
  std::signal(SIGPIPE, SIG_IGN);
  CountingSource ok(-1);
  EXPECT_TRUE(RunFrameLoop(ok, 30, w2.get()));
  EXPECT_EQ(ok.render_, 1);
}

}  // namespace
}  // namespace tw::desktop
