// Client calls: names on the bus, the caller's unique name, properties and reply signatures,
// and replies read by a program loop's SocketWatch in place of the loop thread.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "libs/dbus/dbus.hpp"
#include "libs/dbus/dbus_testing.hpp"

namespace dbus {
namespace {

using namespace std::chrono_literals;

TEST_F(DbusTest, RequestNameSendsTheWireFlagsAndReturnsTheReplyCode) {
  struct Row {
    const char* holderFlags;  // "" = nobody holds the name
    std::uint32_t flags;
    std::uint32_t want;
  };
  const Row rows[] = {
      {"", 4, 1}, {"0", 4, 3}, {"1", 4, 3}, {"1", 6, 1}, {"0", 6, 3},
  };
  int n = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(fmt::format("holder '{}', flags {}", r.holderFlags, r.flags));
    std::string name = fmt::format("com.example.Held{}", n++);
    kvtest::Child holder;
    if (*r.holderFlags != '\0') {
      std::string code;
      holder = peer({"hold", name, r.holderFlags}, &code);
      ASSERT_EQ(code, "1");
    }
    auto c = client();
    auto got = c->requestName(name, r.flags);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, r.want);
    if (r.want == 1) {
      EXPECT_EQ(c->requestName(name, r.flags).value(), 4u);  // already the owner
      EXPECT_EQ(conn->getNameOwner(name).value(), c->uniqueName());
    }
  }
}

TEST_F(DbusTest, SenderIsTheCallersUniqueName) {
  std::promise<std::string> seen;
  ASSERT_TRUE(conn->exportInterface(
      "/who", {"x.Who", {{.name = "Who", .in = "", .out = "", .handler = [&](Call c) {
                            seen.set_value(c.sender());
                            (void)c.reply();
                          }}}}));
  json out = python({to("/who", "x.Who", "Who")});
  EXPECT_EQ(seen.get_future().get(), out["unique"].get<std::string>());
  EXPECT_EQ(conn->requestName("com.example.Who", 4).value(), 1u);
  EXPECT_EQ(conn->getNameOwner("com.example.Who").value(), me);
  auto none = conn->getNameOwner("com.example.Nobody");
  ASSERT_FALSE(none);
  EXPECT_EQ(errorName(none.error()), "org.freedesktop.DBus.Error.NameHasNoOwner");
}

TEST_F(DbusTest, GetAllReadsMixedVariantsAndTextRefusesNonStrings) {
  auto props = peer({"props", "com.example.Props"});
  auto all = conn->getAll("com.example.Props", "/props", "com.example.Props1", 5s);
  ASSERT_TRUE(all) << all.error().text();
  const PropertyMap& m = *all;
  EXPECT_EQ(m.size(), 9u);
  EXPECT_EQ(m.at("DiskId").text().value(), "disk-1");
  EXPECT_EQ(m.at("MountPoint").text().value(), "/mnt/a");
  ASSERT_NE(m.at("Size").get<std::uint64_t>(), nullptr);
  EXPECT_EQ(*m.at("Size").get<std::uint64_t>(), std::uint64_t(1) << 40);
  EXPECT_EQ(*m.at("Count").get<std::int32_t>(), -7);
  EXPECT_EQ(*m.at("Removable").get<bool>(), true);
  EXPECT_EQ(*m.at("Ratio").get<double>(), 0.5);
  EXPECT_EQ(m.at("Device").get<ObjectPath>()->value, "/dev/x");
  EXPECT_EQ(*m.at("Labels").get<std::vector<std::string>>(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(m.at("Extra").signature(), "a{ss}");
  struct Row {
    const char* name;
    const char* text;
  };
  for (Row r : {Row{"Size", "dbus: value of type 't' is not a text"},
                Row{"Device", "dbus: value of type 'o' is not a text"},
                Row{"Labels", "dbus: value of type 'as' is not a text"},
                Row{"Extra", "dbus: value of type 'a{ss}' is not a text"}}) {
    auto t = m.at(r.name).text();
    ASSERT_FALSE(t) << r.name;
    EXPECT_EQ(t.error().text(), r.text);
  }
  auto wrong = conn->getAll("com.example.Props", "/props", "com.example.Other", 5s);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "no such interface");
  EXPECT_EQ(errorName(wrong.error()), "org.freedesktop.DBus.Error.UnknownInterface");
}

TEST_F(DbusTest, ReplySignatureIsCheckedExactly) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  ASSERT_TRUE(conn->exportInterface(
      "/stats", {"x.Stats", {{.name = "Get", .in = "", .out = "a(ss)", .handler = [](Call c) {
                                (void)c.reply(Pairs{{"Dbus.A", "0"}, {"Dbus.B", "1"}});
                              }}}}));
  auto other = client();
  auto r = other->call({me, "/stats", "x.Stats", "Get"}, 5s);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->signature(), "a(ss)");
  EXPECT_EQ(r->value<Pairs>().value(), (Pairs{{"Dbus.A", "0"}, {"Dbus.B", "1"}}));
  EXPECT_EQ(r->value<Pairs>().value().size(), 2u);  // a body reads the same again
  for (auto wrong : {r->value<std::vector<std::string>>().error(),
                     r->value<std::map<std::string, Variant>>().error()}) {
    EXPECT_EQ(wrong.text().rfind("dbus: signature 'a(ss)' does not match the expected '", 0), 0u)
        << wrong.text();
  }
}

// A reply read by the watch of the loop that sent the call has its callback run there, once;
// method calls to the same connection are still answered meanwhile, and deadlines still end
// calls. A watch takes the reading over from one that has gone idle.
TEST_F(DbusTest, RepliesOfCallsSentWithAWatchAreReadOnTheWatchsThread) {
  ASSERT_TRUE(conn->exportInterface("/echo", {"x.Echo", {answering("Hello", "hi")}}));
  auto other = client();
  ASSERT_TRUE(other->exportInterface("/back", {"x.Back", {answering("Hello", "back")}}));
  auto mute = peer({"mute", "com.example.Mute"});
  auto first = std::make_shared<PollWatch>();
  auto second = std::make_shared<PollWatch>();
  // The thread a call's callback ran on.
  auto once = [&](const std::shared_ptr<PollWatch>& w) {
    std::promise<std::thread::id> where;
    EXPECT_TRUE(
        other->callAsyncOn(w, {me, "/echo", "x.Echo", "Hello"}, 5s, [&](base::Result<Reply> r) {
          EXPECT_TRUE(r && r->value<std::string>().value_or("") == "hi");
          where.set_value(std::this_thread::get_id());
        }));
    auto f = where.get_future();
    EXPECT_EQ(f.wait_for(5s), std::future_status::ready);
    return f.get();
  };
  for (const auto& w : {first, second, first}) {
    std::this_thread::sleep_for(50ms);  // the reader before has been idle long enough
    // The first replies after a change may still be read by the loop thread, which polls the
    // socket until it sees that a watch reads it (and takes the reading back from a watch that
    // did not read for a while).
    for (int i = 0; i < 2; ++i) {
      (void)once(w);
      std::this_thread::sleep_for(20ms);
    }
    // Then the watch reads them. The loop thread, woken for something of its own (a deadline
    // being moved, say), may still pick up one that came in at that moment.
    int elsewhere = 0;
    for (int i = 0; i < 10; ++i) elsewhere += once(w) == w->id() ? 0 : 1;
    EXPECT_LE(elsewhere, 1);
  }
  constexpr int kCalls = 40;
  std::mutex mu;
  std::condition_variable cv;
  std::map<int, int> answers;  // call to the times its callback ran
  for (int i = 0; i < kCalls; ++i) {
    ASSERT_TRUE(other->callAsyncOn(first, {me, "/echo", "x.Echo", "Hello"}, 5s,
                                   [&, i](base::Result<Reply> r) {
                                     std::lock_guard lk(mu);
                                     answers[i] += r ? 1 : 100;
                                     cv.notify_all();
                                   }));
    // Now and then a call the other way, while the watch reads the socket.
    if (i % 10 == 0) {
      auto b = conn->call({other->uniqueName(), "/back", "x.Back", "Hello"}, 5s);
      ASSERT_TRUE(b) << b.error().text();
      EXPECT_EQ(b->value<std::string>().value(), "back");
    }
  }
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return answers.size() == std::size_t(kCalls); }));
  }
  std::this_thread::sleep_for(50ms);
  {
    std::lock_guard lk(mu);
    for (const auto& [i, n] : answers) EXPECT_EQ(n, 1) << i;
  }
  std::promise<base::Result<Reply>> late;
  ASSERT_TRUE(other->callAsyncOn(first, {"com.example.Mute", "/x", "x.Mute", "Hello"}, 200ms,
                                 [&](base::Result<Reply> r) { late.set_value(std::move(r)); }));
  auto f = late.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  auto r = f.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ETIMEDOUT);
  EXPECT_TRUE(other->close());
  EXPECT_TRUE(first->forgotten());
  EXPECT_TRUE(second->forgotten());
}

// A watch whose loop stops coming round to it does not hold replies back: the loop thread takes
// the reading back.
TEST_F(DbusTest, AWatchThatIsHeldUpLosesTheReadingToTheLoopThread) {
  ASSERT_TRUE(conn->exportInterface("/echo", {"x.Echo", {answering("Hello", "hi")}}));
  auto other = client();
  auto w = std::make_shared<PollWatch>();
  auto once = [&] {
    std::promise<std::thread::id> where;
    EXPECT_TRUE(
        other->callAsyncOn(w, {me, "/echo", "x.Echo", "Hello"}, 5s, [&](base::Result<Reply> r) {
          EXPECT_TRUE(r);
          where.set_value(std::this_thread::get_id());
        }));
    auto f = where.get_future();
    EXPECT_EQ(f.wait_for(5s), std::future_status::ready);
    return f.get();
  };
  for (int i = 0; i < 2; ++i) {
    (void)once();
    std::this_thread::sleep_for(20ms);
  }
  // The watch reads them now; the loop thread, taking the reading back from a watch that looked
  // idle at its last look, may still read one before the watch is armed again.
  int elsewhere = 0;
  for (int i = 0; i < 10; ++i) elsewhere += once() == w->id() ? 0 : 1;
  EXPECT_LE(elsewhere, 1);
  w->hold(true);
  for (int i = 0; i < 3; ++i) EXPECT_NE(once(), w->id());
  // A blocking call on the same connection is answered as well.
  auto b = other->call({me, "/echo", "x.Echo", "Hello"}, 5s);
  EXPECT_TRUE(b) << b.error().text();
  w->hold(false);
  EXPECT_TRUE(other->close());
}

}  // namespace
}  // namespace dbus
