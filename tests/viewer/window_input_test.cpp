// The viewer window's rules that need no display: where the picture sits in the window and how window
// points map back to it, and the control queue's order and coalescing against a route that lags.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "control_queue.h"
#include "window.h"

namespace tw::viewer {
namespace {

using namespace std::chrono_literals;

TEST(FitPicture, ScalesToFitKeepingTheAspectCentred) {
  struct Case {
    int ww, wh, pw, ph;
    PictureRect want;
  } cases[] = {
      {640, 360, 640, 360, {0, 0, 640, 360}},                                           // the same size
      {1280, 540, 640, 360, {160, 0, 960, 540}},                                        // wider: bars left and right
      {640, 720, 640, 360, {0, 180, 640, 360}},                                         // taller: bars above and below
      {320, 180, 1280, 720, {0, 0, 320, 180}},                                          // smaller
      {1000, 1000, 1920, 1080, {0, 219, 1000, 562}}, {0, 100, 640, 360, {0, 0, 0, 0}},  // no window yet
  };
  for (const Case& c : cases) {
    PictureRect r = FitPicture(c.ww, c.wh, c.pw, c.ph);
    EXPECT_EQ(std::tie(r.x, r.y, r.w, r.h), std::tie(c.want.x, c.want.y, c.want.w, c.want.h))
        << c.ww << "x" << c.wh << " for " << c.pw << "x" << c.ph;
  }
}

TEST(ToPicture, MapsWindowPointsToPicturePixelsClampedToThePicture) {
  const PictureRect r = FitPicture(1280, 540, 640, 360);  // 960 x 540 at x 160
  struct Case {
    int x, y, px, py;
  } cases[] = {
      {160, 0, 0, 0},        {160 + 959, 539, 639, 359}, {160 + 720, 135, 480, 90}, {0, 270, 0, 180},
      {1279, 270, 639, 180}, {-50, -50, 0, 0},           {5000, 5000, 639, 359},    {160 + 480, 270, 320, 180},
  };
  for (const Case& c : cases) {
    auto [px, py] = ToPicture(r, 640, 360, c.x, c.y);
    EXPECT_EQ(px, c.px) << c.x << "," << c.y;
    EXPECT_EQ(py, c.py) << c.x << "," << c.y;
  }
}

TEST(UnitFeed, AFullDecoderQueueDropsUpToTheNextKeyFrame) {
  const std::string idr = std::string("\0\0\0\1\x65", 5) + "key", p = std::string("\0\0\1\x41", 4) + "delta",
                    spsIdr = std::string("\0\0\0\1\x67", 5) + "sps" + idr;
  EXPECT_TRUE(ContainsKeyFrame(idr));
  EXPECT_TRUE(ContainsKeyFrame(spsIdr));
  EXPECT_FALSE(ContainsKeyFrame(p));
  UnitFeed feed(2);
  EXPECT_TRUE(feed.Offer(spsIdr));
  EXPECT_TRUE(feed.Offer(p + "1"));
  EXPECT_FALSE(feed.Offer(p + "2"));  // full
  std::string got;
  ASSERT_EQ(feed.units().Recv(nullptr, &got), base::RecvStatus::kOk);
  EXPECT_EQ(got, spsIdr);
  EXPECT_FALSE(feed.Offer(p + "3"));  // room again, but the chain is broken until a key frame
  EXPECT_TRUE(feed.Offer(idr));
  EXPECT_FALSE(feed.Offer(p + "4"));  // full again: p1 and the key frame wait
  EXPECT_EQ(feed.dropped(), 3u);
  ASSERT_EQ(feed.units().Recv(nullptr, &got), base::RecvStatus::kOk);
  EXPECT_EQ(got, p + "1");
  ASSERT_EQ(feed.units().Recv(nullptr, &got), base::RecvStatus::kOk);
  EXPECT_EQ(got, idr);
}

// A route that takes messages only when the test opens its gate, recording what it got.
class Route {
 public:
  ControlTransport transport() {
    return {[this](const std::string& m) {
              std::unique_lock lk(mu_);
              entered_++;
              cv_.notify_all();
              cv_.wait(lk, [&] { return open_; });
              if (failAt_ && got_.size() + 1 == failAt_) return base::Error("route broke");
              got_.push_back(m);
              return base::Error();
            },
            [this] {
              std::lock_guard lk(mu_);
              return room_;
            }};
  }
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void SetRoom(bool room) {
    std::lock_guard lk(mu_);
    room_ = room;
  }
  void FailAt(size_t n) { failAt_ = n; }
  // Waits until the sender is inside send n times.
  bool Entered(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 5s, [&] { return entered_ >= n; });
  }
  std::vector<std::string> Got() {
    std::lock_guard lk(mu_);
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false, room_ = true;
  size_t entered_ = 0, failAt_ = 0;
  std::vector<std::string> got_;
};

std::string pointer(int x, int y, int b) {
  return R"({"buttons":)" + std::to_string(b) + R"(,"type":"pointer","x":)" + std::to_string(x) + R"(,"y":)" +
         std::to_string(y) + "}";
}

TEST(ControlQueue, ABehindRouteLosesPositionsButNoPressWheelKeyOrCharacter) {
  Route route;
  ControlQueue q(route.transport());
  q.Pointer(1, 1, 0);
  ASSERT_TRUE(route.Entered(1));  // the first move is on its way; the rest waits
  for (int i = 2; i <= 10; i++) q.Pointer(i, i, 0);
  q.Pointer(10, 10, 1);                               // press
  for (int i = 11; i <= 15; i++) q.Pointer(i, i, 1);  // drag
  q.Pointer(15, 15, 9);                               // wheel up while held, and back
  q.Pointer(15, 15, 1);
  q.Pointer(15, 15, 9);
  q.Pointer(15, 15, 1);
  q.Key(0xFFE3, true);
  q.Text("h");
  q.Text("é");
  q.Key(0xFFE3, false);
  q.Text("!");
  q.Clipboard("copied first");  // a newer clipboard text waiting replaces it
  q.Clipboard("copied \xE2\x9C\x93");
  q.Pointer(16, 16, 0);
  q.Close();
  q.Pointer(99, 99, 0);  // after close: never sent
  q.Key(0x61, true);
  route.Open();
  ASSERT_TRUE(q.Drain(base::Clock::now() + 5s));
  const std::vector<std::string> want = {
      pointer(1, 1, 0),
      pointer(10, 10, 0),  // nine moves became their last
      pointer(10, 10, 1),
      pointer(15, 15, 1),  // five drags became their last
      pointer(15, 15, 9),
      pointer(15, 15, 1),
      pointer(15, 15, 9),
      pointer(15, 15, 1),
      R"({"down":true,"key":65507,"type":"key"})",
      R"({"text":"hé","type":"text"})",
      R"({"down":false,"key":65507,"type":"key"})",
      R"({"text":"!","type":"text"})",
      "{\"text\":\"copied \xE2\x9C\x93\",\"type\":\"clipboard\"}",
      pointer(16, 16, 0),
      R"({"type":"close"})",
  };
  EXPECT_EQ(route.Got(), want);
  EXPECT_EQ(q.sent(), want.size());
  EXPECT_FALSE(q.Err());
}

TEST(ControlQueue, HoldsMessagesWhileTheRouteHasNoRoom) {
  Route route;
  route.Open();
  route.SetRoom(false);
  ControlQueue q(route.transport());
  q.Key(0x61, true);
  q.Key(0x61, false);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(route.Got().empty());
  EXPECT_FALSE(q.Drain(base::Clock::now() + 50ms));
  route.SetRoom(true);
  ASSERT_TRUE(q.Drain(base::Clock::now() + 5s));
  EXPECT_EQ(route.Got().size(), 2u);
}

TEST(ControlQueue, AFailedSendStopsTheQueueAndIsKept) {
  Route route;
  route.FailAt(2);
  route.Open();
  ControlQueue q(route.transport());
  q.Ping();
  q.Key(0x61, true);
  q.Key(0x61, false);
  EXPECT_FALSE(q.Drain(base::Clock::now() + 5s));
  ASSERT_TRUE(q.Err());
  EXPECT_EQ(q.Err().message(), "route broke");
  EXPECT_EQ(route.Got(), std::vector<std::string>{R"({"type":"ping"})"});
  q.Key(0x62, true);  // refused at once, never blocks
  EXPECT_EQ(q.sent(), 1u);
}

}  // namespace
}  // namespace tw::viewer
