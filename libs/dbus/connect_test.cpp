// Connecting to a bus, closing a connection with calls in flight, and losing the bus.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "libs/dbus/dbus.hpp"
#include "libs/dbus/dbus_testing.hpp"

namespace dbus {
namespace {

using namespace std::chrono_literals;

// Three handlers are parked on a gate while their own connection closes, so their replies come too
// late and the callers must get errors instead. A second part closes the calling side with one
// call still pending.
TEST_F(DbusTest, ClosingWithCallsInFlightFailsThemCleanly) {
  // The serving side closes while its handlers still hold their calls.
  auto server = client();
  const std::string serverName = server->uniqueName();
  std::promise<void> release;
  // Each handler copies this shared_future, so a single set_value on release lets all three go on.
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> entered{0};
  std::promise<std::vector<std::string>> answers;
  std::mutex mu;
  std::vector<std::string> texts;
  ASSERT_TRUE(server->exportInterface(
      "/busy", {"x.Busy", {{.name = "Wait", .in = "", .out = "", .handler = [&, gate](Call c) {
                              ++entered;
                              gate.wait();
                              auto r = c.reply();
                              std::unique_lock lk(mu);
                              texts.push_back(r ? "sent" : r.error().text());
                              // Only the handler that adds the third text goes past this point, so
                              // answers is set once; a second set_value would throw
                              // std::future_error.
                              if (texts.size() < 3) return;
                              auto all = texts;
                              lk.unlock();
                              answers.set_value(all);
                            }}}}));
  std::atomic<int> failed{0};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(conn->callAsync({serverName, "/busy", "x.Busy", "Wait"}, 5s,
                                [&](base::Result<Reply> r) { failed += r ? 0 : 1; }));
  }
  for (int i = 0; i < 2000 && entered.load() < 3; ++i) std::this_thread::sleep_for(1ms);
  // No handler can leave the gate yet, so a count of 3 also shows that the handlers run at the
  // same time. Run one after another, they would stop at 1.
  ASSERT_EQ(entered.load(), 3);
  EXPECT_TRUE(server->close());
  EXPECT_TRUE(server->close());  // idempotent
  // The gate opens only after close, so each reply is tried on a closed connection. Opened
  // earlier, a handler could still record "sent".
  release.set_value();
  auto f = answers.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), std::vector<std::string>(3, "dbus: the connection is closed"));
  for (int i = 0; i < 2000 && failed.load() < 3; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(failed.load(), 3);  // the bus tells the callers that the server went away

  // The calling side closes while its own calls are pending: their callbacks get an error.
  auto mute = peer({"mute", "com.example.Mute2"});
  auto caller = client();
  std::promise<base::Result<Reply>> pending;
  ASSERT_TRUE(caller->callAsync({"com.example.Mute2", "/x", "x.M", "Hello"}, {},
                                [&](base::Result<Reply> r) { pending.set_value(std::move(r)); }));
  EXPECT_TRUE(caller->close());
  auto p = pending.get_future();
  ASSERT_EQ(p.wait_for(5s), std::future_status::ready);
  auto r = p.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "dbus: the connection is closed");
  // A call started after close gives the same error text as the one that was pending when close
  // ran.
  auto after = caller->call({"com.example.Mute2", "/x", "x.M", "Hello"}, 1s);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().text(), "dbus: the connection is closed");
}

TEST(DbusConnect, HonoursTheBusVariablesAndRefusesAMissingBus) {
  auto bus = kvtest::PrivateBus::start();
  ASSERT_TRUE(bus);
  for (Bus which : {Bus::Session, Bus::System}) {
    auto c = Connection::open(which);
    ASSERT_TRUE(c) << c.error().text();
    // Asking the bus who owns its own name needs an answer from it, so this shows a working
    // connection and not just a successful open.
    auto owner = (*c)->getNameOwner("org.freedesktop.DBus", 5s);
    EXPECT_TRUE(owner) << owner.error().text();
  }
  // The last argument, 1, replaces a value that is already set. The change holds for the whole
  // process, so it has to come after the loop that opens the system bus.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/kv/bus", 1);
  auto none = Connection::open(Bus::System);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code(), ENOENT) << none.error().text();
  EXPECT_FALSE(Connection::openAddress("no address at all"));
  auto bad = Connection::openAddress("unix:path=/nonexistent/kv/bus");
  ASSERT_FALSE(bad);
  // rfind with position 0 can match only at the start, so a result of 0 means the text begins with
  // this prefix. The system's reason after the colon is left open.
  EXPECT_EQ(
      bad.error().text().rfind("dbus: cannot connect to \"unix:path=/nonexistent/kv/bus\": ", 0),
      0u)
      << bad.error().text();
}

TEST(DbusConnect, BusGoingAwayFailsPendingAndLaterCalls) {
  auto bus = kvtest::PrivateBus::start();
  ASSERT_TRUE(bus);
  auto server = Connection::open(Bus::Session);
  auto caller = Connection::open(Bus::Session);
  ASSERT_TRUE(server && caller);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::promise<void> entered;
  ASSERT_TRUE((*server)->exportInterface(
      "/hang", {"x.Hang", {{.name = "Hang", .in = "", .out = "", .handler = [&, gate](Call c) {
                              entered.set_value();
                              // The gate stays shut until the checks are done, so no reply from
                              // this handler can complete a call before the bus stops.
                              gate.wait();
                              (void)c.reply();
                            }}}}));
  std::promise<base::Result<Reply>> pending;
  ASSERT_TRUE(
      (*caller)->callAsync({(*server)->uniqueName(), "/hang", "x.Hang", "Hang"}, {},
                           [&](base::Result<Reply> r) { pending.set_value(std::move(r)); }));
  // The bus may stop only once the handler has been entered; otherwise the first call might not
  // have reached the server yet.
  ASSERT_EQ(entered.get_future().wait_for(5s), std::future_status::ready);
  // A call whose reply a watch reads fails as well, once, and the watch is told.
  auto watch = std::make_shared<PollWatch>();
  std::atomic<int> watched{0};
  std::promise<base::Result<Reply>> watchedPending;
  ASSERT_TRUE((*caller)->callAsyncOn(watch, {(*server)->uniqueName(), "/hang", "x.Hang", "Hang"},
                                     kNoTimeout, [&](base::Result<Reply> r) {
                                       // Repeats are counted rather than passed to the promise,
                                       // which would throw on a second set_value. The count is
                                       // compared with 1 further down.
                                       if (++watched == 1) watchedPending.set_value(std::move(r));
                                     }));
  std::atomic<int> lost{0};
  (*caller)->onLost([&](const base::Error&) { ++lost; });
  (*bus)->stop();
  auto p = pending.get_future();
  ASSERT_EQ(p.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(p.get());
  auto wp = watchedPending.get_future();
  ASSERT_EQ(wp.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(wp.get());
  auto later = (*caller)->call(
      {"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId"}, 5s);
  EXPECT_FALSE(later);
  // Waits up to about 5 s (500 rounds of 10 ms) for the loss handler. The 50 ms pause after it
  // gives a wrong second callback time to show up in the counts.
  for (int i = 0; i < 500 && lost.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(watched.load(), 1);
  EXPECT_EQ(lost.load(), 1);
  EXPECT_TRUE(watch->forgotten());
  release.set_value();
  EXPECT_TRUE((*caller)->close());
  EXPECT_TRUE((*server)->close());
}

// A daemon must learn that its bus is gone; closing it on purpose is no loss.
TEST(DbusConnect, LossOfTheBusIsReportedOnceAndCloseIsNot) {
  auto bus = kvtest::PrivateBus::start();
  ASSERT_TRUE(bus);
  auto kept = Connection::open(Bus::Session);
  auto closed = Connection::open(Bus::Session);
  ASSERT_TRUE(kept && closed);
  std::atomic<int> closedCalls{0};
  (*closed)->onLost([&](const base::Error&) { ++closedCalls; });
  // The handler is set before this close and the bus stops after it, so closedCalls staying at 0
  // covers both events.
  EXPECT_TRUE((*closed)->close());
  std::promise<std::string> lost;
  std::atomic<int> calls{0};
  (*kept)->onLost([&](const base::Error& e) {
    // Only the first report fills the promise, while calls goes on counting so that a repeat would
    // show at the end.
    if (++calls == 1) lost.set_value(e.text());
  });
  (*bus)->stop();
  auto text = lost.get_future();
  ASSERT_EQ(text.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(text.get().rfind("dbus: the connection to the bus is lost: ", 0), 0u);
  // A handler that comes after the loss hears of it at once.
  std::string late;
  (*kept)->onLost([&](const base::Error& e) { late = e.text(); });
  // The string is read with no lock or wait, which relies on onLost running the handler before it
  // returns when the bus is already lost.
  EXPECT_EQ(late.rfind("dbus: the connection to the bus is lost: ", 0), 0u) << late;
  // Adding the late handler must not run the first one again, so its count is still 1.
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(closedCalls.load(), 0);
  (void)(*kept)->close();
}

}  // namespace
}  // namespace dbus
