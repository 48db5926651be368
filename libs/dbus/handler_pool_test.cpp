/*
 * Checks how the pool starts, reuses, parks and ends its threads. Tasks report through promises
 * and atomics, and the pool's state is read from threads() and parked(). A task signals before its
 * thread has parked or ended, so those counts are polled with a time limit instead of being read
 * once.
 */
#include "libs/dbus/handler_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace dbus::detail {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kStack = 1024 * 1024;

// Polls `pred` for up to 10 s; the pool's threads reach their states on their own time.
template <class Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 10000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  // One last look, as the state may have been reached during the final sleep.
  return pred();
}

TEST(HandlerPool, BlockedTasksNeverHoldUpLaterOnesAndTheRestParkUpToTheBound) {
  HandlerPool pool(2, 10s, kStack);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> inside{0};
  // More blocked tasks than the pool keeps: each still gets a thread of its own.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(pool.run([&, gate] {
      ++inside;
      gate.wait();
    }));
  }
  // With all five threads known to be blocked, none can be parked, so the next task needs a sixth.
  ASSERT_TRUE(eventually([&] { return inside.load() == 5; }));
  std::promise<void> quick;
  ASSERT_TRUE(pool.run([&] { quick.set_value(); }));
  EXPECT_EQ(quick.get_future().wait_for(10s), std::future_status::ready);
  // Six threads become free: two park and four find the bound reached and end.
  release.set_value();
  // Two stay parked, the others end.
  EXPECT_TRUE(eventually([&] { return pool.threads() == 2 && pool.parked() == 2; }))
      << pool.threads() << " threads, " << pool.parked() << " parked";
}

TEST(HandlerPool, SequentialTasksReuseOneThreadAndDropTheirCapturesOnReturn) {
  HandlerPool pool(4, 10s, kStack);
  std::mutex mu;
  std::set<std::thread::id> ids;
  auto held = std::make_shared<int>(0);
  for (int i = 0; i < 20; ++i) {
    std::promise<void> done;
    ASSERT_TRUE(pool.run([&, held] {
      {
        std::lock_guard lk(mu);
        ids.insert(std::this_thread::get_id());
      }
      done.set_value();
    }));
    done.get_future().wait();
    // The task's copy of `held` is gone once its thread is parked again.
    ASSERT_TRUE(eventually([&] { return pool.parked() == 1; }));
    // The thread clears its task before it parks, so only the test's own pointer is left.
    EXPECT_EQ(held.use_count(), 1);
  }
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(ids.count(std::this_thread::get_id()), 0u);
  EXPECT_EQ(pool.threads(), 1u);
}

TEST(HandlerPool, IdleThreadsEndAndStopEndsParkedOnesButStillRunsTasks) {
  {
    HandlerPool pool(4, 20ms, kStack);
    ASSERT_TRUE(pool.run([] {}));
    // run() counts a new thread before it returns, so zero means that the thread has ended, not
    // that it has yet to start.
    EXPECT_TRUE(eventually([&] { return pool.threads() == 0; }));
    ASSERT_TRUE(pool.run([] {}));  // a new thread after the old one ended
    EXPECT_TRUE(eventually([&] { return pool.threads() == 0; }));
  }
  HandlerPool pool(4, 10s, kStack);
  ASSERT_TRUE(pool.run([] {}));
  ASSERT_TRUE(eventually([&] { return pool.parked() == 1; }));
  pool.stop();
  EXPECT_TRUE(eventually([&] { return pool.threads() == 0; }));
  std::promise<void> late;
  // After stop() nothing is parked, so this task starts a thread, which ends instead of parking.
  ASSERT_TRUE(pool.run([&] { late.set_value(); }));
  EXPECT_EQ(late.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(eventually([&] { return pool.threads() == 0; }));
}

TEST(HandlerPool, ManyTasksFromManyThreadsAllRunOnce) {
  HandlerPool pool(3, 10s, kStack);
  constexpr int kSenders = 4, kEach = 500;
  std::atomic<int> ran{0};
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(pool.run([&] { ++ran; }));
    });
  }
  for (auto& t : senders) t.join();
  // 4 senders with 500 tasks each make 2000; a task lost or run twice would miss that number.
  EXPECT_TRUE(eventually([&] { return ran.load() == kSenders * kEach; })) << ran.load();
  EXPECT_TRUE(eventually([&] { return pool.threads() <= 3; }));
}

}  // namespace
}  // namespace dbus::detail
