// Slots of the backend calls: each backend's part, order of its waiters, withdrawal.
#include "vantel-api/src/dbus_handling/call_slots.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantel_api::dbus_handling {
namespace {

TEST(CallSlots, BackendThatNeverGivesBackHoldsOnlyItsPart) {
  CallSlots slots(120, 2);
  EXPECT_EQ(slots.share(), 60u);
  int stuck = 0;
  while (slots.try_take("stuck")) ++stuck;
  EXPECT_EQ(stuck, 60);
  std::vector<int> order;
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(slots.take_or_wait("stuck", [&order, i] { order.push_back(i); }).has_value());
  }
  // The other backend still has all of its part.
  for (int i = 0; i < 60; ++i) EXPECT_FALSE(slots.take_or_wait("healthy", [] {}).has_value()) << i;
  EXPECT_FALSE(slots.try_take("healthy"));
  for (int i = 0; i < 60; ++i) slots.give_back("healthy");
  EXPECT_TRUE(order.empty());
  // Its own slots go to its waiters in the order they came.
  slots.give_back("stuck");
  slots.give_back("stuck");
  EXPECT_EQ(order, (std::vector<int>{0, 1}));
}

TEST(CallSlots, WaitersKeepTheirTurnAndAWithdrawnOneIsNeverGranted) {
  CallSlots slots(2, 1);
  ASSERT_TRUE(slots.try_take("b"));
  ASSERT_TRUE(slots.try_take("b"));
  std::vector<std::string> granted;
  auto first = slots.take_or_wait("b", [&] { granted.push_back("first"); });
  auto gone = slots.take_or_wait("b", [&] { granted.push_back("gone"); });
  auto last = slots.take_or_wait("b", [&] { granted.push_back("last"); });
  ASSERT_TRUE(first && gone && last);
  EXPECT_TRUE(slots.withdraw("b", *gone));
  EXPECT_FALSE(slots.withdraw("b", *gone));
  slots.give_back("b");
  // A waiter that holds its slot cannot be withdrawn; nobody overtakes the queue.
  EXPECT_FALSE(slots.withdraw("b", *first));
  slots.give_back("b");
  EXPECT_EQ(granted, (std::vector<std::string>{"first", "last"}));
  EXPECT_FALSE(slots.try_take("b"));
  slots.give_back("b");
  EXPECT_TRUE(slots.try_take("b"));
}

TEST(CallSlots, TheLimitOfAllTogetherHoldsForBackendsBeyondTheCount) {
  // One slot each for two backends; a third one (not counted) waits for any slot.
  CallSlots slots(2, 2);
  ASSERT_TRUE(slots.try_take("a"));
  ASSERT_TRUE(slots.try_take("b"));
  bool third = false;
  ASSERT_TRUE(slots.take_or_wait("c", [&] { third = true; }).has_value());
  slots.give_back("a");
  EXPECT_TRUE(third);
  EXPECT_FALSE(slots.try_take("a"));
  slots.give_back("unknown");  // nothing to give back: ignored
  slots.give_back("c");
  EXPECT_TRUE(slots.try_take("a"));
}

}  // namespace
}  // namespace vantel_api::dbus_handling
