// The bus mutex and its hand-over, through the connection: asynchronous calls left to the thread
// that holds the bus, each thread's calls in its order, a holder that sends only a share of
// others' calls, and messages let go on other threads while the loop thread holds the bus; and
// the mutex alone: what a job leaves for after the unlock.
#include "libs/dbus/bus_mutex.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "libs/dbus/dbus.hpp"
#include "libs/dbus/dbus_testing.hpp"

namespace dbus {
namespace {

// An argument whose writing waits for `gate`: the thread that writes it holds the bus meanwhile.
struct HeldArgument {
  std::shared_future<void> gate;
  std::promise<void>* writing = nullptr;
};

// A caller thread's number and the sequence number of its call. The thread that writes it
// counts the calls of other threads it writes while `writer` names the thread it runs on (a
// thread that holds the bus writes the calls handed over to it).
struct Stamp {
  std::int32_t thread = 0;
  std::int32_t seq = 0;
  static inline thread_local std::int32_t writer = -1;
  static inline thread_local int othersWritten = 0;
};

}  // namespace

template <>
struct Marshal<Stamp> {
  static std::string signature() { return "ii"; }
  static int put(sd_bus_message* m, const Stamp& v) {
    if (Stamp::writer >= 0 && v.thread != Stamp::writer) ++Stamp::othersWritten;
    int r = detail::appendBasic(m, 'i', &v.thread);
    return r < 0 ? r : detail::appendBasic(m, 'i', &v.seq);
  }
};

template <>
struct Marshal<HeldArgument> {
  static std::string signature() { return "s"; }
  static int put(sd_bus_message* m, const HeldArgument& v) {
    if (v.writing != nullptr) v.writing->set_value();
    v.gate.wait();
    return detail::appendText(m, 's', "held");
  }
};

namespace {

using namespace std::chrono_literals;

// How many calls each thread of a stress test makes (KV_DBUS_STRESS_CALLS, for a longer run).
int stressCalls(int otherwise) {
  const char* v = std::getenv("KV_DBUS_STRESS_CALLS");
  const int n = v != nullptr ? std::atoi(v) : 0;
  return n > 0 ? n : otherwise;
}

// An in-place export at /order that counts, per caller thread, the calls that arrive out of the
// order that thread made them (Note with a Stamp, NoteFd with a descriptor as well).
struct OrderRecorder {
  explicit OrderRecorder(int threads) : last(std::size_t(threads), -1) {}
  std::vector<std::int32_t> last;  // only the loop thread touches it
  std::atomic<int> outOfOrder{0};
  std::atomic<int> arrived{0};
  void note(const Call& c, std::int32_t t, std::int32_t i) {
    if (t < 0 || std::size_t(t) >= last.size() || i != last[std::size_t(t)] + 1) ++outOfOrder;
    if (t >= 0 && std::size_t(t) < last.size()) last[std::size_t(t)] = i;
    ++arrived;
    (void)c.reply();
  }
  Interface iface() {
    return {"x.Order",
            {{.name = "Note",
              .in = "ii",
              .out = "",
              .handler =
                  [this](Call c) {
                    auto [t, i] = c.args<std::int32_t, std::int32_t>().value();
                    note(c, t, i);
                  }},
             {.name = "NoteFd", .in = "iih", .out = "", .handler = [this](Call c) {
                auto [t, i, fd] = c.args<std::int32_t, std::int32_t, MessageFd>().value();
                note(c, t, i);
              }}}};
  }
};

// Calls in flight of one thread, at most `most` at once.
struct InFlight {
  explicit InFlight(int most) : most(most) {}
  const int most;
  std::mutex mu;
  std::condition_variable cv;
  int now = 0;
  std::atomic<int> failed{0};
  void enter() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return now < most; });
    ++now;
  }
  void leave(bool ok) {
    if (!ok) ++failed;
    std::lock_guard lk(mu);
    --now;
    cv.notify_all();
  }
  ReplyCallback done() {
    return [this](base::Result<Reply> r) { leave(bool(r)); };
  }
  void drain() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return now == 0; });
  }
};

// While one thread holds the bus (here: it is writing a call), another thread's asynchronous
// calls do not wait for it: they are handed to the holder, which sends them before it lets go,
// in the order they were made. One that cannot be sent tells its callback so, exactly once.
TEST_F(DbusTest, AsyncCallsAreHandedToTheThreadThatHoldsTheBus) {
  std::mutex mu;
  std::vector<std::string> arrived;
  ASSERT_TRUE(conn->exportInterface("/say",
                                    {"x.Say",
                                     {{.name = "Say",
                                       .in = "s",
                                       .out = "s",
                                       .handler =
                                           [&](Call c) {
                                             auto [text] = c.args<std::string>().value();
                                             {
                                               std::lock_guard lk(mu);
                                               arrived.push_back(text);
                                             }
                                             (void)c.reply(text);
                                           }}}},
                                    {.dispatch = Dispatch::OneAtATime}));
  auto other = client();
  const Callee say{me, "/say", "x.Say", "Say"};
  // The callbacks in the order their answers came, with what they got.
  std::vector<std::string> answers;
  std::condition_variable cv;
  auto answer = [&](const std::string& who) {
    return [&, who](base::Result<Reply> r) {
      std::lock_guard lk(mu);
      answers.push_back(who + ": " + (r ? r->value<std::string>().value() : r.error().text()));
      cv.notify_all();
    };
  };

  std::promise<void> release, writing;
  HeldArgument held{release.get_future().share(), &writing};
  // The holder is let go whatever the outcome (before the threads are waited for), so that a
  // failure does not hang the test.
  std::future<base::Result<>> holder, handed;
  std::shared_ptr<void> letGo(nullptr, [&](void*) {
    try {
      release.set_value();
    } catch (const std::future_error&) {
    }
  });
  holder = std::async(std::launch::async,
                      [&] { return other->callAsync(say, 5s, answer("holder"), held); });
  ASSERT_EQ(writing.get_future().wait_for(5s), std::future_status::ready);
  // Each of these returns at once although the bus is held.
  handed = std::async(std::launch::async, [&] {
    for (const char* text : {"one", "two"}) {
      if (auto r = other->callAsync(say, 5s, answer(text), std::string(text)); !r) return r;
    }
    return other->callAsync(say, 5s, answer("bad"), std::string("\xff"));
  });
  ASSERT_EQ(handed.wait_for(2s), std::future_status::ready);
  ASSERT_TRUE(handed.get());
  {
    std::lock_guard lk(mu);
    EXPECT_TRUE(answers.empty());
  }
  letGo.reset();
  ASSERT_TRUE(holder.get());
  std::unique_lock lk(mu);
  ASSERT_TRUE(cv.wait_for(lk, 5s, [&] { return answers.size() == 4; }));
  EXPECT_EQ(arrived, (std::vector<std::string>{"held", "one", "two"}));
  std::sort(answers.begin(), answers.end());
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_EQ(answers[0], "bad: dbus: cannot write the call: Invalid argument");
  EXPECT_EQ(answers[1], "holder: held");
  EXPECT_EQ(answers[2], "one: one");
  EXPECT_EQ(answers[3], "two: two");
  lk.unlock();
  std::this_thread::sleep_for(100ms);
  lk.lock();
  EXPECT_EQ(answers.size(), 4u);  // none told twice
}

// Many threads calling at once, each with several calls in flight: every call is answered once,
// and each thread's calls arrive in the order it made them.
TEST_F(DbusTest, CallsFromManyThreadsAtOnceAreAnsweredOnceAndArriveInTheirOrder) {
  constexpr int kThreads = 8, kCalls = 200, kInFlight = 8;
  std::vector<std::int32_t> last(kThreads, -1);
  std::atomic<int> outOfOrder{0};
  ASSERT_TRUE(conn->exportInterface("/seq",
                                    {"x.Seq",
                                     {{.name = "Next",
                                       .in = "ii",
                                       .out = "i",
                                       .handler =
                                           [&](Call c) {
                                             auto [t, i] =
                                                 c.args<std::int32_t, std::int32_t>().value();
                                             if (i != last[t] + 1) ++outOfOrder;
                                             last[t] = i;
                                             (void)c.reply(i);
                                           }}}},
                                    {.dispatch = Dispatch::InPlace}));
  auto other = client();
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  std::vector<std::vector<int>> got(kThreads, std::vector<int>(kCalls, 0));
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mutex mu;
      std::condition_variable cv;
      int inFlight = 0;
      for (int i = 0; i < kCalls; ++i) {
        {
          std::unique_lock lk(mu);
          cv.wait(lk, [&] { return inFlight < kInFlight; });
          ++inFlight;
        }
        auto sent = other->callAsync(
            {me, "/seq", "x.Seq", "Next"}, 10s,
            [&, t](base::Result<Reply> r) {
              if (r) {
                ++got[t][r->value<std::int32_t>().value()];
              } else {
                ++failed;
              }
              std::lock_guard lk(mu);
              --inFlight;
              cv.notify_all();
            },
            std::int32_t(t), std::int32_t(i));
        if (!sent) {
          ++failed;
          std::lock_guard lk(mu);
          --inFlight;
        }
      }
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return inFlight == 0; });
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(outOfOrder.load(), 0);
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kCalls; ++i) ASSERT_EQ(got[t][i], 1) << t << " " << i;
  }
}

// Blocking calls, asynchronous calls and asynchronous calls with a descriptor, mixed, from
// several threads at once: each thread's calls reach the handler in the order it made them,
// whether a call went out on its own thread or was handed to the thread that held the bus.
TEST_F(DbusTest, MixedCallsFromManyThreadsArriveInTheOrderEachThreadMadeThem) {
  constexpr int kThreads = 6, kInFlight = 16;
  const int calls = stressCalls(3000);
  OrderRecorder recorder(kThreads);
  ASSERT_TRUE(conn->exportInterface("/order", recorder.iface(), {.dispatch = Dispatch::InPlace}));
  auto other = client();
  const Callee note{me, "/order", "x.Order", "Note"};
  const Callee noteFd{me, "/order", "x.Order", "NoteFd"};
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      InFlight flight(kInFlight);
      Fd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
      std::mt19937 rng{std::uint32_t(t)};
      for (std::int32_t i = 0; i < calls; ++i) {
        // Mostly asynchronous calls, each kind right after the others.
        const auto kind = rng() % 32;
        if (kind == 0) {
          if (!other->call(note, 10s, std::int32_t(t), i)) ++failed;
          continue;
        }
        flight.enter();
        auto sent = kind < 8 ? other->callAsync(noteFd, 10s, flight.done(), std::int32_t(t), i, fd)
                             : other->callAsync(note, 10s, flight.done(), std::int32_t(t), i);
        if (!sent) flight.leave(false);
      }
      flight.drain();
      failed += flight.failed.load();
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(recorder.arrived.load(), kThreads * calls);
  EXPECT_EQ(recorder.outOfOrder.load(), 0);
}

// A burst of asynchronous calls from many threads: the thread that holds the bus writes only a
// few of the calls other threads handed over (the bus's loop thread sends the rest), so no call
// waits behind a stream of other threads' calls; each thread's calls still arrive in order.
TEST_F(DbusTest, AHolderSendsOnlyAFewOfTheCallsOthersHandedOver) {
  constexpr int kThreads = 16, kInFlight = 256;
  // What a holder may write for others in one call, with a margin over the layer's share.
  constexpr int kMostForOthers = 32;
  const int calls = stressCalls(600);
  OrderRecorder recorder(kThreads);
  ASSERT_TRUE(conn->exportInterface("/order", recorder.iface(), {.dispatch = Dispatch::InPlace}));
  auto other = client();
  const Callee note{me, "/order", "x.Order", "Note"};
  std::vector<int> mostForOthers(kThreads, 0);
  std::vector<std::chrono::nanoseconds> longest(kThreads);
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  std::vector<Clock::time_point> end(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      InFlight flight(kInFlight);
      Stamp::writer = t;
      for (std::int32_t i = 0; i < calls; ++i) {
        flight.enter();
        Stamp::othersWritten = 0;
        const auto t0 = Clock::now();
        auto sent = other->callAsync(note, 30s, flight.done(), Stamp{t, i});
        longest[t] = std::max(longest[t], Clock::now() - t0);
        mostForOthers[t] = std::max(mostForOthers[t], Stamp::othersWritten);
        if (!sent) flight.leave(false);
      }
      end[t] = Clock::now();
      Stamp::writer = -1;
      flight.drain();
      failed += flight.failed.load();
    });
  }
  for (auto& th : threads) th.join();
  const auto sendPhase = *std::max_element(end.begin(), end.end()) - start;
  const auto most = *std::max_element(longest.begin(), longest.end());
  std::printf("%d x %d calls: send phase %.1f ms, longest callAsync %.2f ms (%.3f of it)\n",
              kThreads, calls, std::chrono::duration<double, std::milli>(sendPhase).count(),
              std::chrono::duration<double, std::milli>(most).count(),
              std::chrono::duration<double>(most) / std::chrono::duration<double>(sendPhase));
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(recorder.arrived.load(), kThreads * calls);
  EXPECT_EQ(recorder.outOfOrder.load(), 0);
  EXPECT_LE(*std::max_element(mostForOthers.begin(), mostForOthers.end()), kMostForOthers);
}

// Messages that other threads let go of while the loop thread holds the bus (reading and
// answering in-place calls) are dropped all the same: every descriptor they carried is closed,
// with the bus idle afterwards.
TEST_F(DbusTest, MessagesLetGoOnOtherThreadsAreAllDropped) {
  char path[] = "/tmp/kv-fd-XXXXXX";
  int tmp = mkstemp(path);
  ASSERT_GE(tmp, 0);
  ::close(tmp);
  std::mutex mu;
  std::vector<int> fds;
  std::vector<std::shared_ptr<const void>> kept;
  std::atomic<int> pinged{0};
  ASSERT_TRUE(conn->exportInterface("/keep",
                                    {"x.Keep",
                                     {{.name = "Take",
                                       .in = "h",
                                       .out = "b",
                                       .handler =
                                           [&](Call c) {
                                             auto [fd] = c.args<MessageFd>().value();
                                             std::lock_guard lk(mu);
                                             fds.push_back(fd.fd);
                                             kept.push_back(c.keep());
                                             (void)c.reply(true);
                                           }},
                                      {.name = "Ping",
                                       .in = "",
                                       .out = "s",
                                       .handler =
                                           [&pinged](Call c) {
                                             ++pinged;
                                             (void)c.reply(std::string("pong"));
                                           }}}},
                                    {.dispatch = Dispatch::InPlace}));
  constexpr int kTakes = 200;
  std::vector<json> calls;
  for (int i = 0; i < kTakes; ++i)
    calls.push_back(to("/keep", "x.Keep", "Take", "h", {{{"fd", path}}}));
  json out = python(calls, true);
  unlink(path);
  ASSERT_EQ(out["results"].size(), std::size_t(kTakes));

  // Let go from several threads while a flood of in-place calls keeps the loop thread busy.
  std::vector<std::shared_ptr<const void>> toDrop;
  {
    std::lock_guard lk(mu);
    toDrop.swap(kept);
  }
  std::vector<json> pings(3000, to("/keep", "x.Keep", "Ping"));
  std::thread flood([&] { (void)python(pings, true); });
  for (int i = 0; i < 1000 && pinged.load() < 100; ++i) std::this_thread::sleep_for(5ms);
  std::vector<std::thread> droppers;
  for (int t = 0; t < 8; ++t) {
    droppers.emplace_back([&, t] {
      for (std::size_t i = std::size_t(t); i < toDrop.size(); i += 8) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        std::shared_ptr<const void>(std::move(toDrop[i])).reset();
      }
    });
  }
  for (auto& d : droppers) d.join();
  const int pingedWhileDropping = pinged.load();
  flood.join();
  EXPECT_LT(pingedWhileDropping, 3000) << "the flood ended before the messages were let go";

  // Descriptor numbers are reused, so the test looks for the file itself among what is open.
  auto stillOpen = [&] {
    int n = 0;
    for (int fd : fds) {
      char link[128];
      const std::string proc = fmt::format("/proc/self/fd/{}", fd);
      const ssize_t len = readlink(proc.c_str(), link, sizeof link - 1);
      if (len > 0 &&
          std::string_view(link, std::size_t(len)).find("kv-fd-") != std::string_view::npos)
        ++n;
    }
    return n;
  };
  int open = stillOpen();
  for (int i = 0; i < 100 && open > 0; ++i) {
    std::this_thread::sleep_for(10ms);
    open = stillOpen();
  }
  EXPECT_EQ(open, 0) << "descriptors of dropped messages stayed open";
}

// A job left to the holder runs on the holder's thread before its unlock returns, and what the
// job puts in `after` runs there too, once the mutex is free: another thread can take it then.
TEST(DbusBusMutex, WhatAJobLeavesForAfterRunsOnceTheMutexIsFree) {
  detail::BusMutex mu;
  std::thread::id ranOn, afterOn;
  bool freeAfter = false;
  mu.lock();
  std::thread leaver([&] {
    EXPECT_FALSE(mu.tryLockFirst());
    EXPECT_TRUE(mu.handOver([&](detail::BusMutex::After& after) {
      ranOn = std::this_thread::get_id();
      after.push_back([&] {
        afterOn = std::this_thread::get_id();
        freeAfter = std::async(std::launch::async, [&] {
                      if (!mu.try_lock()) return false;
                      mu.unlock();
                      return true;
                    }).get();
      });
    }));
  });
  leaver.join();
  EXPECT_EQ(ranOn, std::thread::id()) << "the job did not wait for the holder";
  mu.unlock();
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  EXPECT_EQ(afterOn, std::this_thread::get_id());
  EXPECT_TRUE(freeAfter) << "what the job left for after ran under the mutex";
}

}  // namespace
}  // namespace dbus
