/*
 * Checks when a context becomes done, which relatives are cancelled with it and how often
 * callbacks run, partly with several real threads. Each test starts from a default-constructed
 * context of its own, so no cancellation carries over from one test to the next.
 */
#include "libs/kelv/client/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace kelv::client {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundIsNeverDone) {
  Context bg;
  EXPECT_FALSE(bg.Done());
  EXPECT_EQ(bg.Err(), std::nullopt);
  EXPECT_EQ(bg.Deadline(), std::nullopt);
  EXPECT_FALSE(bg.WaitFor(1ms));
}

TEST(Context, CancelPropagatesDownNotUp) {
  Context root = Context().WithCancel();
  Context child = root.WithCancel();
  Context grandchild = child.WithCancel();
  Context sibling = root.WithCancel();
  child.Cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(root.Done());
  EXPECT_FALSE(sibling.Done());
  ASSERT_TRUE(grandchild.Err());
  EXPECT_EQ(grandchild.Err()->text(), "context canceled");
  EXPECT_TRUE(grandchild.Err()->is(ECANCELED));
  root.Cancel();
  EXPECT_TRUE(sibling.Done());
  // A child made from a cancelled context starts cancelled.
  EXPECT_TRUE(root.WithCancel().Done());
}

TEST(Context, DeadlineEndsWaitAndIsInherited) {
  Context parent = Context().WithTimeout(20ms);
  Context later = parent.WithTimeout(1h);
  EXPECT_EQ(later.Deadline(), parent.Deadline());  // never later than the parent's
  Context sooner = parent.WithTimeout(1ms);
  EXPECT_LT(*sooner.Deadline(), *parent.Deadline());
  // Nobody calls Cancel here: the wait ends at the inherited 20 ms, not after the hour, and the
  // parent is done as well because both hold the same time point.
  later.Wait();
  EXPECT_TRUE(later.Done());
  EXPECT_TRUE(parent.Done());
  ASSERT_TRUE(later.Err());
  EXPECT_EQ(later.Err()->text(), "context deadline exceeded");
  EXPECT_TRUE(later.Err()->is(ETIMEDOUT));
}

TEST(Context, WaitReturnsOnCancelFromAnotherThread) {
  Context ctx = Context().WithCancel();
  // Whether the thread reaches Wait before or after the cancel is left open; it has to return
  // either way.
  std::thread t([&] { ctx.Wait(); });
  ctx.Cancel();
  t.join();
  EXPECT_TRUE(ctx.WaitFor(0ms));
}

TEST(Context, OnCancelRunsOnceAndOnlyWhileRegistered) {
  Context ctx = Context().WithCancel();
  int kept = 0, dropped = 0;
  auto reg = ctx.OnCancel([&] { kept++; });
  {
    // Destroyed at the end of the block, before any cancel, so its callback leaves the list and
    // dropped stays 0.
    auto gone = ctx.OnCancel([&] { dropped++; });
  }
  Context child = ctx.WithCancel();
  int childRuns = 0;
  auto childReg = child.OnCancel([&] { childRuns++; });
  std::vector<std::thread> ts;
  // One of the four calls wins and runs the callbacks, the others return at once; the joins make
  // its increments visible to the checks below.
  for (int i = 0; i < 4; ++i) ts.emplace_back([&] { ctx.Cancel(); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(dropped, 0);
  EXPECT_EQ(childRuns, 1);
  int late = 0;
  auto lateReg = ctx.OnCancel([&] { late++; });  // already cancelled: runs at once
  EXPECT_EQ(late, 1);
}

TEST(Context, RegistrationEndWaitsForRunningCallback) {
  // Repeated because each round may interleave differently: the reset can come before, during or
  // after the callback.
  for (int round = 0; round < 50; ++round) {
    Context ctx = Context().WithCancel();
    auto state = std::make_unique<std::atomic<int>>(0);
    auto reg =
        std::make_unique<Context::Registration>(ctx.OnCancel([p = state.get()] { p->store(1); }));
    std::thread t([&] { ctx.Cancel(); });
    reg.reset();    // after this the callback has either finished or will never run
    state.reset();  // so freeing what it uses is safe (ASan/TSan would see otherwise)
    t.join();
  }
}

}  // namespace
}  // namespace kelv::client
