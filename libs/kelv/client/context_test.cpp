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
  EXPECT_FALSE(bg.done());
  EXPECT_EQ(bg.err(), std::nullopt);
  EXPECT_EQ(bg.deadline(), std::nullopt);
  EXPECT_FALSE(bg.waitFor(1ms));
}

TEST(Context, CancelPropagatesDownNotUp) {
  Context root = Context().WithCancel();
  Context child = root.WithCancel();
  Context grandchild = child.WithCancel();
  Context sibling = root.WithCancel();
  child.cancel();
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(grandchild.done());
  EXPECT_FALSE(root.done());
  EXPECT_FALSE(sibling.done());
  ASSERT_TRUE(grandchild.err());
  EXPECT_EQ(grandchild.err()->text(), "context canceled");
  EXPECT_TRUE(grandchild.err()->is(ECANCELED));
  root.cancel();
  EXPECT_TRUE(sibling.done());
  // A child made from a cancelled context starts cancelled.
  EXPECT_TRUE(root.WithCancel().done());
}

TEST(Context, DeadlineEndsWaitAndIsInherited) {
  Context parent = Context().WithTimeout(20ms);
  Context later = parent.WithTimeout(1h);
  EXPECT_EQ(later.deadline(), parent.deadline());  // never later than the parent's
  Context sooner = parent.WithTimeout(1ms);
  EXPECT_LT(*sooner.deadline(), *parent.deadline());
  later.wait();
  EXPECT_TRUE(later.done());
  EXPECT_TRUE(parent.done());
  ASSERT_TRUE(later.err());
  EXPECT_EQ(later.err()->text(), "context deadline exceeded");
  EXPECT_TRUE(later.err()->is(ETIMEDOUT));
}

TEST(Context, WaitReturnsOnCancelFromAnotherThread) {
  Context ctx = Context().WithCancel();
  std::thread t([&] { ctx.wait(); });
  ctx.cancel();
  t.join();
  EXPECT_TRUE(ctx.waitFor(0ms));
}

TEST(Context, OnCancelRunsOnceAndOnlyWhileRegistered) {
  Context ctx = Context().WithCancel();
  int kept = 0, dropped = 0;
  auto reg = ctx.onCancel([&] { kept++; });
  {
    auto gone = ctx.onCancel([&] { dropped++; });
  }
  Context child = ctx.WithCancel();
  int childRuns = 0;
  auto childReg = child.onCancel([&] { childRuns++; });
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) ts.emplace_back([&] { ctx.cancel(); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(dropped, 0);
  EXPECT_EQ(childRuns, 1);
  int late = 0;
  auto lateReg = ctx.onCancel([&] { late++; });  // already cancelled: runs at once
  EXPECT_EQ(late, 1);
}

TEST(Context, RegistrationEndWaitsForRunningCallback) {
  for (int round = 0; round < 50; ++round) {
    Context ctx = Context().WithCancel();
    auto state = std::make_unique<std::atomic<int>>(0);
    auto reg =
        std::make_unique<Context::Registration>(ctx.onCancel([p = state.get()] { p->store(1); }));
    std::thread t([&] { ctx.cancel(); });
    reg.reset();    // after this the callback has either finished or will never run
    state.reset();  // so freeing what it uses is safe (ASan/TSan would see otherwise)
    t.join();
  }
}

}  // namespace
}  // namespace kelv::client
