// Time limits of client calls: a peer that never answers, sd-bus's default, calls without a
// limit, and a short limit after a long one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "libs/dbus/dbus.hpp"
#include "libs/dbus/dbus_testing.hpp"

namespace dbus {
namespace {

using namespace std::chrono_literals;

TEST_F(DbusTest, ClientCallTimesOutAgainstAPeerThatNeverAnswers) {
  auto mute = peer({"mute", "com.example.Mute"});
  auto r = conn->call({"com.example.Mute", "/x", "x.Mute", "Hello"}, 200ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ETIMEDOUT) << r.error().text();
  EXPECT_EQ(errorName(r.error()), "org.freedesktop.DBus.Error.NoReply");

  std::promise<base::Result<Reply>> async;
  ASSERT_TRUE(conn->callAsync({"com.example.Mute", "/x", "x.Mute", "Hello"}, 100ms,
                              [&](base::Result<Reply> x) { async.set_value(std::move(x)); }));
  auto f = async.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  auto a = f.get();
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().code(), ETIMEDOUT);

  // A zero timeout is sd-bus's default, which SYSTEMD_BUS_TIMEOUT sets.
  setenv("SYSTEMD_BUS_TIMEOUT", "0.2", 1);
  auto other = client();
  auto d = other->call({"com.example.Mute", "/x", "x.Mute", "Hello"}, {});
  unsetenv("SYSTEMD_BUS_TIMEOUT");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().code(), ETIMEDOUT);
}

TEST_F(DbusTest, CallWithoutTimeoutWaitsPastTheDefault) {
  ASSERT_TRUE(conn->exportInterface(
      "/slow", {"x.Slow", {{.name = "Hello", .in = "", .out = "s", .handler = [](Call c) {
                              std::this_thread::sleep_for(1s);
                              (void)c.reply(std::string("late"));
                            }}}}));
  // The default of this connection is 0.2 s: a call with the default fails, one without a
  // timeout of its own gets the late answer.
  setenv("SYSTEMD_BUS_TIMEOUT", "0.2", 1);
  auto other = client();
  auto d = other->call({me, "/slow", "x.Slow", "Hello"}, {});
  unsetenv("SYSTEMD_BUS_TIMEOUT");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().code(), ETIMEDOUT);
  auto r = other->call({me, "/slow", "x.Slow", "Hello"}, kNoTimeout);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->value<std::string>().value(), "late");
}

// The loop is not woken for every call it sends; a call whose deadline comes before the one the
// loop waits for moves the loop's timer itself. Without that, the short call would only time out
// with the ten-minute one.
TEST_F(DbusTest, ShortTimeoutAfterALongOneStillEndsOnTime) {
  auto mute = peer({"mute", "com.example.Mute"});
  // The long call is still pending when the fixture closes the connection, which fails it then.
  auto longOne = std::make_shared<std::promise<base::Result<Reply>>>();
  auto shortOne = std::make_shared<std::promise<base::Result<Reply>>>();
  auto stillPending = longOne->get_future();
  ASSERT_TRUE(
      conn->callAsync({"com.example.Mute", "/x", "x.Mute", "Hello"}, 600s,
                      [longOne](base::Result<Reply> x) { longOne->set_value(std::move(x)); }));
  ASSERT_TRUE(
      conn->callAsync({"com.example.Mute", "/x", "x.Mute", "Hello"}, 200ms,
                      [shortOne](base::Result<Reply> x) { shortOne->set_value(std::move(x)); }));
  auto f = shortOne->get_future();
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  auto r = f.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ETIMEDOUT);
  EXPECT_EQ(stillPending.wait_for(0s), std::future_status::timeout);
  // And a later call times out by the timer the loop sets again after the first one ran out.
  auto again = conn->call({"com.example.Mute", "/x", "x.Mute", "Hello"}, 200ms);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), ETIMEDOUT);
}

}  // namespace
}  // namespace dbus
