#include "libs/kelv/client/channel.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <numeric>
#include <optional>
#include <thread>
#include <vector>

namespace kelv::client {
namespace {

using namespace std::chrono_literals;

// Spins until `pred` holds; the handoff tests use it to wait for a state the other thread reaches.
template <class Pred>
void eventually(Pred pred) {
  while (!pred()) std::this_thread::yield();
}

TEST(Channel, RendezvousSendReturnsOnlyOnceTaken) {
  Channel<int> ch(0);
  std::atomic<bool> sent{false};
  std::thread t([&] {
    ASSERT_TRUE(ch.send(7));
    sent = true;
  });
  eventually([&] { return ch.size() == 1; });  // offered, not taken
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(ch.recv(), 7);
  t.join();
  EXPECT_TRUE(sent.load());
}

TEST(Channel, RendezvousWithoutReceiverBuffersNothing) {
  Channel<int> ch(0);
  auto r = ch.send(1, Context().WithTimeout(20ms));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ETIMEDOUT));
  EXPECT_EQ(ch.size(), 0u);  // the offer was withdrawn
  ch.close();
  EXPECT_EQ(ch.recv(), std::nullopt);
}

TEST(Channel, RendezvousHandsToAWaitingReceiverAndNeverToOneThatLeft) {
  Channel<int> ch(0);
  auto gone = ch.recv(Context().WithTimeout(20ms));
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is(ETIMEDOUT));
  EXPECT_EQ(ch.waitingReceivers(), 0u);
  auto unsent = ch.send(1, Context().WithTimeout(20ms));  // nobody to take it now
  ASSERT_FALSE(unsent);
  EXPECT_TRUE(unsent.error().is(ETIMEDOUT));
  EXPECT_EQ(ch.size(), 0u);

  std::vector<int> got(2, -1);
  std::vector<std::thread> receivers;
  for (std::size_t i = 0; i < 2; ++i) {
    receivers.emplace_back([&, i] {
      auto v = ch.recv();
      ASSERT_TRUE(v);
      got[i] = *v;
    });
    eventually([&] { return ch.waitingReceivers() == i + 1; });
  }
  // Each send is complete once it returns: the longest waiting receiver holds the element.
  ASSERT_TRUE(ch.send(7));
  EXPECT_EQ(ch.waitingReceivers(), 1u);
  ASSERT_TRUE(ch.send(8));
  EXPECT_EQ(ch.waitingReceivers(), 0u);
  EXPECT_EQ(ch.size(), 0u);
  for (auto& t : receivers) t.join();
  EXPECT_EQ(got, (std::vector<int>{7, 8}));
}

// Under a WakeLater the hand-over is complete when send returns, as without one; the receivers
// run once it ends.
TEST(Channel, WakeLaterHandsOverAtOnceAndWakesAtItsEnd) {
  Channel<int> ch(0);
  std::vector<int> got(2, -1);
  std::vector<std::thread> receivers;
  for (std::size_t i = 0; i < 2; ++i) {
    receivers.emplace_back([&, i] {
      auto v = i == 0 ? ch.recv() : ch.recv(Context()).value();
      ASSERT_TRUE(v);
      got[i] = *v;
    });
    eventually([&] { return ch.waitingReceivers() == i + 1; });
  }
  {
    WakeLater later;
    ASSERT_TRUE(ch.send(7, Context()));
    EXPECT_EQ(ch.waitingReceivers(), 1u);
    ASSERT_TRUE(ch.send(8));
    EXPECT_EQ(ch.waitingReceivers(), 0u);
    EXPECT_EQ(ch.size(), 0u);  // both taken, none offered
  }
  for (auto& t : receivers) t.join();
  EXPECT_EQ(got, (std::vector<int>{7, 8}));
}

// trySend never waits: it hands over to a receiver that waits now, or fills a free slot, and
// otherwise (nobody waiting, no slot, a cancelled channel, a done context) gives the element back.
TEST(Channel, TrySendHandsOverOnlyWhatCanGoAtOnce) {
  Channel<int> rendezvous(0);
  EXPECT_EQ(rendezvous.trySend(1), 1);
  EXPECT_EQ(rendezvous.size(), 0u);
  int got = -1;
  std::thread receiver([&] { got = rendezvous.recv().value(); });
  eventually([&] { return rendezvous.waitingReceivers() == 1; });
  {
    WakeLater later;
    EXPECT_EQ(rendezvous.trySend(2), std::nullopt);
    EXPECT_EQ(rendezvous.waitingReceivers(), 0u);  // taken at once, woken at the scope's end
  }
  receiver.join();
  EXPECT_EQ(got, 2);

  Channel<int> buffered(2);
  EXPECT_EQ(buffered.trySend(1), std::nullopt);
  EXPECT_EQ(buffered.trySend(2), std::nullopt);
  EXPECT_EQ(buffered.trySend(3), 3);
  EXPECT_EQ(buffered.recv(), 1);
  EXPECT_EQ(buffered.trySend(4, nullptr), std::nullopt);

  Context done;
  done.Cancel();
  EXPECT_EQ(buffered.trySend(5, &done), 5);
  buffered.cancel();
  EXPECT_EQ(buffered.trySend(6), 6);
}

// A thread that holds a receiver asleep and then has to wait on a channel (a send nobody takes
// yet, a receive of what that receiver answers) wakes it first, inside nested WakeLaters too.
TEST(Channel, WakeLaterNeverWaitsForAReceiverItHoldsAsleep) {
  for (bool nested : {false, true}) {
    for (bool answer : {false, true}) {
      SCOPED_TRACE(fmt::format("nested {} answer {}", nested, answer));
      Channel<int> ch(0), answers(0);
      std::thread worker([&] {
        for (int i = 0; i < 2; ++i) {
          auto v = ch.recv();
          ASSERT_TRUE(v);
          if (answer) {
            ASSERT_TRUE(answers.send(*v * 10));
          }
        }
      });
      eventually([&] { return ch.waitingReceivers() == 1; });
      {
        WakeLater outer;
        EXPECT_TRUE(ch.send(1));  // taken, its receiver held asleep
        std::optional<WakeLater> inner;
        if (nested) inner.emplace();
        if (answer) {
          EXPECT_EQ(answers.recv(), 10);
          EXPECT_TRUE(ch.send(2));
          EXPECT_EQ(answers.recv(), 20);
        } else {
          EXPECT_TRUE(ch.send(2));  // no receiver waits: this send waits for the held one
        }
      }
      worker.join();
    }
  }
}

TEST(Channel, RendezvousCloseAndCancelWakeEveryWaitingReceiver) {
  for (bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancel" : "close");
    Channel<int> ch(0);
    std::atomic<int> ended{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 3; ++i) {
      ts.emplace_back([&] {
        EXPECT_EQ(ch.recv(), std::nullopt);
        ended++;
      });
    }
    eventually([&] { return ch.waitingReceivers() == 3; });
    if (cancel) {
      ch.cancel();
    } else {
      ch.close();
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(ended.load(), 3);
    EXPECT_EQ(ch.waitingReceivers(), 0u);
  }
}

TEST(Channel, BufferedHoldsCapacityThenBlocks) {
  for (std::size_t cap : {1u, 3u}) {
    SCOPED_TRACE(cap);
    Channel<int> ch(cap);
    for (std::size_t i = 0; i < cap; ++i) ASSERT_TRUE(ch.send(static_cast<int>(i)));
    auto r = ch.send(99, Context().WithTimeout(20ms));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ETIMEDOUT));
    ch.close();  // a producer may fill a buffered queue and close it before anyone reads
    for (std::size_t i = 0; i < cap; ++i) EXPECT_EQ(ch.recv(), static_cast<int>(i));
    EXPECT_EQ(ch.recv(), std::nullopt);
    EXPECT_EQ(ch.recv(), std::nullopt);
  }
}

// A batch fills one slot: it is taken element by element, in order, and the slot frees only with
// its last element; a batch to a rendezvous goes element by element.
TEST(Channel, BatchFillsOneSlot) {
  Channel<int> ch(1);
  ASSERT_TRUE(ch.sendBatch({1, 2, 3}));
  EXPECT_EQ(ch.size(), 3u);
  EXPECT_FALSE(ch.send(9, Context().WithTimeout(20ms)));
  EXPECT_EQ(ch.recv(), 1);
  EXPECT_EQ(ch.recv(), 2);
  EXPECT_FALSE(ch.send(9, Context().WithTimeout(20ms)));  // the slot still holds 3
  std::thread t([&] {
    ASSERT_TRUE(ch.sendBatch({4, 5}));
    ASSERT_TRUE(ch.send(6));
    ch.close();
  });
  std::vector<int> got;
  while (auto v = ch.recv()) got.push_back(*v);
  t.join();
  EXPECT_EQ(got, (std::vector<int>{3, 4, 5, 6}));

  Channel<int> r(0);
  std::thread s([&] {
    ASSERT_TRUE(r.sendBatch({7, 8}));
    r.close();
  });
  EXPECT_EQ(r.recv(), 7);
  EXPECT_EQ(r.recv(), 8);
  EXPECT_EQ(r.recv(), std::nullopt);
  s.join();

  Channel<int> c(1);
  ASSERT_TRUE(c.sendBatch({1, 2}));
  std::thread blocked([&] {
    auto r = c.sendBatch({3, 4});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ECANCELED));
  });
  std::this_thread::sleep_for(10ms);
  c.cancel();
  blocked.join();
  EXPECT_EQ(c.size(), 0u);
  EXPECT_EQ(c.recv(), std::nullopt);
}

TEST(Channel, ManySendersManyReceiversDeliverEachElementOnce) {
  constexpr int kSenders = 4, kReceivers = 3, kPerSender = 2000;
  for (std::size_t cap : {0u, 1u, 8u}) {
    SCOPED_TRACE(cap);
    auto ch = MakeChannel<int>(cap);
    std::vector<std::atomic<int>> seen(kSenders * kPerSender);
    std::vector<std::thread> receivers;
    for (int r = 0; r < kReceivers; ++r) {
      receivers.emplace_back([&] {
        while (auto v = ch->recv()) seen[static_cast<std::size_t>(*v)]++;
      });
    }
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
      senders.emplace_back([&, s] {
        for (int i = 0; i < kPerSender; ++i) ASSERT_TRUE(ch->send(s * kPerSender + i));
      });
    }
    for (auto& t : senders) t.join();
    ch->close();
    for (auto& t : receivers) t.join();
    for (auto& n : seen) ASSERT_EQ(n.load(), 1);
  }
}

TEST(Channel, OrderIsKeptForOneSender) {
  for (std::size_t cap : {0u, 2u}) {
    auto ch = MakeChannel<int>(cap);
    std::thread t([&] {
      for (int i = 0; i < 500; ++i) ASSERT_TRUE(ch->send(i));
      ch->close();
    });
    int want = 0;
    while (auto v = ch->recv()) EXPECT_EQ(*v, want++);
    EXPECT_EQ(want, 500);
    t.join();
  }
}

TEST(Channel, CloseWakesBlockedReceivers) {
  Channel<int> ch(1);
  std::vector<std::thread> ts;
  std::atomic<int> ended{0};
  for (int i = 0; i < 3; ++i) {
    ts.emplace_back([&] {
      EXPECT_EQ(ch.recv(), std::nullopt);
      ended++;
    });
  }
  ch.close();
  for (auto& t : ts) t.join();
  EXPECT_EQ(ended.load(), 3);
}

TEST(Channel, ContextCancelWakesBlockedSendAndRecv) {
  struct Case {
    const char* name;
    std::size_t cap;
    bool sendSide;
  };
  for (const Case& c : {Case{"rendezvous send", 0, true}, Case{"full buffer send", 1, true},
                        Case{"recv", 0, false}, Case{"buffered recv", 4, false}}) {
    SCOPED_TRACE(c.name);
    Channel<int> ch(c.cap);
    if (c.sendSide && c.cap > 0) {
      ASSERT_TRUE(ch.send(0));
    }
    Context ctx = Context().WithCancel();
    base::Error got;
    std::thread t([&] {
      if (c.sendSide) {
        auto r = ch.send(1, ctx);
        ASSERT_FALSE(r);
        got = r.error();
      } else {
        auto r = ch.recv(ctx);
        ASSERT_FALSE(r);
        got = r.error();
      }
    });
    if (c.sendSide && c.cap == 0) eventually([&] { return ch.size() == 1; });
    ctx.Cancel();
    t.join();
    EXPECT_TRUE(got.is(ECANCELED));
    EXPECT_EQ(got.text(), "context canceled");
    EXPECT_EQ(ch.size(), c.cap > 0 && c.sendSide ? 1u : 0u);
  }
}

TEST(Channel, AlreadyCancelledContextFailsAtOnce) {
  Channel<int> ch(0);
  Context ctx = Context().WithCancel();
  ctx.Cancel();
  std::thread receiver([&] { (void)ch.recv(); });
  auto r = ch.send(1, ctx);  // fails even though a receiver is (or soon will be) waiting
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ECANCELED));
  ch.close();
  receiver.join();
}

TEST(Channel, ReceiverCancelFailsBlockedAndLaterSenders) {
  for (std::size_t cap : {0u, 1u}) {
    SCOPED_TRACE(cap);
    auto ch = MakeChannel<int>(cap);
    if (cap > 0) {
      ASSERT_TRUE(ch->send(0));
    }
    base::Error got;
    std::thread producer([&] {
      auto r = ch->send(1);
      ASSERT_FALSE(r);
      got = r.error();
      ch->close();  // the producer still closes
    });
    eventually([&] { return cap == 0 ? ch->size() == 1 : true; });
    ch->cancel();
    producer.join();
    EXPECT_TRUE(got.is(ECANCELED));
    EXPECT_EQ(got.text(), "channel cancelled");
    EXPECT_EQ(ch->recv(), std::nullopt);
  }
}

TEST(Channel, RecvWithContextReturnsElementsAndEnd) {
  Channel<int> ch(2);
  ASSERT_TRUE(ch.send(5));
  ch.close();
  Context ctx;
  auto a = ch.recv(ctx);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, 5);
  auto b = ch.recv(ctx);
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, std::nullopt);
}

TEST(ChannelDeathTest, SendOnClosedOrDoubleCloseAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Channel<int> ch(1);
        ch.close();
        (void)ch.send(1);
      },
      "send on a closed channel");
  EXPECT_DEATH(
      {
        Channel<int> ch(0);
        ch.close();
        ch.close();
      },
      "close of a closed channel");
}

}  // namespace
}  // namespace kelv::client
