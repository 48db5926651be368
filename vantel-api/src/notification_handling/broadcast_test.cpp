/*
 * Checks the broadcast ring with int items: what a receiver is given after lag, closing,
 * cancelling or an interrupt, and when items are let go. One test runs the io_context on a second
 * thread; the others stay on a single thread, where sends only fill the ring or post wake-ups and
 * nothing is received until the test runs the context.
 */
#include "vantel-api/src/notification_handling/broadcast.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace vantel_api::notification_handling {
namespace {

namespace asio = boost::asio;
using Ring = BroadcastRing<int>;

std::shared_ptr<const int> item(int v) { return std::make_shared<const int>(v); }

// What the receiver gives, as text: the item, "Lagged(n)", "Closed" or "Aborted".
std::string text_of(const Ring::Receiver::Result& r) {
  if (auto* i = std::get_if<Ring::Item>(&r)) return std::to_string(**i);
  if (auto* l = std::get_if<Lagged>(&r)) return receive_error_text(*l);
  if (std::holds_alternative<Closed>(r)) return "Closed";
  return "Aborted";
}

// Runs until `rx` has given n results; a Lagged or Closed counts as one. Ask for no more than the
// ring can answer without waiting: a receive that waits leaves a timer pending that never expires,
// and `run` would not return.
std::vector<std::string> receive(asio::io_context& io, Ring::Receiver& rx, int n) {
  std::vector<std::string> got;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < n; ++i) {
          auto r = co_await rx.recv();
          got.push_back(text_of(r));
        }
      },
      asio::detached);
  io.run();
  // `run` leaves the context stopped once it is out of work; without this the next run would
  // return at once.
  io.restart();
  return got;
}

TEST(BroadcastRing, NoReceiverNothingStored) {
  asio::io_context io;
  auto ring = std::make_shared<Ring>(4);
  EXPECT_FALSE(ring->send_if_received(item(1)));
  auto rx = ring->subscribe(io.get_executor());
  EXPECT_EQ(ring->receiver_count(), 1u);
  EXPECT_TRUE(ring->send_if_received(item(2)));
  EXPECT_EQ(receive(io, *rx, 1), std::vector<std::string>{"2"});
  rx.reset();
  EXPECT_EQ(ring->receiver_count(), 0u);
  EXPECT_FALSE(ring->send_if_received(item(3)));
}

TEST(BroadcastRing, LaggingReceiverIsToldHowManyItMissed) {
  asio::io_context io;
  auto ring = std::make_shared<Ring>(4);
  auto slow = ring->subscribe(io.get_executor());
  for (int i = 1; i <= 3; ++i) ring->send_if_received(item(i));
  auto late = ring->subscribe(io.get_executor());  // starts at the tail
  for (int i = 4; i <= 7; ++i) ring->send_if_received(item(i));
  // Seven sends into four slots leave the items numbered 3 to 6, so `slow`, still at 0, has missed
  // 3 - 0 = 3. The Lagged takes one of the five results and moves it on to item 4.
  EXPECT_EQ(receive(io, *slow, 5), (std::vector<std::string>{"Lagged(3)", "4", "5", "6", "7"}));
  EXPECT_EQ(receive(io, *late, 4), (std::vector<std::string>{"4", "5", "6", "7"}));
  ring->close();
  EXPECT_EQ(receive(io, *late, 1), std::vector<std::string>{"Closed"});
}

// A receiver busy with an item sees its lag while it waits, without taking an item; an
// interrupt ends the wait with nothing.
TEST(BroadcastRing, WaitForLagWithoutTakingItems) {
  asio::io_context io;
  auto ring = std::make_shared<Ring>(4);
  auto rx = ring->subscribe(io.get_executor());
  std::vector<std::string> got;
  auto wait = [&]() -> asio::awaitable<void> {
    const auto lagged = co_await rx->wait_lagged();
    got.push_back(lagged ? receive_error_text(*lagged) : "interrupted");
  };
  asio::co_spawn(io, wait, asio::detached);
  for (int i = 1; i <= 4; ++i) ring->send_if_received(item(i));  // within the slots: waits on
  io.run_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(got.empty());
  ring->send_if_received(item(5));
  io.run_for(std::chrono::milliseconds(20));
  EXPECT_EQ(got, std::vector<std::string>{"Lagged(1)"});

  io.restart();
  auto fresh = ring->subscribe(io.get_executor());
  // `wait` holds `rx` by reference, so it now runs on the new receiver, which starts at the tail
  // without lag; `fresh` is now the one that lagged.
  rx.swap(fresh);
  asio::co_spawn(io, wait, asio::detached);
  io.run_for(std::chrono::milliseconds(20));
  asio::post(io, [&] { rx->interrupt(); });
  io.run();
  EXPECT_EQ(got, (std::vector<std::string>{"Lagged(1)", "interrupted"}));
  io.restart();
  ring->send_if_received(item(6));
  EXPECT_EQ(receive(io, *rx, 1), std::vector<std::string>{"6"});
  // `wait_lagged` told the lag of 1 without moving the receiver on, so the item that the sixth
  // send dropped adds to it.
  EXPECT_EQ(receive(io, *fresh, 1), std::vector<std::string>{"Lagged(2)"});
}

TEST(BroadcastRing, WaitingReceiverWokenFromAnotherThreadOrCancelled) {
  asio::io_context io;
  auto strand = asio::make_strand(io);
  // More slots than the 1000 sends, so no result can be Lagged however slowly the strand runs.
  auto ring = std::make_shared<Ring>(4096);
  auto rx = ring->subscribe(strand);
  std::vector<std::string> got;
  asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 1000; ++i) got.push_back(text_of(co_await rx->recv()));
        got.push_back(text_of(co_await rx->recv()));
      },
      asio::detached);
  std::thread runner([&] { io.run(); });
  for (int i = 0; i < 1000; ++i) ring->send_if_received(item(i));
  while (true) {
    std::promise<std::size_t> n;
    // `got` is written on the strand, so its size is read there too. The cancel must wait for all
    // 1000 items, because `recv` looks at the cancel flag first and would give Aborted in place of
    // those left.
    asio::post(strand, [&] { n.set_value(got.size()); });
    if (n.get_future().get() == 1000) break;
    std::this_thread::yield();
  }
  asio::post(strand, [&] { rx->cancel(); });
  runner.join();
  ASSERT_EQ(got.size(), 1001u);
  EXPECT_EQ(got[999], "999");
  EXPECT_EQ(got[1000], "Aborted");
}

TEST(BroadcastRing, ByteBudgetDropsTheOldestItems) {
  asio::io_context io;
  auto ring = std::make_shared<Ring>(16, 100);
  auto slow = ring->subscribe(io.get_executor());
  for (int i = 1; i <= 3; ++i) ring->send_if_received(item(i), 40);
  EXPECT_EQ(ring->held_bytes(), 80u);  // the first went to make room for the third
  auto late = ring->subscribe(io.get_executor());
  ring->send_if_received(item(4), 40);
  // The fourth send found 80 of 100 bytes held and needed 40, so item 2 went as well.
  EXPECT_EQ(receive(io, *slow, 3), (std::vector<std::string>{"Lagged(2)", "3", "4"}));
  EXPECT_EQ(receive(io, *late, 1), std::vector<std::string>{"4"});
  // One item over the whole budget is kept, alone.
  ring->send_if_received(item(5), 40);
  ring->send_if_received(item(6), 500);
  EXPECT_EQ(ring->held_bytes(), 500u);
  EXPECT_EQ(receive(io, *slow, 2), (std::vector<std::string>{"Lagged(1)", "6"}));
  EXPECT_EQ(receive(io, *late, 2), (std::vector<std::string>{"Lagged(1)", "6"}));
  EXPECT_EQ(ring->held_bytes(), 0u);
}

TEST(BroadcastRing, ItemsReadByEveryReceiverAreLetGo) {
  asio::io_context io;
  auto ring = std::make_shared<Ring>(16, 1000);
  auto a = ring->subscribe(io.get_executor());
  auto b = ring->subscribe(io.get_executor());
  auto first = item(1);
  std::weak_ptr<const int> watched = first;
  // Moved in, so that the test keeps only the weak pointer and can see the ring let go.
  ring->send_if_received(std::move(first), 10);
  ring->send_if_received(item(2), 10);
  EXPECT_EQ(receive(io, *a, 2), (std::vector<std::string>{"1", "2"}));
  EXPECT_FALSE(watched.expired());  // b has yet to read it
  EXPECT_EQ(ring->held_bytes(), 20u);
  EXPECT_EQ(receive(io, *b, 1), std::vector<std::string>{"1"});
  EXPECT_TRUE(watched.expired());
  EXPECT_EQ(ring->held_bytes(), 10u);
  // A receiver that leaves no longer holds what it did not read.
  auto c = ring->subscribe(io.get_executor());
  ring->send_if_received(item(3), 10);
  EXPECT_EQ(ring->held_bytes(), 20u);
  // Item 2 waited for `b` alone and goes; item 3 drops from three readers to two.
  b.reset();
  EXPECT_EQ(ring->held_bytes(), 10u);  // a and c still have 3 to read
  a.reset();
  c.reset();
  EXPECT_EQ(ring->held_bytes(), 0u);
}

}  // namespace
}  // namespace vantel_api::notification_handling
