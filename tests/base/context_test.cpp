/*
 * Exercises the error, cancellation and blocking primitives: errors matched by kind, contexts
 * ended by cancel or deadline, bounded channels, one-shot signals, and a Select that waits on a
 * mix of these. Most blocking cases share one pattern: a helper thread sleeps 10 or 20 ms, then
 * ends a context or fills or closes a channel while the main thread waits in the call under test.
 * The threads capture locals by reference, so they are joined before those locals go out of scope.
 * Waits with a limit of seconds turn a lost wakeup into a failed check rather than a hang.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"

namespace tw::base {
namespace {

using namespace std::chrono_literals;

TEST(Error, KindsWrapAndPayloads) {
  // Static storage keeps the address valid, because a pointer to this kind is handed to
  // WithPayload below.
  constexpr static Kind kBoom{"boom"};
  struct Status {
    int code;
  };
  Error none;
  EXPECT_FALSE(none);
  EXPECT_TRUE(none.ok());

  Error e = kBoom;
  EXPECT_TRUE(e);
  EXPECT_EQ(e.message(), "boom");
  EXPECT_TRUE(Is(e, kBoom));
  EXPECT_FALSE(Is(Error("boom"), kBoom)) << "identity is by kind, not by text";

  // The kind and the payload both sit on the inner error, so Is and As must look through the outer
  // wrapper to find them. As matches by exact payload type: Status is found, int gives null.
  Error wrapped = Error::Wrap("outer: boom", Error::WithPayload("HTTP503", Status{503}, &kBoom));
  EXPECT_EQ(wrapped.message(), "outer: boom");
  EXPECT_TRUE(Is(wrapped, kBoom));
  ASSERT_NE(As<Status>(wrapped), nullptr);
  EXPECT_EQ(As<Status>(wrapped)->code, 503);
  EXPECT_EQ(As<int>(wrapped), nullptr);

  Result<int> r = 7;
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(*r, 7);
  Result<int> bad = kBoom;
  EXPECT_FALSE(bad.ok());
  EXPECT_TRUE(Is(bad.error(), kBoom));
}

TEST(Context, CancelPropagatesToChildrenNotParents) {
  auto root = Context::Background();
  auto child = WithCancel(root);
  auto grandchild = WithCancel(child);
  auto sibling = WithCancel(root);

  // Ending travels down the tree only: child takes grandchild with it, while root and sibling stay
  // live.
  child->Cancel();
  EXPECT_TRUE(grandchild->Cancelled());
  EXPECT_EQ(grandchild->Err().message(), "context canceled");
  EXPECT_TRUE(Is(grandchild->Err(), kErrCanceled));
  EXPECT_FALSE(root->Cancelled());
  EXPECT_FALSE(sibling->Cancelled());
  EXPECT_TRUE(root->Err().ok());

  // A child of an ended context starts ended.
  auto late = WithCancel(child);
  EXPECT_TRUE(late->Cancelled());
}

TEST(Context, DeadlineExpiresAndKeepsFirstReason) {
  auto root = Context::Background();
  auto ctx = WithTimeout(root, 30ms);
  EXPECT_FALSE(ctx->Cancelled());
  // WaitUntil returns true when the context ended before the given time, so the 30 ms deadline
  // must fire well inside the 2 s limit.
  ASSERT_TRUE(ctx->WaitUntil(Clock::now() + 2s));
  EXPECT_EQ(ctx->Err().message(), "context deadline exceeded");
  ctx->Cancel();
  EXPECT_TRUE(Is(ctx->Err(), kErrDeadlineExceeded)) << "the first reason is kept";

  // A child's deadline never outlives its parent's.
  auto parent = WithTimeout(root, 20ms);
  // Asking for one hour under a 20 ms parent yields a deadline no later than the parent's, which
  // is why the 2 s wait below succeeds.
  auto child = WithTimeout(parent, 1h);
  ASSERT_TRUE(child->Deadline().has_value());
  EXPECT_LE(*child->Deadline(), *parent->Deadline());
  EXPECT_TRUE(child->WaitUntil(Clock::now() + 2s));

  // A deadline already in the past ends the context before WithDeadline returns, with no wait
  // needed.
  auto past = WithDeadline(root, Clock::now() - 1s);
  EXPECT_TRUE(past->Cancelled());
}

TEST(Context, FdBecomesReadableOnCancel) {
  auto ctx = WithCancel(Context::Background());
  int fd = ctx->fd();
  ASSERT_GE(fd, 0);
  uint64_t v = 0;
  // The read has to fail at once instead of blocking, so the descriptor must be in non-blocking
  // mode.
  EXPECT_LT(::read(fd, &v, sizeof v), 0) << "not readable before cancel";
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    ctx->Cancel();
  });
  pollfd p{fd, POLLIN, 0};
  // poll returns the number of ready descriptors: 1 after the cancel, 0 if the 2000 ms ran out.
  EXPECT_EQ(::poll(&p, 1, 2000), 1);
  t.join();
}

TEST(Chan, BoundedSendRecvAndClose) {
  Chan<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3)) << "refuses when full";
  ch.Close();
  EXPECT_FALSE(ch.TrySend(4)) << "refuses when closed";
  int v = 0;
  EXPECT_EQ(ch.Recv(nullptr, &v), RecvStatus::kOk);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(ch.Recv(nullptr, &v), RecvStatus::kOk);
  EXPECT_EQ(v, 2);
  EXPECT_EQ(ch.Recv(nullptr, &v), RecvStatus::kClosed) << "queued items drain before closed is reported";
}

TEST(Chan, BlockedCallsWakeOnCancelCloseAndTimeout) {
  auto ctx = WithCancel(Context::Background());
  Chan<int> full(1);
  ASSERT_TRUE(full.TrySend(0));
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    ctx->Cancel();
  });
  // The queue already holds its one item, so Send can only end through the cancel at about 20 ms.
  EXPECT_FALSE(full.Send(*ctx, 1)) << "a blocked Send gives up when the context ends";
  canceller.join();

  Chan<int> empty(1);
  int v;
  EXPECT_EQ(empty.Recv(ctx.get(), &v), RecvStatus::kCancelled);
  // With a null context, only an item, a close or the deadline can end the wait.
  EXPECT_EQ(empty.Recv(nullptr, &v, Clock::now() + 20ms), RecvStatus::kTimeout);

  std::thread closer([&] {
    std::this_thread::sleep_for(20ms);
    empty.Close();
  });
  EXPECT_EQ(empty.Recv(nullptr, &v), RecvStatus::kClosed);
  closer.join();
}

TEST(Chan, BlockedSendProceedsWhenRoomAppears) {
  auto ctx = Context::Background();
  Chan<int> ch(1);
  ASSERT_TRUE(ch.TrySend(1));
  std::thread sender([&] { EXPECT_TRUE(ch.Send(*ctx, 2)); });
  // The sleep makes it likely that the sender is already blocked, but the checks hold either way:
  // 1 was queued first, and 2 is in the queue once the sender is joined.
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ch.TryRecv(), 1);
  sender.join();
  EXPECT_EQ(ch.TryRecv(), 2);
}

TEST(Select, ReportsFirstReadySourceOrTimeout) {
  auto ctx = WithCancel(Context::Background());
  Chan<int> a(1), b(1);
  Signal sig;
  // Select returns the index of the ready source in the list, or -1 when the deadline passes
  // first.
  EXPECT_EQ(Select({&a, &b, &sig, ctx.get()}, Clock::now() + 10ms), -1);

  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    b.TrySend(5);
  });
  EXPECT_EQ(Select({&a, &b, &sig, ctx.get()}, Clock::now() + 5s), 1);
  t.join();

  sig.Fire();
  EXPECT_FALSE(sig.Fire()) << "fires once";
  EXPECT_EQ(Select({&a, &sig}), 1);
  ctx->Cancel();
  // A null entry is skipped but keeps its place, so the context is still index 2.
  EXPECT_EQ(Select({&a, nullptr, ctx.get()}), 2);
}

TEST(Select, ManyWaitersAllWake) {
  Signal sig;
  std::vector<std::thread> ts;
  std::atomic<int> woke{0};
  for (int i = 0; i < 16; ++i) {
    ts.emplace_back([&] {
      // A fired signal stays ready, so a thread that reaches Select only after Fire still gets
      // index 0 and is counted.
      if (Select({&sig}, Clock::now() + 5s) == 0) woke++;
    });
  }
  std::this_thread::sleep_for(10ms);
  sig.Fire();
  for (auto& t : ts) t.join();
  EXPECT_EQ(woke.load(), 16);
}

TEST(Signal, OnFireRunsOnceAndAfterFiring) {
  Signal sig;
  int runs = 0;
  sig.OnFire([&] { runs++; });
  sig.Fire();
  sig.Fire();
  EXPECT_EQ(runs, 1);
  sig.OnFire([&] { runs++; });
  EXPECT_EQ(runs, 2) << "registering after the fire runs at once";
}

}  // namespace
}  // namespace tw::base

namespace tw::base {
namespace {

TEST(Context, ChildrenHaveEndedWhenTheParentsDoneRuns) {
  auto root = Context::Background();
  auto child = WithCancel(root);
  bool childEnded = false;
  bool parentEndedFirst = false;
  // The two callbacks pin the order inside Cancel: root is marked as ended, then child ends and
  // its callbacks run, and only then do root's own callbacks run.
  root->Done().OnFire([&] { childEnded = child->Cancelled(); });
  child->Done().OnFire([&] { parentEndedFirst = root->Cancelled(); });
  root->Cancel();
  EXPECT_TRUE(childEnded);
  EXPECT_TRUE(parentEndedFirst) << "a child ending with its parent sees the parent as ended";
}

}  // namespace
}  // namespace tw::base
