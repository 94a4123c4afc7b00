/*
 * Follows control messages from the queue to the desktop: nextControl picks and merges them,
 * applyControl checks and applies one, and runControlTask does both in a loop and reports
 * acknowledgements and errors. The queues are filled before the consumer starts and everything
 * runs on the test's thread, so the results do not depend on timing. For the same reason each
 * queue must hold something that ends the loop, be it a close message, a failing message or the
 * closed queue itself.
 */
#include <gtest/gtest.h>

#include "agent/control.h"
#include "support/fake_desktop.h"

namespace tw::agent {
namespace {

Control pointer(int64_t x, int64_t y, int64_t buttons) {
  Control c;
  c.type = ControlType::kPointer;
  c.x = x, c.y = y, c.buttons = buttons;
  return c;
}

Control ofType(ControlType type) {
  Control c;
  c.type = type;
  return c;
}

// The queue is closed first, so that nextControl hands out what is still queued and then returns
// nothing. With a background context, an open queue would leave the last call waiting.
std::vector<Control> drain(ControlQueue& q, ControlCursor& cur) {
  auto ctx = base::Context::Background();
  std::vector<Control> out;
  q.Close();
  while (auto c = nextControl(*ctx, q, cur)) {
    out.push_back(*c);
    // The caller records the buttons of the pointer message it has just handled. nextControl gets
    // them through the cursor and uses them to tell plain motion from a press or release.
    if (c->type == ControlType::kPointer) cur.lastButtons = c->buttons;
  }
  return out;
}

TEST(NextControl, CoalescesMotionButNeverButtonsWheelOrKeys) {
  ControlQueue q(kControlQueueCapacity);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(q.TrySend(pointer(i, i, 0)));
  ASSERT_TRUE(q.TrySend(pointer(50, 50, 1)));
  ASSERT_TRUE(q.TrySend(pointer(51, 51, 1)));
  ASSERT_TRUE(q.TrySend(ofType(ControlType::kKey)));
  // These three carry equal buttons, so a comparison with the last buttons alone would merge them
  // into the one at 62. All three must come out, since each stands for its own wheel step.
  ASSERT_TRUE(q.TrySend(pointer(60, 60, 8)));
  ASSERT_TRUE(q.TrySend(pointer(61, 61, 8)));
  ASSERT_TRUE(q.TrySend(pointer(62, 62, 8)));
  ControlCursor cur;
  auto got = drain(q, cur);
  std::vector<std::tuple<std::string, int64_t, int64_t>> seen;
  for (auto& c : got) seen.emplace_back(controlTypeName(c.type), c.x, c.buttons);
  std::vector<std::tuple<std::string, int64_t, int64_t>> want = {
      {"pointer", 9, 0},                       // the ten moves collapse to the last
      {"pointer", 50, 1},                      // the press is applied as it came (buttons changed)...
      {"pointer", 51, 1},                      // ...and the motion after it, with the press now the last buttons
      {"key", 0, 0},      {"pointer", 60, 8},  // wheel bits are never coalesced
      {"pointer", 61, 8}, {"pointer", 62, 8},
  };
  EXPECT_EQ(seen, want);
}

TEST(NextControl, EndsOnCancellationAndOnClosedEmptyQueue) {
  auto ctx = base::WithCancel(base::Context::Background());
  ControlQueue q(4);
  ControlCursor cur;
  // The queue is still open and empty here, so only the cancelled context can end the call. The
  // second half swaps this round: a live context and a closed queue.
  ctx->Cancel();
  EXPECT_FALSE(nextControl(*ctx, q, cur).has_value());
  auto live = base::Context::Background();
  q.Close();
  EXPECT_FALSE(nextControl(*live, q, cur).has_value());
}

TEST(ApplyControl, ScalesClampsAndChecks) {
  test::FakeDesktop d(2560, 1440);
  Request req;
  req.width = 1280;
  req.height = 720;
  auto ctx = base::Context::Background();
  auto none = [] {};
  // A base::Error is true when it holds an error, so ASSERT_FALSE means the message was applied.
  ASSERT_FALSE(applyControl(*ctx, d, req, pointer(-5, 10000, 0), none));
  ASSERT_FALSE(applyControl(*ctx, d, req, pointer(640, 360, 5), none));
  auto calls = d.Calls();
  ASSERT_EQ(calls.size(), 2u);
  // Coordinates are clamped in the requested 1280x720 space and then scaled by 2. A y of 10000
  // becomes 719 and then 1438, not the desktop's last row 1439, and an x of -5 becomes 0.
  EXPECT_EQ(std::tie(calls[0].x, calls[0].y), std::make_tuple(0, 1438));
  EXPECT_EQ(std::tie(calls[1].x, calls[1].y, calls[1].buttons), std::make_tuple(1280, 720, 5));

  struct Case {
    Control c;
    const char* want;
  };
  Control badText = ofType(ControlType::kText);
  // The explicit length keeps the NUL and the letter after it, which a plain literal would cut
  // off.
  badText.text = std::string("a\0b", 3);
  Control longText = ofType(ControlType::kText);
  longText.text = std::string(16385, 'x');
  Control okText = ofType(ControlType::kText);
  // 10000 emoji are 40000 bytes and 20000 UTF-16 units, both more than the 16385 letters refused
  // above. They pass because the limit counts code points.
  for (int i = 0; i < 10000; ++i) okText.text += "\xF0\x9F\x98\x80";
  Control invalidUtf8 = ofType(ControlType::kText);
  // This is the lead byte of a two-byte sequence with nothing after it.
  invalidUtf8.text = "\xC3";
  Case cases[] = {
      {pointer(0, 0, 32), "invalid pointer buttons"},
      {pointer(0, 0, -1), "invalid pointer buttons"},
      {badText, "invalid text message"},
      {longText, "invalid text message"},
      {invalidUtf8, "invalid text message"},
      {ofType(ControlType::kIce), "unsupported control message"},
      {ofType(ControlType::kUnknown), "unsupported control message"},
      {ofType(ControlType::kPing), nullptr},
      {ofType(ControlType::kClose), nullptr},
      {okText, nullptr},
  };
  for (const auto& c : cases) {
    base::Error err = applyControl(*ctx, d, req, c.c, none);
    if (c.want) {
      EXPECT_EQ(err.message(), c.want) << controlTypeName(c.c.type);
    } else {
      EXPECT_FALSE(err) << controlTypeName(c.c.type) << ": " << err.message();
    }
  }
}

// One run of the control task with its output and queues kept for the test.
struct TaskRun {
  // Keeps all output in one string, so a test can compare the exact lines and their order.
  struct Sink : base::Writer {
    std::string got;
    base::Error Write(std::string_view s) override {
      got.append(s);
      return base::Error();
    }
  } sink;
  // Declared after the sink it writes to, so the sink is built first and destroyed last.
  Output out{sink};
  Activity activity;
  // Nobody receives while the task runs on the test's own thread, so one slot of buffer holds the
  // error until go returns.
  base::Chan<base::Error> errs{1};
  base::Signal done;
  // Returns only when the task has ended. Passing no clipboard stands for a platform without one.
  void go(const base::Ctx& ctx, ControlQueue& q, desktop::Desktop& d, const Request& req,
          desktop::Clipboard* clip = nullptr) {
    runControlTask(ctx, q, d, req, activity, out, errs, done, clip);
  }
};

TEST(ControlTask, AcknowledgesInputAndEndsOnClose) {
  test::FakeDesktop d(1280, 720);
  Request req;
  req.width = 1280;
  req.height = 720;
  // Acknowledgement lines are expected with this set. The clipboard test leaves it alone and
  // expects no output, even though a key is applied there.
  req.diagnostics = true;
  auto ctx = base::WithCancel(base::Context::Background());
  ControlQueue q(kControlQueueCapacity);
  Control text = ofType(ControlType::kText);
  text.text = "h\xF0\x9F\x98\x80";  // one BMP letter and one emoji: 3 UTF-16 units
  for (Control c :
       {pointer(1, 1, 0), ofType(ControlType::kPing), text, ofType(ControlType::kClose), ofType(ControlType::kKey)})
    ASSERT_TRUE(q.TrySend(c));

  TaskRun run;
  run.go(ctx, q, d, req);
  EXPECT_TRUE(run.done.Fired());
  EXPECT_TRUE(ctx->Cancelled()) << "close cancels the session";
  // The pointer and the text are numbered 1 and 2, while the ping gets neither a line nor a
  // number.
  EXPECT_EQ(run.sink.got, "{\"inputAck\":1,\"textAckUnits\":0}\n{\"inputAck\":2,\"textAckUnits\":3}\n");
  EXPECT_EQ(d.Calls().size(), 2u) << "the key after close is never applied";
  // A close message is a normal end, so no error is queued.
  EXPECT_FALSE(run.errs.TryRecv().has_value());
}

TEST(ControlTask, DesktopErrorEndsTheSessionWithIt) {
  test::FakeDesktop d(1280, 720);
  d.FailWith("unsupported key 0x12345 for the X keyboard map");
  Request req;
  req.width = 1280;
  req.height = 720;
  auto ctx = base::WithCancel(base::Context::Background());
  ControlQueue q(4);
  // The queue stays open, so it is the desktop's error alone that makes the task return.
  ASSERT_TRUE(q.TrySend(ofType(ControlType::kKey)));
  TaskRun run;
  run.go(ctx, q, d, req);
  auto e = run.errs.TryRecv();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->message(), "unsupported key 0x12345 for the X keyboard map");
  EXPECT_TRUE(ctx->Cancelled());
}

struct RecordingClipboard : desktop::Clipboard {
  std::vector<std::string> set;
  void Set(std::string text) override { set.push_back(std::move(text)); }
  void Close() override {}
};

TEST(ControlTask, ClipboardMessagesOnlyWhenAskedForAndWithinTheLimit) {
  const std::string largest(desktop::Clipboard::kMaxText, 'x');
  // A clipboard message ends the session if the viewer did not ask for a clipboard, or if the text
  // holds a NUL. Text one byte over kMaxText, or a platform without a clipboard, only drops the
  // message.
  struct Case {
    bool asked;
    bool platformHasOne;
    std::string text;
    const char* wantErr;  // nullptr: the session goes on
    bool wantSet;
  } cases[] = {
      {false, true, "hello", "unsupported control message", false},
      {true, true, "h\xC3\xA9llo \xF0\x9F\x98\x80\nline", nullptr, true},
      {true, true, "", nullptr, true},
      {true, true, largest, nullptr, true},
      {true, true, largest + "y", nullptr, false},
      {true, true, std::string("a\0b", 3), "invalid clipboard message", false},
      {true, false, "hello", nullptr, false},
  };
  for (const auto& c : cases) {
    test::FakeDesktop d(1280, 720);
    Request req;
    req.width = 1280;
    req.height = 720;
    req.clipboard = c.asked;
    auto ctx = base::WithCancel(base::Context::Background());
    ControlQueue q(4);
    Control msg = ofType(ControlType::kClipboard);
    msg.text = c.text;
    ASSERT_TRUE(q.TrySend(msg));
    // The key shows whether the session went on: one desktop call if it did, none if the clipboard
    // message ended it.
    ASSERT_TRUE(q.TrySend(ofType(ControlType::kKey)));
    // Lets the task end in the cases that raise no error.
    q.Close();
    RecordingClipboard clip;
    TaskRun run;
    run.go(ctx, q, d, req, c.platformHasOne ? &clip : nullptr);
    auto e = run.errs.TryRecv();
    // Only the first 12 bytes are used, which keeps the kMaxText cases readable in a failure
    // message.
    const std::string what = c.text.substr(0, 12) + (c.asked ? " asked" : " not asked");
    if (c.wantErr) {
      ASSERT_TRUE(e.has_value()) << what;
      EXPECT_EQ(e->message(), c.wantErr) << what;
      EXPECT_TRUE(d.Calls().empty()) << what;
    } else {
      EXPECT_FALSE(e.has_value()) << what << ": " << e->message();
      EXPECT_EQ(d.Calls().size(), 1u) << what << ": the next message is still applied";
    }
    EXPECT_EQ(clip.set.size(), c.wantSet ? 1u : 0u) << what;
    if (c.wantSet && !clip.set.empty()) {
      EXPECT_TRUE(clip.set[0] == c.text) << what;
    }
    EXPECT_TRUE(run.sink.got.empty()) << what << ": nothing is written";
  }
}

}  // namespace
}  // namespace tw::agent
