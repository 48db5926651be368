/*
 * Tests a D-Bus connection layer end to end against a private message bus. The DbusTest fixture
 * starts one bus for the suite and gives a test its own connection, on which the test exports
 * handlers; calls then come back over the bus from a python client process or from a second
 * connection, and the answers are compared as JSON or as results. Threading tests steer the timing
 * with promises used as gates and with counters shared between handler and test, so a gate must be
 * released before its calls are awaited. The DbusConnect tests start a bus of their own, because
 * they stop it or change the environment that leads to it.
 */
#include "libs/dbus/dbus.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "testing/private_bus.hpp"
#include "testing/subprocess.hpp"

namespace dbus {
namespace {

// An argument whose writing waits for `gate`: the thread that writes it holds the bus meanwhile.
struct HeldArgument {
  // A shared future keeps this struct copyable, so it can be passed by value like an ordinary
  // argument.
  std::shared_future<void> gate;
  // Optional signal that the writing has begun. A promise can be fulfilled just once, so an
  // argument that carries one must be written a single time; a second write would throw
  // std::future_error.
  std::promise<void>* writing = nullptr;
};

// A caller thread's number and the sequence number of its call. The thread that writes it
// counts the calls of other threads it writes while `writer` names the thread it runs on (a
// thread that holds the bus writes the calls handed over to it).
struct Stamp {
  std::int32_t thread = 0;
  std::int32_t seq = 0;
  // Below zero means that this thread does not count. Being thread-local, the value a test thread
  // sets does not reach the other threads, so calls written by a thread that never set it, such as
  // the bus's loop thread, are left out of the count.
  static inline thread_local std::int32_t writer = -1;
  // Grows until somebody resets it; a test that wants the number for a single callAsync sets it to
  // zero right before that call and reads it right after.
  static inline thread_local int othersWritten = 0;
};

}  // namespace

// Writes a Stamp as two plain int32 values, so the receiving method declares "ii" and needs no
// knowledge of Stamp. The counting sits in put because put runs on the thread that really writes
// the message, which need not be the thread that made the call.
template <>
struct Marshal<Stamp> {
  static std::string signature() { return "ii"; }
  static int put(sd_bus_message* m, const Stamp& v) {
    // With writer 3, a stamp of thread 5 adds one and a stamp of thread 3 adds nothing. With
    // writer -1 neither is counted.
    if (Stamp::writer >= 0 && v.thread != Stamp::writer) ++Stamp::othersWritten;
    int r = detail::appendBasic(m, 'i', &v.thread);
    // A negative result of the first append is passed on unchanged and the second value is not
    // attempted, so the caller sees the first error.
    return r < 0 ? r : detail::appendBasic(m, 'i', &v.seq);
  }
};

// Travels as an ordinary string, but put blocks in the middle of the writing. Whatever the writing
// thread holds at that point stays held until the gate opens, which is how a test makes the bus
// busy for as long as it likes.
template <>
struct Marshal<HeldArgument> {
  static std::string signature() { return "s"; }
  static int put(sd_bus_message* m, const HeldArgument& v) {
    // The signal comes before the wait. The other way round, a test that opens the gate only after
    // hearing the signal would wait for a thread that is itself waiting for the gate.
    if (v.writing != nullptr) v.writing->set_value();
    v.gate.wait();
    return detail::appendText(m, 's', "held");
  }
};

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

const std::string kPython = "/usr/bin/python3";
// KV_SOURCE_DIR is set by the build, so the peer script is taken from the source tree whatever the
// working directory of the test is.
const std::string kPeer = std::string(KV_SOURCE_DIR) + "/libs/dbus/test_peer.py";
// Full D-Bus error names as a caller receives them. The tests compare these strings exactly, since
// clients tell errors apart by name.
constexpr const char* kInvalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";
constexpr const char* kUnknownMethod = "org.freedesktop.DBus.Error.UnknownMethod";
constexpr const char* kUnknownObject = "org.freedesktop.DBus.Error.UnknownObject";
constexpr const char* kUnknownProperty = "org.freedesktop.DBus.Error.UnknownProperty";
constexpr const char* kFailed = "org.freedesktop.DBus.Error.Failed";

// A method without arguments that answers `text`.
Method answering(std::string name, std::string text) {
  // The text is captured by copy, so the handler can answer with it long after this function has
  // returned. The result of reply is dropped on purpose; a failed answer shows up at the caller.
  return {.name = std::move(name), .in = "", .out = "s", .handler = [text](Call c) {
            (void)c.reply(text);
          }};
}

// Counts the calls running at once and the most seen.
struct Overlap {
  std::atomic<int> now{0};
  // High-water mark of `now`. It only rises, so it can be read after the calls are over.
  std::atomic<int> most{0};
  std::mutex mu;
  std::set<std::thread::id> threads;
  // Called first in a handler and paired with leave() before the handler ends. The counters are
  // atomic, and the mutex guards just the set of thread ids.
  void enter() {
    int n = ++now;
    int m = most.load();
    // Raises the mark without a lock. With n = 3 and m = 2 the exchange stores 3; if another
    // thread has stored 4 in the meantime, the exchange fails, m is reloaded as 4, and the loop
    // ends because 3 > 4 is false. Spurious failures of the weak exchange simply go round again.
    while (n > m && !most.compare_exchange_weak(m, n)) {
    }
    std::lock_guard lk(mu);
    threads.insert(std::this_thread::get_id());
  }
  void leave() { --now; }
  // Returns a copy made under the lock, so the caller can inspect it while handlers may still be
  // adding ids.
  std::set<std::thread::id> seen() {
    std::lock_guard lk(mu);
    return threads;
  }
};

// A program loop of its own for SocketWatch: one thread that polls the descriptor it was given
// and runs the waiting `ready` once it is readable. Held, it runs nothing (a loop that is busy
// with other work for a long time).
class PollWatch : public SocketWatch {
 public:
  // The eventfd breaks the thread out of poll when the state changes. It is non-blocking because
  // loop() drains it by reading until a read fails; a blocking descriptor would stop the thread
  // there.
  PollWatch() : wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), thread_([this] { loop(); }) {}
  // The order matters: set the flag, wake the thread, join it, and only then close the eventfd.
  // Closing it earlier would leave the thread polling a descriptor number that is closed or
  // already in use for something else.
  ~PollWatch() override {
    {
      std::lock_guard lk(mu_);
      done_ = true;
    }
    poke();
    thread_.join();
    ::close(wake_);
  }
  // Arms the watch for one event. The loop takes the callback out before running it, so the user
  // has to arm it again for the next event, and arming twice in a row replaces the earlier
  // callback. The poke makes a poll that is already running start again with the new descriptor.
  void watchReadable(int fd, std::function<void()> ready) override {
    {
      std::lock_guard lk(mu_);
      fd_ = fd;
      ready_ = std::move(ready);
    }
    poke();
  }
  // Drops the waiting callback and records that this happened. Nothing resets forgotten_, so a
  // test can ask for it at any later time.
  void forget() override {
    {
      std::lock_guard lk(mu_);
      forgotten_ = true;
      ready_ = nullptr;
    }
    poke();
  }
  // While held, the loop leaves the descriptor out of its poll set but keeps the armed callback.
  // Releasing it pokes the loop, so data that arrived in the meantime is noticed at once.
  void hold(bool held) {
    {
      std::lock_guard lk(mu_);
      held_ = held;
    }
    poke();
  }
  bool forgotten() {
    std::lock_guard lk(mu_);
    return forgotten_;
  }
  // Compared with the id seen inside a reply callback, to tell whether this loop or another thread
  // ran it.
  std::thread::id id() const { return thread_.get_id(); }

 private:
  // Adds one to the eventfd's counter, which makes it readable until it is drained, so a poke sent
  // before the thread reaches poll is not lost. The result can be ignored: a write that finds the
  // counter full means the descriptor is readable anyway.
  void poke() {
    std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }
  // Each round reads the state under the lock, polls without it, takes the callback under the lock
  // again and runs it without it. Holding the mutex during poll would block hold(), forget() and
  // watchReadable() for as long as the poll lasts.
  void loop() {
    for (;;) {
      // poll() skips entries with a negative descriptor and sets their revents to zero, so with
      // nothing armed, or while held, just the eventfd is watched.
      int fd = -1;
      {
        std::lock_guard lk(mu_);
        if (done_) return;
        if (ready_ && !held_) fd = fd_;
      }
      pollfd p[2] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}};
      // Pokes bring changes to the thread's notice; the one-second limit only adds an extra look
      // at the state. A timeout or an interrupted poll starts the round again.
      if (::poll(p, 2, 1000) <= 0) continue;
      if ((p[1].revents & POLLIN) != 0) {
        std::uint64_t n;
        // The first read returns the whole count and sets it to zero, the next one fails because
        // the descriptor is non-blocking, and the loop ends. Left undrained, the eventfd would
        // make the following polls return immediately.
        while (::read(wake_, &n, sizeof n) > 0) {
        }
      }
      // Tests for events of every kind, not just POLLIN: an error or hang-up on the socket must
      // also run the callback, so that the user of the watch can find out about it.
      if (p[0].revents == 0) continue;
      std::function<void()> ready;
      {
        std::lock_guard lk(mu_);
        // hold() may have been called between the poll and this lock. The callback then stays
        // armed and is looked at again once the watch is released.
        if (held_) continue;
        // Moving the callback out makes it run once. The explicit reset is needed because a
        // moved-from std::function has an unspecified value, and the test for an armed callback
        // relies on it being empty.
        ready = std::move(ready_);
        ready_ = nullptr;
      }
      // Empty if forget() came in after the poll. It runs without the lock because the callback
      // may arm the watch again, and watchReadable() takes the same non-recursive mutex.
      if (ready) ready();
    }
  }
  std::mutex mu_;
  int fd_ = -1;
  std::function<void()> ready_;
  bool held_ = false;
  bool forgotten_ = false;
  bool done_ = false;
  // Initialised before thread_, since members are built in the order of their declaration and the
  // thread polls this descriptor at once.
  int wake_;
  // Must stay the last member: the thread starts in the constructor's initialiser list and reads
  // the members above, which have to be initialised by then.
  std::thread thread_;
};

// The bus is shared by the tests of the suite, while the connection is new for each test. What one
// test exports therefore disappears with its connection, and tests can reuse paths such as /echo
// or /order.
class DbusTest : public ::testing::Test {
 protected:
  // A failed assertion here just returns and leaves bus_ empty; the first check in SetUp then
  // fails the tests one by one instead of letting them use a null bus.
  static void SetUpTestSuite() {
    auto b = kvtest::PrivateBus::start();
    ASSERT_TRUE(b) << b.error().text();
    bus_ = std::move(*b);
  }
  // Done explicitly, because bus_ is static and would otherwise live until the process ends.
  static void TearDownTestSuite() { bus_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(bus_);
    auto c = Connection::openAddress(bus_->address());
    ASSERT_TRUE(c) << c.error().text();
    conn = *c;
    // The unique name the bus gave this connection. Calls are addressed to it, so a test needs no
    // well-known name to be reachable.
    me = conn->uniqueName();
  }
  void TearDown() override {
    // The pointer is null if SetUp failed before it opened a connection; TearDown runs in that
    // case as well.
    if (conn) {
      EXPECT_TRUE(conn->close());
    }
  }

  // One python call description addressed to our connection.
  json to(const std::string& path, const std::string& iface, const std::string& member,
          const std::string& sig = "", json args = json::array()) const {
    // The keys are the ones the python script reads. Without `sig` and `args` this describes a
    // call with an empty body.
    return {{"dest", me},       {"path", path}, {"iface", iface},
            {"member", member}, {"sig", sig},   {"args", std::move(args)}};
  }
  // Runs the calls from a python3-dbus client; returns {"unique", "results"}.
  static json python(const std::vector<json>& calls, bool concurrent = false) {
    json request = {{"concurrent", concurrent}, {"calls", json(calls)}};
    // The request goes in on the child's standard input and the results come back on its output.
    // The call blocks the test for up to 60 seconds, so whatever must happen while the python
    // calls run needs a thread of its own.
    auto r = kvtest::run({kPython, kPeer, "calls"}, request.dump(), 60s);
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    // An empty object is returned so that there is something to compare; the expectation above has
    // already failed the test.
    if (!r) return json::object();
    EXPECT_EQ(r->status, 0) << r->err;
    // Parsing without exceptions turns malformed output into a discarded value instead of throwing
    // at this point.
    return json::parse(r->out, nullptr, false);
  }
  // A python peer in the background, once it has printed its first line.
  static kvtest::Child peer(std::vector<std::string> args, std::string* firstLine = nullptr) {
    args.insert(args.begin(), {kPython, kPeer});
    auto c = kvtest::Child::spawn(args);
    EXPECT_TRUE(c);
    // Blocks until the peer has printed something, so that a test does not call a peer that is
    // still starting. The child must be kept in a variable for as long as the test needs the peer.
    auto line = c->readLine();
    EXPECT_TRUE(line) << line.error().text();
    if (firstLine != nullptr && line) *firstLine = *line;
    return std::move(*c);
  }
  // A further connection to the same bus. Calls from it to `conn` cross the bus like those of a
  // foreign process, yet the test can use callAsync, timeouts and watches on it. TearDown does not
  // close it; it goes when its last shared pointer does.
  std::shared_ptr<Connection> client() const {
    auto c = Connection::openAddress(bus_->address());
    EXPECT_TRUE(c);
    return *c;
  }

  static inline std::unique_ptr<kvtest::PrivateBus> bus_;
  std::shared_ptr<Connection> conn;
  std::string me;
};

// The form in which the python client reports an error reply, used as the expected value.
json error(const std::string& name, const std::string& message) {
  return {{"error", name}, {"message", message}};
}
// `values` is the list of returned values: reply({"x"}) becomes {"reply": ["x"]}, and a method
// without results is expected as reply(json::array()).
json reply(json values) { return {{"reply", std::move(values)}}; }

// Pins the lookup rules. An object exported at the exact path decides alone, even if it lacks the
// interface: /a/b has no x.I2, so the call fails although /a serves x.I2 for its subtree. Below
// the exported paths, the nearest ancestor that exports that interface as a subtree answers.
TEST_F(DbusTest, LookupPrefersOwnObjectThenNearestSubTreePerInterface) {
  struct Reg {
    const char* path;
    const char* iface;
    bool subtree;
  };
  for (Reg r : {Reg{"/a", "x.I1", true}, Reg{"/a", "x.I2", true}, Reg{"/a/b", "x.I1", true},
                Reg{"/a/c", "x.I3", false}, Reg{"/n", "x.I1", false}}) {
    // The answer names the export it came from, for example "/a/b x.I1", so a row shows not just
    // that a call was answered but by which registration.
    std::string tag = std::string(r.path) + " " + r.iface;
    ASSERT_TRUE(
        conn->exportInterface(r.path, {r.iface, {answering("M", tag)}}, {.subtree = r.subtree}));
  }
  struct Row {
    const char* path;
    const char* iface;
    const char* member;
    json want;
  };
  // The two errors differ by whether something covers the path. /a/c/d lies in the subtree of /a,
  // so a call for x.I3 there, which /a/c exports without its subtree, is an unknown method. /n/m
  // lies under /n, which is no subtree, so it is an unknown object. An empty interface name finds
  // the method in x.I1.
  const Row rows[] = {
      {"/a", "x.I1", "M", reply({"/a x.I1"})},
      {"/a/z", "x.I1", "M", reply({"/a x.I1"})},
      {"/a/z/y", "x.I2", "M", reply({"/a x.I2"})},
      {"/a/b", "x.I1", "M", reply({"/a/b x.I1"})},
      {"/a/b", "x.I2", "M", error(kUnknownMethod, "Unknown method 'M'")},
      {"/a/b/q", "x.I1", "M", reply({"/a/b x.I1"})},
      {"/a/b/q", "x.I2", "M", reply({"/a x.I2"})},
      {"/a/c", "x.I3", "M", reply({"/a/c x.I3"})},
      {"/a/c", "x.I1", "M", error(kUnknownMethod, "Unknown method 'M'")},
      {"/a/c/d", "x.I1", "M", reply({"/a x.I1"})},
      {"/a/c/d", "x.I3", "M", error(kUnknownMethod, "Unknown method 'M'")},
      {"/n", "x.I1", "M", reply({"/n x.I1"})},
      {"/n/m", "x.I1", "M", error(kUnknownObject, "Unknown object '/n/m'")},
      {"/zz", "x.I1", "M", error(kUnknownObject, "Unknown object '/zz'")},
      {"/", "x.I1", "M", error(kUnknownObject, "Unknown object '/'")},
      {"/a", "", "M", reply({"/a x.I1"})},
      {"/a", "x.I1", "Nope", error(kUnknownMethod, "Unknown method 'Nope'")},
      {"/a", "org.freedesktop.DBus.Introspectable", "Introspect",
       error(kUnknownMethod, "Unknown method 'Introspect'")},
  };
  std::vector<json> calls;
  for (const auto& r : rows) calls.push_back(to(r.path, r.iface, r.member));
  // One client process makes all the calls, and its results have the order of the calls, so index
  // i belongs to row i.
  json out = python(calls);
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_EQ(out["results"][i], rows[i].want) << rows[i].path << " " << rows[i].iface;
  }
}

TEST_F(DbusTest, DefaultAnswersCarryTheirNamesAndTexts) {
  // Silent drops its call without an answer and Throws lets an exception escape; in both cases the
  // layer has to answer, or the caller would wait for its timeout. BadText tries two texts that
  // are not valid UTF-8. Both attempts must report failure and leave the call answerable, so that
  // the third answer arrives with the text "refused" rather than "sent".
  ASSERT_TRUE(conn->exportInterface(
      "/obj",
      {"x.Obj",
       {answering("M", "m"),
        {.name = "Silent", .in = "", .out = "", .handler = [](Call) {}},
        {.name = "Throws",
         .in = "",
         .out = "",
         .handler = [](Call) { throw std::runtime_error("handler broke"); }},
        {.name = "Fails",
         .in = "",
         .out = "",
         .handler = [](Call c) { (void)c.replyFailed("destination 'x' is not configured"); }},
        {.name = "BadText",
         .in = "",
         .out = "",
         .handler =
             [](Call c) {
               // Texts that are not UTF-8 cannot go on the wire; the call stays open.
               bool refused = !c.replyFailed("bad \xff text") && !c.reply(std::string("\xff"));
               (void)c.replyFailed(refused ? "refused" : "sent");
             }},
        {.name = "Custom", .in = "", .out = "", .handler = [](Call c) {
           (void)c.replyError(kUnknownMethod, "Unknown / invalid method");
         }}}}));
  const std::string props = "org.freedesktop.DBus.Properties";
  struct Row {
    json call;
    json want;
  };
  // No properties are exported, yet the Properties interface responds at an exported path: Get and
  // Set name the unknown property, and GetAll gives an empty map. A Get with one string instead of
  // two is turned down for its signature, and an unexported path is reported as an unknown object
  // first.
  const Row rows[] = {
      {to("/obj", "x.Obj", "Nope"), error(kUnknownMethod, "Unknown method 'Nope'")},
      {to("/obj", "x.Other", "M"), error(kUnknownMethod, "Unknown method 'M'")},
      {to("/nothing/here", "x.Obj", "M"), error(kUnknownObject, "Unknown object '/nothing/here'")},
      {to("/obj", props, "Get", "ss", {"x.Obj", "Volume"}),
       error(kUnknownProperty, "Unknown property 'Volume'")},
      {to("/obj", props, "Set", "ssv", {"x.Obj", "Volume", 3}),
       error(kUnknownProperty, "Unknown property 'Volume'")},
      {to("/obj", props, "GetAll", "s", {"x.Obj"}), reply({json::object()})},
      {to("/obj", props, "Get", "s", {"x.Obj"}),
       error(kInvalidArgs,
             "Invalid arguments 's' to call org.freedesktop.DBus.Properties.Get(), expecting "
             "'ss'.")},
      {to("/nothing", props, "GetAll", "s", {"x.Obj"}),
       error(kUnknownObject, "Unknown object '/nothing'")},
      {to("/obj", "org.freedesktop.DBus.Peer", "Ping"), reply(json::array())},
      {to("/obj", "x.Obj", "Silent"), error(kFailed, "dbus: the method call was not answered")},
      {to("/obj", "x.Obj", "Throws"), error(kFailed, "handler broke")},
      {to("/obj", "x.Obj", "Fails"), error(kFailed, "destination 'x' is not configured")},
      {to("/obj", "x.Obj", "Custom"), error(kUnknownMethod, "Unknown / invalid method")},
      {to("/obj", "x.Obj", "BadText"), error(kFailed, "refused")},
  };
  std::vector<json> calls;
  for (const auto& r : rows) calls.push_back(r.call);
  json out = python(calls);
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_EQ(out["results"][i], rows[i].want) << rows[i].call.dump();
  }
}

// A caller may mark its call as wanting no reply. The handler need not know: its reply() must
// report success although nothing is sent back.
TEST_F(DbusTest, CallThatWantsNoReplyIsAnsweredByNotAnswering) {
  std::promise<std::string> result;
  ASSERT_TRUE(conn->exportInterface(
      "/quiet", {"x.Q",
                 {{.name = "Note",
                   .in = "s",
                   .out = "s",
                   .handler =
                       [&](Call c) {
                         auto r = c.reply(std::get<0>(c.args<std::string>().value()));
                         result.set_value(r ? "ok" : r.error().text());
                       }},
                  answering("Sync", "synced")}}));
  json quiet = to("/quiet", "x.Q", "Note", "s", {"hi"});
  // The client then does not wait for an answer and reports {"sent": true}. The Sync call after it
  // shows that the connection goes on working.
  quiet["noreply"] = true;
  json out = python({quiet, to("/quiet", "x.Q", "Sync")});
  EXPECT_EQ(out["results"][0], json({{"sent", true}}));
  EXPECT_EQ(out["results"][1], reply({"synced"}));
  // Taking the future after the value may have been set is fine, as the promise keeps the result
  // for it. The wait is needed because the client may finish before the handler has.
  auto f = result.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), "ok");
}

// The declared `in` signature is compared with the message before the handler is started, which is
// why handlers can take the value of args() without testing it first.
TEST_F(DbusTest, WrongSignatureIsRefusedBeforeTheHandler) {
  std::atomic<int> ran{0};
  ASSERT_TRUE(conn->exportInterface(
      "/sig", {"x.Sig", {{.name = "Add", .in = "si", .out = "s", .handler = [&](Call c) {
                            ++ran;
                            auto [s, i] = c.args<std::string, std::int32_t>().value();
                            (void)c.reply(fmt::format("{}{}", s, i));
                          }}}}));
  struct Row {
    const char* sig;
    json args;
  };
  // Covers an empty body, one that is too short, swapped types, one argument too many, and an
  // int64 where an int32 is declared. Numbers are not converted: "sx" is refused for "si".
  const Row wrong[] = {
      {"", json::array()}, {"s", {"a"}}, {"is", {1, "a"}}, {"sii", {"a", 1, 2}}, {"sx", {"a", 1}}};
  std::vector<json> calls;
  for (const auto& r : wrong) calls.push_back(to("/sig", "x.Sig", "Add", r.sig, r.args));
  // One correct call comes last, so the final count of 1 proves both that the wrong ones did not
  // run the handler and that the right one did.
  calls.push_back(to("/sig", "x.Sig", "Add", "si", {"n", 7}));
  json out = python(calls);
  for (std::size_t i = 0; i < std::size(wrong); ++i) {
    EXPECT_EQ(out["results"][i]["error"], kInvalidArgs) << wrong[i].sig;
    EXPECT_EQ(
        out["results"][i]["message"],
        fmt::format("Invalid arguments '{}' to call x.Sig.Add(), expecting 'si'.", wrong[i].sig));
  }
  EXPECT_EQ(out["results"][std::size(wrong)], reply({"n7"}));
  EXPECT_EQ(ran.load(), 1);
}

// Sends a struct array with a nested dictionary through the python client and back as another
// struct array, so reading and writing of containers inside containers are both covered.
TEST_F(DbusTest, ReadsAndWritesNestedArguments) {
  using Props = std::map<std::string, std::string>;
  using Track = std::tuple<std::string, std::string, std::string, std::int64_t, bool, Props>;
  using Row = std::tuple<ObjectPath, std::int32_t, std::string, std::string>;
  ASSERT_TRUE(conn->exportInterface(
      "/rec",
      {"x.Rec",
       {{.name = "Start", .in = "sa{ss}a(sssxba{ss})", .out = "a(oiss)", .handler = [](Call c) {
           auto a = c.args<std::string, Props, std::vector<Track>>();
           if (!a) {
             (void)c.replyFailed(a.error().text());
             return;
           }
           // References into `a`, which owns the decoded values and lives until the handler
           // returns.
           auto& [id, meta, tracks] = *a;
           std::vector<Row> rows;
           for (const auto& [tid, ch, mime, dur, nonKey, mp] : tracks) {
             // The size is read while the arguments are built, before the row is added, so the
             // rows are numbered 0, 1 and so on.
             rows.emplace_back(ObjectPath{"/rec/" + tid}, std::int32_t(rows.size()),
                               fmt::format("{}:{}:{}:{}", ch, mime, dur, nonKey),
                               fmt::format("{}={}", mp.size(), meta.at("k")));
           }
           (void)c.reply(rows);
         }}}}));
  // 9000000000 does not fit into 32 bits and -1 needs the sign, so a narrowing in the int64 field
  // would show. The first track has two extra entries and the metadata maps k to v, which gives
  // "2=v"; the second has an empty dictionary and gives "0=v".
  json tracks = {{"v1", "0", "video/h264", 9000000000LL, true, {{"a", "1"}, {"b", "2"}}},
                 {"a1", "1", "audio/aac", -1, false, json::object()}};
  json out =
      python({to("/rec", "x.Rec", "Start", "sa{ss}a(sssxba{ss})", {"s1", {{"k", "v"}}, tracks})});
  EXPECT_EQ(out["results"][0], reply({{{"/rec/v1", 0, "0:video/h264:9000000000:true", "2=v"},
                                       {"/rec/a1", 1, "1:audio/aac:-1:false", "0=v"}}}));
}

TEST_F(DbusTest, IntrospectReturnsTheOwnDocumentVerbatimAtTheExactPathOnly) {
  // Tabs, line breaks and a trailing blank are part of the text. A layer that parsed and reprinted
  // the document would change them and fail the comparison.
  const std::string doc =
      "<node> <interface name=\"x.Rec1\">\n"
      "\t<method name=\"Start\">\n\t\t<arg name=\"id\" type=\"s\" direction=\"in\"/>\n"
      "\t\t<arg name=\"path\" type=\"o\" direction=\"out\"/>\n\t\t<arg name=\"more\" "
      "type=\"b\" direction=\"out\"/>\n\t</method>\n</interface>\n\t<interface "
      "name=\"org.freedesktop.DBus.Introspectable\">\n\t\t<method name=\"Introspect\">\n\t\t\t"
      "<arg name=\"out\" direction=\"out\" type=\"s\"/>\n\t\t</method>\n\t</interface>\n"
      "</node> ";
  // The interface covers the subtree but the introspection document does not. /rec/below therefore
  // answers Start, while Introspect there is an unknown method.
  ASSERT_TRUE(
      conn->exportInterface("/rec", {"x.Rec1", {answering("Start", "x")}}, {.subtree = true}));
  ASSERT_TRUE(conn->exportIntrospection("/rec", doc));
  const std::string intro = "org.freedesktop.DBus.Introspectable";
  json out = python({to("/rec", intro, "Introspect"), to("/rec/below", intro, "Introspect"),
                     to("/rec/below", "x.Rec1", "Start")});
  EXPECT_EQ(out["results"][0], reply({doc}));
  EXPECT_EQ(out["results"][1], error(kUnknownMethod, "Unknown method 'Introspect'"));
  EXPECT_EQ(out["results"][2], reply({"x"}));
}

TEST_F(DbusTest, GeneratedIntrospectKeepsDeclarationOrderAndUnnamedOuts) {
  // Builds a method whose two outputs have no names. In the generated text such an output appears
  // without a name attribute, which the expected document shows for types i and s.
  auto m = [](std::string name, std::string in, std::vector<std::string> names) {
    return Method{.name = std::move(name),
                  .in = std::move(in),
                  .out = "is",
                  .handler = [](Call c) { (void)c.reply(0, std::string("{}")); },
                  .inNames = std::move(names)};
  };
  ASSERT_TRUE(
      conn->exportInterface("/cfg", {"x.Cfg1",
                                     {m("Get", "ssss", {"id", "version", "path", "request"}),
                                      m("Backup", "sss", {"id", "version", "request"}),
                                      {.name = "CUUpdated",
                                       .in = "as",
                                       .out = "",
                                       .handler = [](Call c) { (void)c.reply(); },
                                       .inNames = {"cu_updates"}}}}));
  ASSERT_TRUE(conn->exportGeneratedIntrospection("/cfg"));
  // Exported two levels below /cfg, and after introspection was switched on there. The document
  // must be made from the exports present when it is asked for, and it lists only the next path
  // element, "child", not "child/deeper".
  ASSERT_TRUE(conn->exportInterface("/cfg/child/deeper", {"x.Other", {answering("M", "m")}}));
  // Compared character by character, including indentation and order: the methods as declared,
  // then the standard interfaces, then the child nodes. The signature "ssss" becomes four
  // arguments, whereas "as" is one complete type and stays a single argument.
  const std::string want =
      R"(<!DOCTYPE node PUBLIC "-//freedesktop//DTD D-BUS Object Introspection 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd">
<node>
  <interface name="x.Cfg1">
    <method name="Get">
      <arg name="id" type="s" direction="in"/>
      <arg name="version" type="s" direction="in"/>
      <arg name="path" type="s" direction="in"/>
      <arg name="request" type="s" direction="in"/>
      <arg type="i" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
    <method name="Backup">
      <arg name="id" type="s" direction="in"/>
      <arg name="version" type="s" direction="in"/>
      <arg name="request" type="s" direction="in"/>
      <arg type="i" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
    <method name="CUUpdated">
      <arg name="cu_updates" type="as" direction="in"/>
    </method>
  </interface>
  <interface name="org.freedesktop.DBus.Introspectable">
    <method name="Introspect">
      <arg name="xml_data" type="s" direction="out"/>
    </method>
  </interface>
  <interface name="org.freedesktop.DBus.Properties">
    <method name="Get">
      <arg name="interface_name" type="s" direction="in"/>
      <arg name="property_name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="GetAll">
      <arg name="interface_name" type="s" direction="in"/>
      <arg name="props" type="a{sv}" direction="out"/>
    </method>
    <method name="Set">
      <arg name="interface_name" type="s" direction="in"/>
      <arg name="property_name" type="s" direction="in"/>
      <arg name="value" type="v" direction="in"/>
    </method>
  </interface>
  <interface name="org.freedesktop.DBus.Peer">
    <method name="Ping"/>
    <method name="GetMachineId">
      <arg name="machine_uuid" type="s" direction="out"/>
    </method>
  </interface>
  <node name="child"/>
</node>
)";
  json out = python({to("/cfg", "org.freedesktop.DBus.Introspectable", "Introspect")});
  EXPECT_EQ(out["results"][0], reply({want}));
}

TEST_F(DbusTest, PassedFdOutlivesTheMessage) {
  // mkstemp writes the final name into this buffer, so it has to be a writable array and not a
  // string literal.
  char path[] = "/tmp/kv-fd-XXXXXX";
  int tmp = mkstemp(path);
  ASSERT_GE(tmp, 0);
  const std::string content = "chunk bytes \x01\x02";
  ASSERT_EQ(write(tmp, content.data(), content.size()), ssize_t(content.size()));
  ::close(tmp);

  std::promise<Fd> got;
  // The descriptor is read as an Fd, which owns it. It is handed to the test after the reply, so
  // the test uses it when the message that brought it has been dealt with.
  ASSERT_TRUE(conn->exportInterface(
      "/seg", {"x.Seg1", {{.name = "AddChunkFd", .in = "sh", .out = "b", .handler = [&](Call c) {
                             auto args = c.args<std::string, Fd>();
                             ASSERT_TRUE(args) << args.error().text();
                             (void)c.reply(false);
                             // Fd is moved into the promise, so ownership passes to the test and
                             // the descriptor is not closed when `args` goes away.
                             got.set_value(std::move(std::get<1>(*args)));
                           }}}}));
  json out = python({to("/seg", "x.Seg1", "AddChunkFd", "sh", {"t", {{"fd", path}}})});
  // The name can go once the client is done; the file itself lives on as long as a descriptor
  // refers to it.
  unlink(path);
  EXPECT_EQ(out["results"][0], reply({false}));
  // The python client has exited and the call is answered and released: the fd is still ours.
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  Fd fd = f.get();
  ASSERT_TRUE(fd);
  // A received descriptor must not leak into child processes, and this suite starts several.
  EXPECT_EQ(fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  std::string back(64, '\0');
  // Reads from offset 0 whatever the current file position is. The buffer is longer than the
  // content, so extra bytes would be noticed after the resize.
  ssize_t n = pread(fd.get(), back.data(), back.size(), 0);
  ASSERT_GE(n, 0);
  back.resize(std::size_t(n));
  EXPECT_EQ(back, content);
}

// A descriptor read as the message carries it is the message's own, no copy: it stays open for
// as long as the kept message does, after the answer too, and closes with it.
TEST_F(DbusTest, KeptMessageHoldsItsDescriptorWithoutACopy) {
  char path[] = "/tmp/kv-fd-XXXXXX";
  int tmp = mkstemp(path);
  ASSERT_GE(tmp, 0);
  const std::string content = "kept bytes";
  ASSERT_EQ(write(tmp, content.data(), content.size()), ssize_t(content.size()));
  ::close(tmp);

  std::promise<std::pair<int, std::shared_ptr<const void>>> got;
  ASSERT_TRUE(conn->exportInterface(
      "/seg", {"x.Seg1", {{.name = "AddChunkFd", .in = "sh", .out = "b", .handler = [&](Call c) {
                             // MessageFd carries just the number. It owns nothing, so the number
                             // is good only while the message is.
                             auto args = c.args<std::string, MessageFd>();
                             ASSERT_TRUE(args) << args.error().text();
                             // Takes a share in the message before the reply. Without it the
                             // descriptor could be closed as soon as the handler is finished, and
                             // the test would read from a dead number.
                             auto kept = c.keep();
                             (void)c.reply(false);
                             got.set_value({std::get<1>(*args).fd, std::move(kept)});
                           }}}}));
  json out = python({to("/seg", "x.Seg1", "AddChunkFd", "sh", {"t", {{"fd", path}}})});
  unlink(path);
  EXPECT_EQ(out["results"][0], reply({false}));
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  auto [fd, kept] = f.get();
  ASSERT_GE(fd, 0);
  std::string back(64, '\0');
  ssize_t n = pread(fd, back.data(), back.size(), 0);
  ASSERT_GE(n, 0);
  back.resize(std::size_t(n));
  EXPECT_EQ(back, content);
  // Drops the last share. The descriptor must close with the message, which the failed fcntl with
  // EBADF shows; a copy made by the layer would have left the number usable at this point.
  kept.reset();
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST_F(DbusTest, SlowCallsRunAtTheSameTimeOnTheirOwnThreads) {
  Overlap overlap;
  ASSERT_TRUE(conn->exportInterface(
      "/slow", {"x.Slow", {{.name = "Sleep", .in = "", .out = "", .handler = [&](Call c) {
                              // Both calls stay inside until the other one is seen. If calls ran
                              // one after another, the first would leave after 200 rounds of 1 ms,
                              // the mark would stay at 1 and the test would fail instead of
                              // hanging.
                              overlap.enter();
                              // Wait until both calls are inside, or give up after a while.
                              for (int i = 0; i < 200 && overlap.most.load() < 2; ++i) {
                                std::this_thread::sleep_for(1ms);
                              }
                              overlap.leave();
                              (void)c.reply();
                            }}}}));
  // Sent concurrently: a client that waited for the first answer would not have both calls open at
  // the same time.
  json out = python({to("/slow", "x.Slow", "Sleep"), to("/slow", "x.Slow", "Sleep")}, true);
  EXPECT_EQ(out["results"], json({reply(json::array()), reply(json::array())}));
  EXPECT_EQ(overlap.most.load(), 2);
  auto threads = overlap.seen();
  EXPECT_EQ(threads.size(), 2u);
  // Handlers do not borrow the thread that made the export.
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST_F(DbusTest, BlockedHandlerDoesNotDelayOtherCalls) {
  std::promise<void> release;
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
  // Both calls go over this one connection, so the test also covers that an open call on the
  // calling side does not hold up the next one.
  auto other = client();
  std::promise<base::Result<Reply>> blocked;
  ASSERT_TRUE(other->callAsync({me, "/b", "x.B", "Block"}, {},
                               [&](base::Result<Reply> r) { blocked.set_value(std::move(r)); }));
  auto quick = other->call({me, "/b", "x.B", "Quick"}, 5s);
  ASSERT_TRUE(quick) << quick.error().text();
  EXPECT_EQ(quick->value<std::string>().value(), "quick");
  auto late = blocked.get_future();
  // Asked without waiting: the first call must still be open after the second has been answered,
  // otherwise the gate did not block anything and the test would prove nothing.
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
  // The one object is given to both exports, so its single place is shared: a call that runs at
  // /l1 leaves none for /l2.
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
  // callAsync returns before the handler has started. The test waits until the place is really
  // taken, for 10 seconds at most, since the second call could otherwise get it.
  for (int i = 0; i < 200 && limit->inFlight.load() == 0; ++i) std::this_thread::sleep_for(50ms);
  auto refused = other->call({me, "/l2", "x.L", "Block"}, 5s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(errorName(refused.error()), "x.Error.Busy");
  EXPECT_EQ(refused.error().text(), "busy, try again");
  release.set_value();
  auto late = blocked.get_future();
  ASSERT_EQ(late.wait_for(5s), std::future_status::ready);
  ASSERT_TRUE(late.get());
  // The reply is sent from inside the handler, so the caller can have its answer while the place
  // is still taken. Calling again without this wait could be refused.
  for (int i = 0; i < 200 && limit->inFlight.load() != 0; ++i) std::this_thread::sleep_for(50ms);
  // The gate has been open since the release, so this call passes through it and returns at once.
  auto again = other->call({me, "/l2", "x.L", "Block"}, 5s);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->value<std::string>().value(), "late");
}

TEST_F(DbusTest, ManyConcurrentCallsEachGetTheirOwnReply) {
  ASSERT_TRUE(conn->exportInterface(
      "/echo", {"x.Echo", {{.name = "Echo", .in = "iu", .out = "s", .handler = [](Call c) {
                              auto [i, delayMs] = c.args<std::int32_t, std::uint32_t>().value();
                              std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
                              (void)c.reply(fmt::format("echo {}", i));
                            }}}}));
  // A fixed seed gives the same delays in each run. Delays of 0 to 50 ms make the calls finish in
  // a different order from the one they were sent in, so a reply matched by position instead of by
  // call would be noticed.
  std::mt19937 rng(42);
  std::uniform_int_distribution<int> delay(0, 50);
  constexpr int kCalls = 500;
  std::vector<json> calls;
  for (int i = 0; i < kCalls; ++i)
    calls.push_back(to("/echo", "x.Echo", "Echo", "iu", {i, delay(rng)}));
  json out = python(calls, true);
  ASSERT_EQ(out["results"].size(), std::size_t(kCalls));
  for (int i = 0; i < kCalls; ++i) {
    EXPECT_EQ(out["results"][i], reply({fmt::format("echo {}", i)})) << i;
  }
}

// While one thread holds the bus (here: it is writing a call), another thread's asynchronous
// calls do not wait for it: they are handed to the holder, which sends them before it lets go,
// in the order they were made. One that cannot be sent tells its callback so, exactly once.
TEST_F(DbusTest, AsyncCallsAreHandedToTheThreadThatHoldsTheBus) {
  std::mutex mu;
  std::vector<std::string> arrived;
  // Run one at a time, the handler records the texts in the order the calls reached the
  // connection.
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
  // Makes one callback per call. `who` is captured by copy because the callback runs after this
  // function has returned, and the shared mutex is needed because callbacks and handler run on
  // other threads than the test.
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
  // A shared pointer to null still runs its deleter, so this serves as a scope guard. It is
  // declared after the two futures and thus destroyed before them; futures from std::async wait
  // for their thread on destruction, and the held thread ends only after the release. The catch
  // covers a gate that is already open.
  std::shared_ptr<void> letGo(nullptr, [&](void*) {
    try {
      release.set_value();
    } catch (const std::future_error&) {
    }
  });
  holder = std::async(std::launch::async,
                      [&] { return other->callAsync(say, 5s, answer("holder"), held); });
  // From here on the holder is inside the writing of its argument, so the calls that follow meet a
  // bus that is taken.
  ASSERT_EQ(writing.get_future().wait_for(5s), std::future_status::ready);
  // Each of these returns at once although the bus is held.
  handed = std::async(std::launch::async, [&] {
    for (const char* text : {"one", "two"}) {
      if (auto r = other->callAsync(say, 5s, answer(text), std::string(text)); !r) return r;
    }
    // Not UTF-8, so it cannot be written. The call is merely handed over at this point and
    // callAsync reports success; the failure can reach the caller only through the callback.
    return other->callAsync(say, 5s, answer("bad"), std::string("\xff"));
  });
  // Must finish while the gate is still shut. A callAsync that waited for the bus would run into
  // this limit.
  ASSERT_EQ(handed.wait_for(2s), std::future_status::ready);
  ASSERT_TRUE(handed.get());
  {
    // Nothing can have been sent yet, so no callback may have run, not even the one for the call
    // that will fail.
    std::lock_guard lk(mu);
    EXPECT_TRUE(answers.empty());
  }
  letGo.reset();
  ASSERT_TRUE(holder.get());
  std::unique_lock lk(mu);
  ASSERT_TRUE(cv.wait_for(lk, 5s, [&] { return answers.size() == 4; }));
  // The held call was being written first and so arrives first, then the handed-over ones in their
  // order. The bad one does not arrive.
  EXPECT_EQ(arrived, (std::vector<std::string>{"held", "one", "two"}));
  // Sorted by name, because the failure of the bad call is not ordered against the answers that
  // have to cross the bus.
  std::sort(answers.begin(), answers.end());
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_EQ(answers[0], "bad: dbus: cannot write the call: Invalid argument");
  EXPECT_EQ(answers[1], "holder: held");
  EXPECT_EQ(answers[2], "one: one");
  EXPECT_EQ(answers[3], "two: two");
  lk.unlock();
  // Leaves time for a second callback to turn up. The lock is released meanwhile, or such a
  // callback could not add its entry.
  std::this_thread::sleep_for(100ms);
  lk.lock();
  EXPECT_EQ(answers.size(), 4u);  // none told twice
}

// Many threads calling at once, each with several calls in flight: every call is answered once,
// and each thread's calls arrive in the order it made them.
TEST_F(DbusTest, CallsFromManyThreadsAtOnceAreAnsweredOnceAndArriveInTheirOrder) {
  constexpr int kThreads = 8, kCalls = 200, kInFlight = 8;
  // The number of the last call seen per caller, starting at -1 so that call 0 is the expected
  // first one. It needs no lock, because in-place handlers run on the one thread that reads the
  // connection.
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
                                             // With last[t] = 4 the next call has to be number 5.
                                             // A 6 counts as one error, and because last[t] is
                                             // then set to 6, a single gap is not counted again
                                             // for the calls after it.
                                             if (i != last[t] + 1) ++outOfOrder;
                                             last[t] = i;
                                             (void)c.reply(i);
                                           }}}},
                                    {.dispatch = Dispatch::InPlace}));
  auto other = client();
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  // How often call i of thread t was answered. The final check wants exactly 1, so a lost answer
  // (0) and a doubled one (2) both fail.
  std::vector<std::vector<int>> got(kThreads, std::vector<int>(kCalls, 0));
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mutex mu;
      std::condition_variable cv;
      int inFlight = 0;
      for (int i = 0; i < kCalls; ++i) {
        {
          std::unique_lock lk(mu);
          // Holds the thread back while it has 8 calls open. The calls overlap without the whole
          // load being queued at once.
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
              // Notified with the mutex still held: `mu` and `cv` live on the caller thread's
              // stack, and that thread leaves as soon as it sees zero. After an unlock it could
              // destroy `cv` before the notification reaches it.
              cv.notify_all();
            },
            std::int32_t(t), std::int32_t(i));
        // A call that was refused straight away gets no callback here, so its place is given back
        // by hand. Without that the final wait for zero would not end.
        if (!sent) {
          ++failed;
          std::lock_guard lk(mu);
          --inFlight;
        }
      }
      std::unique_lock lk(mu);
      // The callbacks refer to this thread's local variables, so it must not return before the
      // last of them has run.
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

// How many calls each thread of a stress test makes (KV_DBUS_STRESS_CALLS, for a longer run).
int stressCalls(int otherwise) {
  const char* v = std::getenv("KV_DBUS_STRESS_CALLS");
  // atoi gives 0 for text that is no number, so an unset, malformed, zero or negative value falls
  // back to the caller's default.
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
  // The range check comes before the index, so a damaged thread number is counted as an error
  // instead of reaching outside the vector. Arrivals 0, 1, 3, 4 count one error, while 0, 2, 1, 3
  // count three. `arrived` is raised before the reply, so the total is complete once the callers
  // have their answers.
  void note(const Call& c, std::int32_t t, std::int32_t i) {
    if (t < 0 || std::size_t(t) >= last.size() || i != last[std::size_t(t)] + 1) ++outOfOrder;
    if (t >= 0 && std::size_t(t) < last.size()) last[std::size_t(t)] = i;
    ++arrived;
    (void)c.reply();
  }
  // The handlers capture `this`, so the recorder must not move or go away while calls may still
  // arrive.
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
                // The descriptor is decoded to match the declared "iih" but is not used. Order is
                // judged by the two numbers alone, so both methods continue the same sequence per
                // thread.
                auto [t, i, fd] = c.args<std::int32_t, std::int32_t, MessageFd>().value();
                note(c, t, i);
              }}}};
  }
};

// Calls in flight of one thread, at most `most` at once.
struct InFlight {
  // Belongs to one caller thread, which calls enter() before each asynchronous call, while leave()
  // runs from the callbacks.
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
  // Called once per enter(), either from the reply callback or by the sender when callAsync itself
  // fails. A missing call would make drain() wait forever. The notification is given under the
  // lock for the same reason as in the test above: the owner may destroy the object right after
  // drain().
  void leave(bool ok) {
    if (!ok) ++failed;
    std::lock_guard lk(mu);
    --now;
    cv.notify_all();
  }
  // The callback keeps a plain pointer to this object, so drain() has to be called before the
  // object goes out of scope.
  ReplyCallback done() {
    return [this](base::Result<Reply> r) { leave(bool(r)); };
  }
  void drain() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return now == 0; });
  }
};

// Blocking calls, asynchronous calls and asynchronous calls with a descriptor, mixed, from
// several threads at once: each thread's calls reach the handler in the order it made them,
// whether a call went out on its own thread or was handed to the thread that held the bus.
TEST_F(DbusTest, MixedCallsFromManyThreadsArriveInTheOrderEachThreadMadeThem) {
  constexpr int kThreads = 6, kInFlight = 16;
  // 3000 calls per thread unless the environment asks for another number.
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
      // Seeded with the thread number, so the threads mix the kinds differently but the same way
      // in each run.
      std::mt19937 rng{std::uint32_t(t)};
      for (std::int32_t i = 0; i < calls; ++i) {
        // Mostly asynchronous calls, each kind right after the others.
        const auto kind = rng() % 32;
        // Of the 32 values, 0 is a blocking call, 1 to 7 carry a descriptor and the other 24 are
        // plain asynchronous calls. A blocking call takes the next number in the same sequence, so
        // it must not overtake asynchronous calls that the thread made before it and that may
        // still be with another thread.
        if (kind == 0) {
          if (!other->call(note, 10s, std::int32_t(t), i)) ++failed;
          continue;
        }
        flight.enter();
        auto sent = kind < 8 ? other->callAsync(noteFd, 10s, flight.done(), std::int32_t(t), i, fd)
                             : other->callAsync(note, 10s, flight.done(), std::int32_t(t), i);
        if (!sent) flight.leave(false);
      }
      // Afterwards no callback is left that could use `flight`, and its count of failures is
      // final.
      flight.drain();
      failed += flight.failed.load();
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failed.load(), 0);
  // Order alone would not reveal calls missing at the end of a thread's sequence; the total does.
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
  // One slot per caller thread, written by that thread alone and read after the join, so no lock
  // is needed.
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
      // Switches the counting on for this thread. From here on, a stamp with another thread's
      // number that is written during its callAsync counts as work done for others.
      Stamp::writer = t;
      for (std::int32_t i = 0; i < calls; ++i) {
        flight.enter();
        // Reset before each call, so the recorded maximum is what a single callAsync had to write
        // for others and not a sum over the run.
        Stamp::othersWritten = 0;
        const auto t0 = Clock::now();
        auto sent = other->callAsync(note, 30s, flight.done(), Stamp{t, i});
        longest[t] = std::max(longest[t], Clock::now() - t0);
        mostForOthers[t] = std::max(mostForOthers[t], Stamp::othersWritten);
        if (!sent) flight.leave(false);
      }
      // Taken before the drain, so the measured phase covers the sending and not the wait for the
      // replies.
      end[t] = Clock::now();
      Stamp::writer = -1;
      flight.drain();
      failed += flight.failed.load();
    });
  }
  for (auto& th : threads) th.join();
  const auto sendPhase = *std::max_element(end.begin(), end.end()) - start;
  const auto most = *std::max_element(longest.begin(), longest.end());
  // Printed for information. The times depend on the machine, so no expectation is tied to them;
  // the check that counts is the number of foreign calls written.
  std::printf("%d x %d calls: send phase %.1f ms, longest callAsync %.2f ms (%.3f of it)\n",
              kThreads, calls, std::chrono::duration<double, std::milli>(sendPhase).count(),
              std::chrono::duration<double, std::milli>(most).count(),
              std::chrono::duration<double>(most) / std::chrono::duration<double>(sendPhase));
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(recorder.arrived.load(), kThreads * calls);
  EXPECT_EQ(recorder.outOfOrder.load(), 0);
  EXPECT_LE(*std::max_element(mostForOthers.begin(), mostForOthers.end()), kMostForOthers);
}

TEST_F(DbusTest, OneAtATimeNeverOverlapsCalls) {
  // Twenty calls sent together must leave the mark at 1.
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
                                             // Keeps a call inside long enough that a second one
                                             // running beside it would be caught by the mark.
                                             std::this_thread::sleep_for(5ms);
                                             overlap.leave();
                                             // Counted before the reply, so the number is complete
                                             // once the client has its answers.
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
  // One export uses the default dispatch and the other one OneAtATime, since the two halves of the
  // test look at different things: the reuse of threads, and the order.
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
    // The answer can arrive before the handler's thread is free again, and without a pause the
    // next call might need another thread.
    std::this_thread::sleep_for(50ms);
  }
  {
    std::lock_guard lk(mu);
    // Ten calls may use up to three threads. The slack allows for a thread that was not yet back
    // when the next call came, while one thread per call would give ten.
    EXPECT_LE(threads.size(), 3u);
    EXPECT_EQ(threads.count(::gettid()), 0u);
  }
  // Sent one after the other without waiting: the queue runs them as they arrived.
  constexpr int kCalls = 50;
  std::atomic<int> answered{0};
  for (std::int32_t i = 0; i < kCalls; ++i) {
    ASSERT_TRUE(other->callAsync(
        {me, "/order", "x.Order", "Step"}, 10s,
        [&](base::Result<Reply> r) {
          EXPECT_TRUE(r) << r.error().text();
          ++answered;
        },
        i));
  }
  // Polls the counter for up to 10000 rounds of 1 ms. The callbacks refer to local variables, so
  // the test wants them finished before it goes on.
  for (int i = 0; i < 10000 && answered.load() < kCalls; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(answered.load(), kCalls);
  std::lock_guard lk(mu);
  ASSERT_EQ(order.size(), std::size_t(kCalls));
  for (int i = 0; i < kCalls; ++i) EXPECT_EQ(order[std::size_t(i)], i);
}

TEST_F(DbusTest, ExecutorPolicyHandsCallsToTheCallersExecutor) {
  // A one-thread executor of the test's own.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> tasks;
  bool quit = false;
  // Takes one task at a time from the front. The mutex is held except while waiting and while a
  // task runs.
  std::thread worker([&] {
    std::unique_lock lk(mu);
    for (;;) {
      cv.wait(lk, [&] { return quit || !tasks.empty(); });
      // Ends only when the queue is empty, so tasks that were already queued when `quit` was set
      // are still run.
      if (tasks.empty()) return;
      auto t = std::move(tasks.front());
      tasks.pop_front();
      // Unlocked for the run, so that further tasks can be queued meanwhile; the executor below
      // takes the same mutex.
      lk.unlock();
      t();
      lk.lock();
    }
  });
  // Queues the task and returns without running it. The layer's thread is thus not used for the
  // handler, which the id comparison in the handler confirms.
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
  EXPECT_EQ(onWorker.load(), 2);
  {
    // Set after the answers have come in. The worker must be joined before the end of the test,
    // because destroying a joinable std::thread terminates the process.
    std::lock_guard lk(mu);
    quit = true;
    cv.notify_one();
  }
  worker.join();
  // The Executor policy without an executor has nowhere to run its calls, so the export is refused
  // at once instead of failing at the first call.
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
  std::set<std::thread::id> inPlace, handedOn;
  // Records the current thread in one of the two sets. They are compared at the end to show which
  // part of a handler ran where.
  auto note = [&](std::set<std::thread::id>& where) {
    std::lock_guard lk(mu);
    where.insert(std::this_thread::get_id());
  };
  auto limit = std::make_shared<CallLimit>(1, "x.Error.Busy", "busy");
  Method now{.name = "Now", .in = "", .out = "s", .handler = [&](Call c) {
               note(inPlace);
               (void)c.reply(std::string("now"));
             }};
  // Runs in two parts: the first on the thread that reads the connection, the second wherever
  // handOn puts it. Waiting on the gate in the first part would stop the reading of every later
  // call.
  Method later{.name = "Later", .in = "", .out = "s", .handler = [&, gate](Call c) {
                 note(inPlace);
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
  for (int i = 0; i < 200 && limit->inFlight.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  // The first part of Later has long returned, but the call counts as in flight until the part
  // handed on is finished, so the single place is still taken.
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
  // As in the limit test, the answer comes before the place is free.
  for (int i = 0; i < 200 && limit->inFlight.load() != 0; ++i) std::this_thread::sleep_for(10ms);
  // No wait is needed between these calls: an in-place handler has returned before its thread
  // takes up the next message.
  for (int i = 0; i < 3; ++i) {
    auto n = other->call({me, "/ip", "x.IP", "Now"}, 5s);
    ASSERT_TRUE(n) << n.error().text();
    EXPECT_EQ(n->value<std::string>().value(), "now");
  }
  std::lock_guard lk(mu);
  // Holds the ids from Later's first part and from the three Now calls, so one id means that they
  // shared a thread.
  EXPECT_EQ(inPlace.size(), 1u) << "in-place handlers ran on more than the loop thread";
  EXPECT_EQ(inPlace.count(std::this_thread::get_id()), 0u);
  ASSERT_EQ(handedOn.size(), 1u);
  EXPECT_EQ(inPlace.count(*handedOn.begin()), 0u) << "the rest ran on the loop thread";
}

// In-place and handed-on handlers whose blocking rest is answered later still answer every call:
// a burst of both kinds, the handed-on ones released together.
TEST_F(DbusTest, InPlaceBurstAnswersEveryCallOnce) {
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
                                             // Even numbers are answered in place, odd ones are
                                             // handed on and block. Call 4 gives "now 4" and call
                                             // 5 gives "later 5".
                                             if (i % 2 == 0) {
                                               (void)c.reply(fmt::format("now {}", i));
                                               return;
                                             }
                                             c.handOn([gate, &onHold, i](Call rest) {
                                               ++onHold;
                                               gate.wait();
                                               (void)rest.reply(fmt::format("later {}", i));
                                             });
                                           }}}},
                                    {.dispatch = Dispatch::InPlace}));
  constexpr int kCalls = 60;
  std::thread releaser([&] {
    // Waits until the 30 odd calls are blocked at the same time, or 5 seconds at most, and then
    // frees them together. It needs its own thread because python() below blocks the test until
    // the last answer, and the answers depend on this release.
    for (int i = 0; i < 500 && onHold.load() < kCalls / 2; ++i) std::this_thread::sleep_for(10ms);
    release.set_value();
  });
  std::vector<json> calls;
  for (int i = 0; i < kCalls; ++i) calls.push_back(to("/burst", "x.Burst", "Echo", "i", {i}));
  json out = python(calls, true);
  releaser.join();
  ASSERT_EQ(out["results"].size(), std::size_t(kCalls));
  for (int i = 0; i < kCalls; ++i) {
    EXPECT_EQ(out["results"][i], reply({fmt::format("{} {}", i % 2 == 0 ? "now" : "later", i)}))
        << i;
  }
}

// Messages that other threads let go of while the loop thread holds the bus (reading and
// answering in-place calls) are dropped all the same: every descriptor they carried is closed,
// with the bus idle afterwards.
TEST_F(DbusTest, MessagesLetGoOnOtherThreadsAreAllDropped) {
  // The file stays empty; what matters is its name, by which the open descriptors are recognised
  // at the end.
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
                                             // The number is noted for the later search, and the
                                             // message is kept so that its descriptor stays open
                                             // after the reply.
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
    // Moves the shares into a vector that the handlers do not touch, so the droppers can work on
    // it without the mutex.
    toDrop.swap(kept);
  }
  std::vector<json> pings(3000, to("/keep", "x.Keep", "Ping"));
  std::thread flood([&] { (void)python(pings, true); });
  // Lets the flood get going before the first message is dropped, with a limit of 5 seconds.
  for (int i = 0; i < 1000 && pinged.load() < 100; ++i) std::this_thread::sleep_for(5ms);
  std::vector<std::thread> droppers;
  for (int t = 0; t < 8; ++t) {
    droppers.emplace_back([&, t] {
      // Thread t takes the entries t, t + 8, t + 16 and so on, so the 200 messages are split into
      // 25 per thread and no entry is touched twice.
      for (std::size_t i = std::size_t(t); i < toDrop.size(); i += 8) {
        // Spreads the releases over time, so that they fall into different moments of the loop
        // thread's work.
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        // Moved into a temporary that is reset here, so the last share ends on this thread and not
        // when the vector is destroyed later.
        std::shared_ptr<const void>(std::move(toDrop[i])).reset();
      }
    });
  }
  for (auto& d : droppers) d.join();
  // Read before joining the flood: it must be below 3000, or the bus was already quiet and the
  // droppers did not meet a busy loop thread.
  const int pingedWhileDropping = pinged.load();
  flood.join();
  EXPECT_LT(pingedWhileDropping, 3000) << "the flood ended before the messages were let go";

  // Descriptor numbers are reused, so the test looks for the file itself among what is open.
  auto stillOpen = [&] {
    int n = 0;
    for (int fd : fds) {
      char link[128];
      const std::string proc = fmt::format("/proc/self/fd/{}", fd);
      // readlink adds no terminating zero, so the length is used for the view. It fails for a
      // number that is closed. The path is searched rather than compared, because the file has
      // been unlinked and the system appends a mark to its name.
      const ssize_t len = readlink(proc.c_str(), link, sizeof link - 1);
      if (len > 0 &&
          std::string_view(link, std::size_t(len)).find("kv-fd-") != std::string_view::npos)
        ++n;
    }
    return n;
  };
  int open = stillOpen();
  // The messages may be dropped a little after their last share is gone, so the count gets up to a
  // second to reach zero. No calls are made meanwhile, so the dropping must not depend on new
  // traffic.
  for (int i = 0; i < 100 && open > 0; ++i) {
    std::this_thread::sleep_for(10ms);
    open = stillOpen();
  }
  EXPECT_EQ(open, 0) << "descriptors of dropped messages stayed open";
}

TEST_F(DbusTest, RequestNameSendsTheWireFlagsAndReturnsTheReplyCode) {
  struct Row {
    const char* holderFlags;  // "" = nobody holds the name
    std::uint32_t flags;
    std::uint32_t want;
  };
  // Flags 4 do not take the name from a holder, whatever flags that one used. Flags 6 take it from
  // a holder with flags 1 but not from one with flags 0. Both the request flags and the reply code
  // must pass through the layer unchanged.
  const Row rows[] = {
      {"", 4, 1}, {"0", 4, 3}, {"1", 4, 3}, {"1", 6, 1}, {"0", 6, 3},
  };
  int n = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(fmt::format("holder '{}', flags {}", r.holderFlags, r.flags));
    // A new name per row, so that an owner from an earlier row cannot influence the next one.
    std::string name = fmt::format("com.example.Held{}", n++);
    // Declared outside the block below, because the holder process has to live until the row is
    // checked.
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
      // Asking again as the owner is no error; it returns its own code.
      EXPECT_EQ(c->requestName(name, r.flags).value(), 4u);  // already the owner
      // Asked through the other connection, so it is the bus's view of the ownership that is
      // checked.
      EXPECT_EQ(conn->getNameOwner(name).value(), c->uniqueName());
    }
  }
}

TEST_F(DbusTest, SenderIsTheCallersUniqueName) {
  std::promise<std::string> seen;
  ASSERT_TRUE(conn->exportInterface(
      "/who", {"x.Who", {{.name = "Who", .in = "", .out = "", .handler = [&](Call c) {
                            // Set before the reply, so the value is there when the python client
                            // has finished.
                            seen.set_value(c.sender());
                            (void)c.reply();
                          }}}}));
  json out = python({to("/who", "x.Who", "Who")});
  EXPECT_EQ(seen.get_future().get(), out["unique"].get<std::string>());
  EXPECT_EQ(conn->requestName("com.example.Who", 4).value(), 1u);
  EXPECT_EQ(conn->getNameOwner("com.example.Who").value(), me);
  // A name without an owner is reported as an error with the bus's own error name, not as an empty
  // string.
  auto none = conn->getNameOwner("com.example.Nobody");
  ASSERT_FALSE(none);
  EXPECT_EQ(errorName(none.error()), "org.freedesktop.DBus.Error.NameHasNoOwner");
}

TEST_F(DbusTest, ClientCallTimesOutAgainstAPeerThatNeverAnswers) {
  // Kept in a variable so that the peer, and with it the name on the bus, lasts to the end of the
  // test. Without an owner the calls would fail for another reason than the timeout.
  auto mute = peer({"mute", "com.example.Mute"});
  auto r = conn->call({"com.example.Mute", "/x", "x.Mute", "Hello"}, 200ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ETIMEDOUT) << r.error().text();
  // The timeout shows up twice in the error: as the code ETIMEDOUT and as the D-Bus name NoReply.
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
  // Opened after the variable is set, and the variable stays set until the call is over, so the
  // result does not depend on when the library reads it.
  auto other = client();
  auto d = other->call({"com.example.Mute", "/x", "x.Mute", "Hello"}, {});
  // Removed before the assertions, since a failing ASSERT returns at once and would leave the
  // short default to the tests that follow.
  unsetenv("SYSTEMD_BUS_TIMEOUT");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().code(), ETIMEDOUT);
}

TEST_F(DbusTest, CallWithoutTimeoutWaitsPastTheDefault) {
  ASSERT_TRUE(conn->exportInterface(
      "/slow", {"x.Slow", {{.name = "Hello", .in = "", .out = "s", .handler = [](Call c) {
                              // One second is well above the default of 0.2 s set below and well
                              // below what would make the test slow.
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
  // Uses the same connection as the call that just timed out, so the short default still applies
  // to it and only kNoTimeout can explain the success.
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
  // The promises are owned jointly by the test and the callbacks. The long call is ended by the
  // close in TearDown, after this function's local variables are gone, so its callback must not
  // refer to them.
  auto shortOne = std::make_shared<std::promise<base::Result<Reply>>>();
  auto stillPending = longOne->get_future();
  ASSERT_TRUE(
      conn->callAsync({"com.example.Mute", "/x", "x.Mute", "Hello"}, 600s,
                      [longOne](base::Result<Reply> x) { longOne->set_value(std::move(x)); }));
  ASSERT_TRUE(
      conn->callAsync({"com.example.Mute", "/x", "x.Mute", "Hello"}, 200ms,
                      [shortOne](base::Result<Reply> x) { shortOne->set_value(std::move(x)); }));
  auto f = shortOne->get_future();
  // Twenty seconds is far more than the 200 ms asked for and far less than the 600 s of the other
  // call, so a timer left at the long deadline fails here without holding up the suite for ten
  // minutes.
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  auto r = f.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ETIMEDOUT);
  // The short deadline must not have ended the long call along with it.
  EXPECT_EQ(stillPending.wait_for(0s), std::future_status::timeout);
  // And a later call times out by the timer the loop sets again after the first one ran out.
  auto again = conn->call({"com.example.Mute", "/x", "x.Mute", "Hello"}, 200ms);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), ETIMEDOUT);
}

// A reply read by the watch of the loop that sent the call has its callback run there, once;
// method calls to the same connection are still answered meanwhile, and deadlines still end
// calls. A watch takes the reading over from one that has gone idle.
TEST_F(DbusTest, RepliesOfCallsSentWithAWatchAreReadOnTheWatchsThread) {
  ASSERT_TRUE(conn->exportInterface("/echo", {"x.Echo", {answering("Hello", "hi")}}));
  auto other = client();
  // An export on the calling connection, so that method calls can come in on the same socket whose
  // replies a watch reads.
  ASSERT_TRUE(other->exportInterface("/back", {"x.Back", {answering("Hello", "back")}}));
  auto mute = peer({"mute", "com.example.Mute"});
  auto first = std::make_shared<PollWatch>();
  auto second = std::make_shared<PollWatch>();
  // The thread a call's callback ran on.
  auto once = [&](const std::shared_ptr<PollWatch>& w) {
    // Local to one round and captured by reference; the wait below lets the callback set it before
    // the function returns.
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
  // The reading goes to the second watch and then back to the first, so a watch that has lost it
  // can also regain it.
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
    // Ten calls per watch, counting those whose callback ran on some other thread than the
    // watch's.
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
                                     // An error adds 100, so a value of 1 means one successful
                                     // answer; 2 would be a doubled callback and 100 a failed
                                     // call.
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
  // Time for a late second callback, which would raise a count above 1.
  std::this_thread::sleep_for(50ms);
  {
    std::lock_guard lk(mu);
    for (const auto& [i, n] : answers) EXPECT_EQ(n, 1) << i;
  }
  // The peer does not answer, so nothing arrives on the socket for the watch to read. The deadline
  // has to end the call all the same.
  std::promise<base::Result<Reply>> late;
  ASSERT_TRUE(other->callAsyncOn(first, {"com.example.Mute", "/x", "x.Mute", "Hello"}, 200ms,
                                 [&](base::Result<Reply> r) { late.set_value(std::move(r)); }));
  auto f = late.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  auto r = f.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ETIMEDOUT);
  EXPECT_TRUE(other->close());
  // Closing must release both watches, including the second one, which was not the last to read.
  // Otherwise a program loop would go on watching the descriptor of a closed connection.
  EXPECT_TRUE(first->forgotten());
  EXPECT_TRUE(second->forgotten());
}

// A watch whose loop stops coming round to it does not hold replies back: the loop thread takes
// the reading back.
TEST_F(DbusTest, AWatchThatIsHeldUpLosesTheReadingToTheLoopThread) {
  ASSERT_TRUE(conn->exportInterface("/echo", {"x.Echo", {answering("Hello", "hi")}}));
  auto other = client();
  auto w = std::make_shared<PollWatch>();
  // Makes one call through the watch and returns the id of the thread that ran its callback.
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
  // The first replies may still be read by the loop thread, so two calls are made without looking
  // at their thread.
  for (int i = 0; i < 2; ++i) {
    (void)once();
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(once(), w->id());
  EXPECT_EQ(once(), w->id());
  w->hold(true);
  // The held loop reads nothing, yet the replies have to arrive within the 5 seconds of the call,
  // and on another thread. The watch is still passed with each call, so calls that name it must
  // not depend on it either.
  for (int i = 0; i < 3; ++i) EXPECT_NE(once(), w->id());
  // A blocking call on the same connection is answered as well.
  auto b = other->call({me, "/echo", "x.Echo", "Hello"}, 5s);
  EXPECT_TRUE(b) << b.error().text();
  w->hold(false);
  EXPECT_TRUE(other->close());
}

TEST_F(DbusTest, GetAllReadsMixedVariantsAndTextRefusesNonStrings) {
  auto props = peer({"props", "com.example.Props"});
  auto all = conn->getAll("com.example.Props", "/props", "com.example.Props1", 5s);
  ASSERT_TRUE(all) << all.error().text();
  const PropertyMap& m = *all;
  // The map holds different value types side by side; each entry keeps its own type and is read
  // back by it.
  EXPECT_EQ(m.size(), 9u);
  EXPECT_EQ(m.at("DiskId").text().value(), "disk-1");
  EXPECT_EQ(m.at("MountPoint").text().value(), "/mnt/a");
  // get() returns a pointer that is null when the value has another type, so it is tested before
  // the first use.
  ASSERT_NE(m.at("Size").get<std::uint64_t>(), nullptr);
  // 2 to the power of 40 does not fit into 32 bits, so a truncated value would be noticed.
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
  // text() does not convert. Even an object path, which is written as a string, is refused, and
  // the message names the type found.
  for (Row r : {Row{"Size", "dbus: value of type 't' is not a text"},
                Row{"Device", "dbus: value of type 'o' is not a text"},
                Row{"Labels", "dbus: value of type 'as' is not a text"},
                Row{"Extra", "dbus: value of type 'a{ss}' is not a text"}}) {
    auto t = m.at(r.name).text();
    ASSERT_FALSE(t) << r.name;
    EXPECT_EQ(t.error().text(), r.text);
  }
  // The peer's own error has to come through with its name and text unchanged.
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
  // Both wrong types are close to a(ss): one is also an array, the other is an array of key and
  // value. Near matches are refused as well, instead of being read in part.
  for (auto wrong : {r->value<std::vector<std::string>>().error(),
                     r->value<std::map<std::string, Variant>>().error()}) {
    // rfind with position 0 can match at the start only, so this is a test for a prefix; the
    // expected signature after it differs between the two cases.
    EXPECT_EQ(wrong.text().rfind("dbus: signature 'a(ss)' does not match the expected '", 0), 0u)
        << wrong.text();
  }
}

TEST_F(DbusTest, UnexportThroughAStaleHandleLeavesTheNewerObject) {
  // Exporting the same interface at the same path again replaces the first export, so the first
  // handle no longer stands for anything.
  auto first = conn->exportInterface("/s", {"x.S", {answering("M", "one")}});
  auto second = conn->exportInterface("/s", {"x.S", {answering("M", "two")}});
  ASSERT_TRUE(first && second);
  // The old handle must not remove what took its place. Otherwise a late cleanup by a former owner
  // would take down the object of the new one.
  EXPECT_FALSE(conn->unexport(*first));
  json out = python({to("/s", "x.S", "M")});
  EXPECT_EQ(out["results"][0], reply({"two"}));
  EXPECT_TRUE(conn->unexport(*second));
  // A handle works once; the second attempt reports that nothing was removed. With its last
  // interface gone the path is an unknown object again.
  EXPECT_FALSE(conn->unexport(*second));
  out = python({to("/s", "x.S", "M")});
  EXPECT_EQ(out["results"][0], error(kUnknownObject, "Unknown object '/s'"));
}

TEST_F(DbusTest, ExportRefusesAnInvalidPathWithTheExactText) {
  // Covers an empty path, a missing leading slash, a trailing or doubled slash, and characters
  // other than ASCII letters, digits and underscore. The last entry is built with an explicit
  // length of 4, since a plain literal would end at the zero byte and be the valid path "/a".
  for (const std::string& bad :
       std::vector<std::string>{"", "a", "/a/", "//", "/a//b", "/a-b", "/.", "/..", "/a b",
                                "/\xc3\xa4", "/rec/cam-1", std::string("/a\0b", 4)}) {
    auto h = conn->exportInterface(bad, {"x.P", {answering("M", "m")}});
    ASSERT_FALSE(h) << bad;
    EXPECT_EQ(h.error().text(), fmt::format("dbus: Invalid path name: \"{}\"", bad));
    auto i = conn->exportIntrospection(bad, "<node/>");
    ASSERT_FALSE(i);
    // Both ways of exporting must refuse a path with the same words.
    EXPECT_EQ(i.error().text(), h.error().text());
  }
  for (const char* good : {"/", "/a", "/a_1/B2/c3", "/com/quarn/kelv/ingest/rec2"}) {
    EXPECT_TRUE(conn->exportInterface(good, {"x.P", {answering("M", "m")}})) << good;
  }
}

TEST_F(DbusTest, ClosingWithCallsInFlightFailsThemCleanly) {
  // The serving side closes while its handlers still hold their calls.
  auto server = client();
  // Taken before the close, as the calls below need the name while the server is still connected.
  const std::string serverName = server->uniqueName();
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> entered{0};
  std::promise<std::vector<std::string>> answers;
  std::mutex mu;
  std::vector<std::string> texts;
  ASSERT_TRUE(server->exportInterface(
      "/busy", {"x.Busy", {{.name = "Wait", .in = "", .out = "", .handler = [&, gate](Call c) {
                              ++entered;
                              gate.wait();
                              // The call outlives its connection here: the handler replies after
                              // close(), and this must give an error text instead of a crash or a
                              // hang.
                              auto r = c.reply();
                              std::unique_lock lk(mu);
                              texts.push_back(r ? "sent" : r.error().text());
                              // The third handler to get here delivers the list, so the promise is
                              // set once and with three entries.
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
  // The close below is meant to meet three handlers that are blocked inside, so the test makes
  // sure that they have all entered.
  ASSERT_EQ(entered.load(), 3);
  // Returns although the handlers are still blocked: the gate opens after this line, so a close
  // that waited for them would not come back.
  EXPECT_TRUE(server->close());
  EXPECT_TRUE(server->close());  // idempotent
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
  // The call has no answer and close() does not wait for one. Its callback must still run, so that
  // nobody waits for it in vain.
  EXPECT_TRUE(caller->close());
  auto p = pending.get_future();
  ASSERT_EQ(p.wait_for(5s), std::future_status::ready);
  auto r = p.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "dbus: the connection is closed");
  // A call on a closed connection fails with the same text as the one that was pending.
  auto after = caller->call({"com.example.Mute2", "/x", "x.M", "Hello"}, 1s);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().text(), "dbus: the connection is closed");
}

TEST(DbusConnect, HonoursTheBusVariablesAndRefusesAMissingBus) {
  auto bus = kvtest::PrivateBus::start();
  ASSERT_TRUE(bus);
  // Both kinds of bus have to lead to the private one; asking the bus for the owner of its own
  // name shows that the connection works and did not just open.
  for (Bus which : {Bus::Session, Bus::System}) {
    auto c = Connection::open(which);
    ASSERT_TRUE(c) << c.error().text();
    auto owner = (*c)->getNameOwner("org.freedesktop.DBus", 5s);
    EXPECT_TRUE(owner) << owner.error().text();
  }
  // Set after the loop above, so the system bus variable now points to a socket that does not
  // exist. The open has to report ENOENT rather than turn to another address.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/kv/bus", 1);
  auto none = Connection::open(Bus::System);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code(), ENOENT) << none.error().text();
  EXPECT_FALSE(Connection::openAddress("no address at all"));
  auto bad = Connection::openAddress("unix:path=/nonexistent/kv/bus");
  ASSERT_FALSE(bad);
  // Compares the part up to the colon, as the reason after it is the system's text.
  EXPECT_EQ(
      bad.error().text().rfind("dbus: cannot connect to \"unix:path=/nonexistent/kv/bus\": ", 0),
      0u)
      << bad.error().text();
}

TEST(DbusConnect, BusGoingAwayFailsPendingAndLaterCalls) {
  auto bus = kvtest::PrivateBus::start();
  ASSERT_TRUE(bus);
  // Two connections to the same bus: one holds the call in its handler, the other waits for the
  // answer when the bus stops.
  auto server = Connection::open(Bus::Session);
  auto caller = Connection::open(Bus::Session);
  ASSERT_TRUE(server && caller);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::promise<void> entered;
  ASSERT_TRUE((*server)->exportInterface(
      "/hang", {"x.Hang", {{.name = "Hang", .in = "", .out = "", .handler = [&, gate](Call c) {
                              entered.set_value();
                              gate.wait();
                              (void)c.reply();
                            }}}}));
  std::promise<base::Result<Reply>> pending;
  ASSERT_TRUE(
      (*caller)->callAsync({(*server)->uniqueName(), "/hang", "x.Hang", "Hang"}, {},
                           [&](base::Result<Reply> r) { pending.set_value(std::move(r)); }));
  // The bus is stopped only after the handler has started, so the call is known to be open and not
  // still on its way.
  ASSERT_EQ(entered.get_future().wait_for(5s), std::future_status::ready);
  // A call whose reply a watch reads fails as well, once, and the watch is told.
  auto watch = std::make_shared<PollWatch>();
  std::atomic<int> watched{0};
  std::promise<base::Result<Reply>> watchedPending;
  ASSERT_TRUE((*caller)->callAsyncOn(watch, {(*server)->uniqueName(), "/hang", "x.Hang", "Hang"},
                                     kNoTimeout, [&](base::Result<Reply> r) {
                                       // Sets the promise on the first run only. A second run
                                       // would be counted and fail the check below instead of
                                       // throwing from the callback.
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
  // Addressed to the bus itself, which is gone, so the call has to fail instead of waiting for its
  // deadline unanswered.
  auto later = (*caller)->call(
      {"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId"}, 5s);
  EXPECT_FALSE(later);
  // The loss may be reported a little after the calls have failed, so the test waits up to 5
  // seconds for it. The pause after it would let a second report show.
  for (int i = 0; i < 500 && lost.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(watched.load(), 1);
  EXPECT_EQ(lost.load(), 1);
  EXPECT_TRUE(watch->forgotten());
  // Lets the blocked handler go on before its connection is closed.
  release.set_value();
  EXPECT_TRUE((*caller)->close());
  EXPECT_TRUE((*server)->close());
}

// A daemon must learn that its bus is gone; closing it on purpose is no loss.
TEST(DbusConnect, LossOfTheBusIsReportedOnceAndCloseIsNot) {
  auto bus = kvtest::PrivateBus::start();
  ASSERT_TRUE(bus);
  auto kept = Connection::open(Bus::Session);
  // Serves as the counterpart: it has a handler for the loss too, but is closed before the bus
  // stops.
  auto closed = Connection::open(Bus::Session);
  ASSERT_TRUE(kept && closed);
  std::atomic<int> closedCalls{0};
  (*closed)->onLost([&](const base::Error&) { ++closedCalls; });
  // Closed while the bus is still running, so neither this close nor the later stop of the bus may
  // reach its handler.
  EXPECT_TRUE((*closed)->close());
  std::promise<std::string> lost;
  std::atomic<int> calls{0};
  (*kept)->onLost([&](const base::Error& e) {
    // Counts each report but fulfils the promise once, since fulfilling it again would throw
    // inside the callback.
    if (++calls == 1) lost.set_value(e.text());
  });
  (*bus)->stop();
  auto text = lost.get_future();
  ASSERT_EQ(text.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(text.get().rfind("dbus: the connection to the bus is lost: ", 0), 0u);
  // A handler that comes after the loss hears of it at once.
  std::string late;
  (*kept)->onLost([&](const base::Error& e) { late = e.text(); });
  // Read right after onLost() without any waiting, so the handler has to run inside that call,
  // with the same text the earlier handler got.
  EXPECT_EQ(late.rfind("dbus: the connection to the bus is lost: ", 0), 0u) << late;
  // Registering the second handler must not run the first one again.
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(closedCalls.load(), 0);
  (void)(*kept)->close();
}

}  // namespace
}  // namespace dbus
