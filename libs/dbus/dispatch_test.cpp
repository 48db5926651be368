// The dispatch policies of exports: a thread per call from the pool of handler threads, one
// call at a time, the caller's executor, in place on the loop thread with a hand-on of what may
// wait; and bounds on the calls in flight.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "libs/dbus/dbus.hpp"
#include "libs/dbus/dbus_testing.hpp"

namespace dbus {
namespace {

using namespace std::chrono_literals;

// Counts the calls running at once and the most seen.
struct Overlap {
  std::atomic<int> now{0};
  std::atomic<int> most{0};
  std::mutex mu;
  std::set<std::thread::id> threads;
  // Records the entry and raises `most` to the new count if it is higher. A failed exchange
  // reloads `m`, so the loop ends once this count is stored or another thread has stored one at
  // least as high.
  void enter() {
    int n = ++now;
    int m = most.load();
    while (n > m && !most.compare_exchange_weak(m, n)) {
    }
    std::lock_guard lk(mu);
    threads.insert(std::this_thread::get_id());
  }
  void leave() { --now; }
  std::set<std::thread::id> seen() {
    std::lock_guard lk(mu);
    return threads;
  }
};

// Each handler lingers until it has seen two calls inside, for at most 200 sleeps of 1 ms. Were
// calls run one after the other, the first would give up and `most` would stay at 1.
TEST_F(DbusTest, SlowCallsRunAtTheSameTimeOnTheirOwnThreads) {
  Overlap overlap;
  ASSERT_TRUE(conn->exportInterface(
      "/slow", {"x.Slow", {{.name = "Sleep", .in = "", .out = "", .handler = [&](Call c) {
                              overlap.enter();
                              // Wait until both calls are inside, or give up after a while.
                              for (int i = 0; i < 200 && overlap.most.load() < 2; ++i) {
                                std::this_thread::sleep_for(1ms);
                              }
                              overlap.leave();
                              (void)c.reply();
                            }}}}));
  json out = python({to("/slow", "x.Slow", "Sleep"), to("/slow", "x.Slow", "Sleep")}, true);
  EXPECT_EQ(out["results"], json({reply(json::array()), reply(json::array())}));
  EXPECT_EQ(overlap.most.load(), 2);
  auto threads = overlap.seen();
  // Both calls were inside at the same moment, so they cannot have shared a thread; neither may
  // have run on the test's own.
  EXPECT_EQ(threads.size(), 2u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

// One call is parked on a gate while a second goes to the same object. The second must be answered
// while the first is still waiting, which shows that a blocked handler holds up neither the
// reading of calls nor other handlers.
TEST_F(DbusTest, BlockedHandlerDoesNotDelayOtherCalls) {
  std::promise<void> release;
  // A shared_future can be copied, which the handler needs in order to be stored in a
  // std::function. If an assertion leaves the test early, destroying the promise also makes the
  // gate ready, so the handler is not left waiting.
  std::shared_future<void> gate = release.get_future().share();
  ASSERT_TRUE(conn->exportInterface("/b", {"x.B",
                                           {{.name = "Block",
                                             .in = "",
                                             .out = "s",
                                             .handler =
                                                 [gate](Call c) {
                                                   gate.wait();
                                                   (void)c.reply(std::string("late"));
                                                 }},
                                            answering("Quick", "quick")}}));
  auto other = client();
  std::promise<base::Result<Reply>> blocked;
  ASSERT_TRUE(other->callAsync({me, "/b", "x.B", "Block"}, {},
                               [&](base::Result<Reply> r) { blocked.set_value(std::move(r)); }));
  auto quick = other->call({me, "/b", "x.B", "Quick"}, 5s);
  ASSERT_TRUE(quick) << quick.error().text();
  EXPECT_EQ(quick->value<std::string>().value(), "quick");
  auto late = blocked.get_future();
  // A wait of zero only looks: the blocked call must not have been answered before the gate opens.
  EXPECT_EQ(late.wait_for(0s), std::future_status::timeout);
  release.set_value();
  ASSERT_EQ(late.wait_for(5s), std::future_status::ready);
  auto r = late.get();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->value<std::string>().value(), "late");
}

// Exports that share a bound on their calls in flight: a call beyond it is answered at once with
// the bound's error, while the calls within it go on; a place is free again once a handler returns.
TEST_F(DbusTest, SharedCallLimitRefusesCallsBeyondIt) {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  // One place for both exports below. They hold the same CallLimit object, so a call on "/l1" uses
  // up the place that a call on "/l2" would need.
  auto limit = std::make_shared<CallLimit>(1, "x.Error.Busy", "busy, try again");
  Method block{.name = "Block", .in = "", .out = "s", .handler = [gate](Call c) {
                 gate.wait();
                 (void)c.reply(std::string("late"));
               }};
  ASSERT_TRUE(conn->exportInterface("/l1", {"x.L", {block}}, {.limit = limit}));
  ASSERT_TRUE(conn->exportInterface("/l2", {"x.L", {block}}, {.limit = limit}));
  auto other = client();
  std::promise<base::Result<Reply>> blocked;
  ASSERT_TRUE(other->callAsync({me, "/l1", "x.L", "Block"}, {},
                               [&](base::Result<Reply> r) { blocked.set_value(std::move(r)); }));
  // Waits, for up to 200 sleeps of 50 ms, until the first call holds the place. Without this the
  // second call could arrive first, take the place itself and block instead of being refused.
  for (int i = 0; i < 200 && limit->inFlight.load() == 0; ++i) std::this_thread::sleep_for(50ms);
  auto refused = other->call({me, "/l2", "x.L", "Block"}, 5s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(errorName(refused.error()), "x.Error.Busy");
  EXPECT_EQ(refused.error().text(), "busy, try again");
  release.set_value();
  auto late = blocked.get_future();
  ASSERT_EQ(late.wait_for(5s), std::future_status::ready);
  ASSERT_TRUE(late.get());
  // The reply goes out from inside the handler, before the place is given back, so the client can
  // have its answer while inFlight is still 1. Calling again without this wait could be refused.
  for (int i = 0; i < 200 && limit->inFlight.load() != 0; ++i) std::this_thread::sleep_for(50ms);
  // The gate stays open once set, so this handler does not block and the answer comes at once.
  auto again = other->call({me, "/l2", "x.L", "Block"}, 5s);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->value<std::string>().value(), "late");
}

// Handlers sleep for different times, so replies leave in another order than the calls came in.
// Each result must still belong to its own call, which fails if replies are matched by order
// rather than by call.
TEST_F(DbusTest, ManyConcurrentCallsEachGetTheirOwnReply) {
  ASSERT_TRUE(conn->exportInterface(
      "/echo", {"x.Echo", {{.name = "Echo", .in = "iu", .out = "s", .handler = [](Call c) {
                              auto [i, delayMs] = c.args<std::int32_t, std::uint32_t>().value();
                              std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
                              (void)c.reply(fmt::format("echo {}", i));
                            }}}}));
  // A fixed seed gives the same sequence of random numbers in each run. The delays lie between 0
  // and 50 ms.
  std::mt19937 rng(42);
  std::uniform_int_distribution<int> delay(0, 50);
  constexpr int kCalls = 500;
  std::vector<json> calls;
  for (int i = 0; i < kCalls; ++i)
    calls.push_back(to("/echo", "x.Echo", "Echo", "iu", {i, delay(rng)}));
  json out = python(calls, true);
  ASSERT_EQ(out["results"].size(), std::size_t(kCalls));
  for (int i = 0; i < kCalls; ++i) {
    // The number comes back in the text: the result at index 7 has to read "echo 7".
    EXPECT_EQ(out["results"][i], reply({fmt::format("echo {}", i)})) << i;
  }
}

// Twenty calls are made together on a OneAtATime export. Each stays inside for 5 ms, long enough
// for an overlapping call to push `most` to 2.
TEST_F(DbusTest, OneAtATimeNeverOverlapsCalls) {
  Overlap overlap;
  std::atomic<int> done{0};
  ASSERT_TRUE(conn->exportInterface("/one",
                                    {"x.One",
                                     {{.name = "Step",
                                       .in = "",
                                       .out = "",
                                       .handler =
                                           [&](Call c) {
                                             overlap.enter();
                                             std::this_thread::sleep_for(5ms);
                                             // Leaving and counting come before the reply, so once
                                             // the client has all its answers `done` is final and
                                             // no handler is still counted as inside.
                                             overlap.leave();
                                             ++done;
                                             (void)c.reply();
                                           }}}},
                                    {.dispatch = Dispatch::OneAtATime}));
  std::vector<json> calls;
  for (int i = 0; i < 20; ++i) calls.push_back(to("/one", "x.One", "Step"));
  json out = python(calls, true);
  for (const auto& r : out["results"]) EXPECT_EQ(r, reply(json::array()));
  EXPECT_EQ(done.load(), 20);
  EXPECT_EQ(overlap.most.load(), 1);
}

// Checks two things in turn: calls spaced apart reuse pool threads, and calls sent in a rush to a
// OneAtATime export run in the order they were sent.
TEST_F(DbusTest, HandlerThreadsAreReusedAndOneAtATimeKeepsTheOrderOfArrival) {
  std::mutex mu;
  std::set<pid_t> threads;  // kernel thread ids: unlike pthread ids, they are not reused soon
  std::vector<std::int32_t> order;
  ASSERT_TRUE(conn->exportInterface(
      "/reuse", {"x.Reuse", {{.name = "Who", .in = "", .out = "", .handler = [&](Call c) {
                                {
                                  std::lock_guard lk(mu);
                                  threads.insert(::gettid());
                                }
                                (void)c.reply();
                              }}}}));
  ASSERT_TRUE(conn->exportInterface("/order",
                                    {"x.Order",
                                     {{.name = "Step",
                                       .in = "i",
                                       .out = "",
                                       .handler =
                                           [&](Call c) {
                                             auto [i] = c.args<std::int32_t>().value();
                                             {
                                               std::lock_guard lk(mu);
                                               order.push_back(i);
                                             }
                                             (void)c.reply();
                                           }}}},
                                    {.dispatch = Dispatch::OneAtATime}));
  auto other = client();
  // One call at a time, with a pause for the handler's thread to park again: the calls share it
  // instead of each starting a thread.
  for (int i = 0; i < 10; ++i) {
    auto r = other->call({me, "/reuse", "x.Reuse", "Who"}, 5s);
    ASSERT_TRUE(r) << r.error().text();
    std::this_thread::sleep_for(50ms);
  }
  {
    std::lock_guard lk(mu);
    // Ten calls on at most three threads shows reuse. The bound is not 1, because a thread may
    // still be on its way back to the pool when the next call arrives.
    EXPECT_LE(threads.size(), 3u);
    EXPECT_EQ(threads.count(::gettid()), 0u);
  }
  // Sent one after the other without waiting: the queue runs them as they arrived.
  constexpr int kCalls = 50;
  // Counted by the reply callbacks and polled by the test thread, hence atomic.
  std::atomic<int> answered{0};
  // Sends the index as the argument without waiting for replies, so calls pile up in the export's
  // queue while earlier ones run.
  for (std::int32_t i = 0; i < kCalls; ++i) {
    ASSERT_TRUE(other->callAsync(
        {me, "/order", "x.Order", "Step"}, 10s,
        [&](base::Result<Reply> r) {
          EXPECT_TRUE(r) << r.error().text();
          ++answered;
        },
        i));
  }
  // Allows about 10 seconds. The callbacks write to locals of this test, so they should have
  // finished before it ends.
  for (int i = 0; i < 10000 && answered.load() < kCalls; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(answered.load(), kCalls);
  std::lock_guard lk(mu);
  ASSERT_EQ(order.size(), std::size_t(kCalls));
  // The calls come from one connection, so they arrive in the order sent, and the queue is first
  // in, first out: index 3 must hold 3.
  for (int i = 0; i < kCalls; ++i) EXPECT_EQ(order[std::size_t(i)], i);
}

// The export runs its handlers through a function supplied by the test. That function only queues
// the task for one worker thread, so the handlers must be seen running on that thread.
TEST_F(DbusTest, ExecutorPolicyHandsCallsToTheCallersExecutor) {
  // A one-thread executor of the test's own.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> tasks;
  bool quit = false;
  std::thread worker([&] {
    std::unique_lock lk(mu);
    for (;;) {
      // The predicate covers both spurious wakeups and a task or quit request that came before the
      // wait began.
      cv.wait(lk, [&] { return quit || !tasks.empty(); });
      // Quitting counts only when the queue is empty, so tasks queued before the request still
      // run.
      if (tasks.empty()) return;
      auto t = std::move(tasks.front());
      tasks.pop_front();
      // The task runs unlocked; otherwise the executor could not queue the next call until this
      // handler had returned.
      lk.unlock();
      t();
      lk.lock();
    }
  });
  // Called by the dispatching code for each call. It returns right after queueing, so it does not
  // hold up the connection while a handler runs.
  Executor exec = [&](std::function<void()> t) {
    std::lock_guard lk(mu);
    tasks.push_back(std::move(t));
    cv.notify_one();
  };
  std::atomic<int> onWorker{0};
  ASSERT_TRUE(conn->exportInterface("/exec",
                                    {"x.Exec",
                                     {{.name = "Where",
                                       .in = "",
                                       .out = "s",
                                       .handler =
                                           [&](Call c) {
                                             if (std::this_thread::get_id() == worker.get_id())
                                               ++onWorker;
                                             (void)c.reply(std::string("here"));
                                           }}}},
                                    {.dispatch = Dispatch::Executor, .executor = exec}));
  json out = python({to("/exec", "x.Exec", "Where"), to("/exec", "x.Exec", "Where")}, true);
  EXPECT_EQ(out["results"], json({reply({"here"}), reply({"here"})}));
  // The counter is raised before the reply is sent, so after both replies it must already be 2.
  EXPECT_EQ(onWorker.load(), 2);
  {
    // The worker uses locals of this test by reference, and destroying a thread that is still
    // joinable ends the process, so it is told to quit and joined here.
    std::lock_guard lk(mu);
    quit = true;
    cv.notify_one();
  }
  worker.join();
  // The Executor policy without an executor has nothing to run calls on, so the export itself is
  // refused instead of the calls failing later.
  EXPECT_FALSE(conn->exportInterface("/exec2", {"x.Exec", {answering("M", "m")}},
                                     {.dispatch = Dispatch::Executor}));
}

// An InPlace handler runs on the one thread that reads the connection, and what it hands on runs
// on a handler thread: a handed-on call that blocks holds up no other call, and it keeps its
// place under the export's limit until it returns.
TEST_F(DbusTest, InPlaceHandlersRunOnTheLoopThreadAndHandOnWhatMayWait) {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::mutex mu;
  // The threads seen by the in-place part and by the handed-on part. Handlers fill them on
  // different threads, so access goes through `mu`.
  std::set<std::thread::id> inPlace, handedOn;
  auto note = [&](std::set<std::thread::id>& where) {
    std::lock_guard lk(mu);
    where.insert(std::this_thread::get_id());
  };
  // With one place only, a second call shows whether the first still holds it.
  auto limit = std::make_shared<CallLimit>(1, "x.Error.Busy", "busy");
  Method now{.name = "Now", .in = "", .out = "s", .handler = [&](Call c) {
               note(inPlace);
               (void)c.reply(std::string("now"));
             }};
  Method later{.name = "Later", .in = "", .out = "s", .handler = [&, gate](Call c) {
                 note(inPlace);
                 // The in-place part returns right after this, so from then on only the handed-on
                 // task keeps the place taken.
                 EXPECT_TRUE(c.handOn([&, gate](Call rest) {
                   note(handedOn);
                   gate.wait();
                   (void)rest.reply(std::string("later"));
                 }));
               }};
  ASSERT_TRUE(conn->exportInterface("/ip", {"x.IP", {now, later}},
                                    {.dispatch = Dispatch::InPlace, .limit = limit}));
  auto other = client();
  std::promise<base::Result<Reply>> blocked;
  ASSERT_TRUE(other->callAsync({me, "/ip", "x.IP", "Later"}, {},
                               [&](base::Result<Reply> r) { blocked.set_value(std::move(r)); }));
  // Seeing the count at 1 is enough, even if Later has not handed on yet: the next call is
  // dispatched by the same thread, and so only after the in-place part has returned.
  for (int i = 0; i < 200 && limit->inFlight.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  auto busy = other->call({me, "/ip", "x.IP", "Later"}, 5s);
  ASSERT_FALSE(busy) << "the handed-on call gave its place back before it returned";
  EXPECT_EQ(errorName(busy.error()), "x.Error.Busy");

  // The limit is the export's, so Now is refused too while Later holds the one place.
  EXPECT_FALSE(other->call({me, "/ip", "x.IP", "Now"}, 5s));
  release.set_value();
  auto late = blocked.get_future();
  ASSERT_EQ(late.wait_for(5s), std::future_status::ready);
  auto r = late.get();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->value<std::string>().value(), "later");
  // The late answer is sent before the handed-on task ends, so the place may still be taken for a
  // moment after the client has its reply.
  for (int i = 0; i < 200 && limit->inFlight.load() != 0; ++i) std::this_thread::sleep_for(10ms);
  // No wait is needed between these calls. The loop thread gives the place back when the handler
  // returns and only then dispatches the next call, so a limit of 1 does not refuse it.
  for (int i = 0; i < 3; ++i) {
    auto n = other->call({me, "/ip", "x.IP", "Now"}, 5s);
    ASSERT_TRUE(n) << n.error().text();
    EXPECT_EQ(n->value<std::string>().value(), "now");
  }
  std::lock_guard lk(mu);
  // Later ran in place once and Now three times, all on one thread that is not the test's. The
  // refused calls never reached their handlers and left no trace in either set.
  EXPECT_EQ(inPlace.size(), 1u) << "in-place handlers ran on more than the loop thread";
  EXPECT_EQ(inPlace.count(std::this_thread::get_id()), 0u);
  // One entry only, since the second Later was refused before it could hand anything on.
  ASSERT_EQ(handedOn.size(), 1u);
  EXPECT_EQ(inPlace.count(*handedOn.begin()), 0u) << "the rest ran on the loop thread";
}

// In-place and handed-on handlers whose blocking rest is answered later still answer every call:
// a burst of both kinds, the handed-on ones released together.
TEST_F(DbusTest, InPlaceBurstAnswersEveryCallOnce) {
  // Counts the handed-on parts that have started, so that the gate opens only when they are all
  // waiting together.
  std::atomic<int> onHold{0};
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  ASSERT_TRUE(conn->exportInterface("/burst",
                                    {"x.Burst",
                                     {{.name = "Echo",
                                       .in = "i",
                                       .out = "s",
                                       .handler =
                                           [gate, &onHold](Call c) {
                                             auto [i] = c.args<std::int32_t>().value();
                                             // Even numbers are answered on the loop thread, odd
                                             // ones are handed on. The loop thread must keep
                                             // answering the even ones while the odd ones sit on
                                             // their gates.
                                             if (i % 2 == 0) {
                                               (void)c.reply(fmt::format("now {}", i));
                                               return;
                                             }
                                             // Each of these tasks blocks a handler thread until
                                             // the release, so the pool has to run 30 at once for
                                             // all of them to be on hold.
                                             c.handOn([gate, &onHold, i](Call rest) {
                                               ++onHold;
                                               gate.wait();
                                               (void)rest.reply(fmt::format("later {}", i));
                                             });
                                           }}}},
                                    {.dispatch = Dispatch::InPlace}));
  constexpr int kCalls = 60;
  // A separate thread opens the gate because the test thread is busy in python() until every call
  // is answered. It waits for the 30 odd calls out of 60, but no longer than about 5 seconds, so a
  // missing task shows up as a failed check and not as a hang.
  std::thread releaser([&] {
    for (int i = 0; i < 500 && onHold.load() < kCalls / 2; ++i) std::this_thread::sleep_for(10ms);
    release.set_value();
  });
  std::vector<json> calls;
  for (int i = 0; i < kCalls; ++i) calls.push_back(to("/burst", "x.Burst", "Echo", "i", {i}));
  json out = python(calls, true);
  // Joined before the results are checked, since the assertion below can leave the test while the
  // thread still refers to its locals.
  releaser.join();
  ASSERT_EQ(out["results"].size(), std::size_t(kCalls));
  for (int i = 0; i < kCalls; ++i) {
    // Call 4 must bring "now 4" and call 5 "later 5": each reply belongs to its own call,
    // whichever thread sent it.
    EXPECT_EQ(out["results"][i], reply({fmt::format("{} {}", i % 2 == 0 ? "now" : "later", i)}))
        << i;
  }
}

}  // namespace
}  // namespace dbus
