#pragma once
// What the parts of the D-Bus layer share behind dbus.hpp: the connection state, the registry of
// exports and the state of one incoming call. Only libs/dbus/*.cpp include this.

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "libs/dbus/bus_mutex.hpp"
#include "libs/dbus/dbus.hpp"
#include "libs/dbus/handler_pool.hpp"

namespace dbus::detail {

inline constexpr const char* kFailed = "org.freedesktop.DBus.Error.Failed";
inline constexpr const char* kUnknownObject = "org.freedesktop.DBus.Error.UnknownObject";
inline constexpr const char* kUnknownMethod = "org.freedesktop.DBus.Error.UnknownMethod";
inline constexpr const char* kUnknownProperty = "org.freedesktop.DBus.Error.UnknownProperty";
inline constexpr const char* kInvalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";
inline constexpr const char* kIntrospectable = "org.freedesktop.DBus.Introspectable";
inline constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
inline constexpr const char* kPeer = "org.freedesktop.DBus.Peer";

// What answers an export's calls: its handlers, or one of our own Introspect documents.
enum Builtin { kNone = 0, kVerbatimIntrospect = 1, kGeneratedIntrospect = 2 };

inline std::string str(const char* s) { return s != nullptr ? std::string(s) : std::string(); }

struct Entry {
  std::uint64_t id = 0;
  std::string path;
  std::string interface;
  std::vector<Method> methods;
  ExportOptions options;
  int builtin = kNone;
  std::string document;
  // One-at-a-time dispatch: the calls waiting for the running one.
  struct Serial {
    std::mutex mu;
    std::deque<std::function<void()>> queue;
    bool running = false;
  };
  std::shared_ptr<Serial> serial;
};

struct State : std::enable_shared_from_this<State> {
  BusMutex mu;
  sd_bus* bus = nullptr;  // null once closed
  sd_bus_slot* fallback = nullptr;
  std::vector<sd_bus_message*> incoming;  // method calls caught by the fallback, under mu
  std::vector<sd_bus_message*> replies;   // replies of our async calls, under mu
  std::string unique;

  int wake = -1;  // eventfd: makes the loop re-read its poll events
  // timerfd at the earliest deadline of our pending calls (CLOCK_MONOTONIC). A thread that sends
  // a call with an earlier deadline moves it itself, under the bus mutex, so the loop is not woken
  // for every call it will only have to read the reply of.
  int timer = -1;
  std::uint64_t armed = UINT64_MAX;  // the deadline the timer is set to, under mu
  std::thread loop;
  std::atomic<std::thread::id> loopId;
  std::atomic<bool> stop{false};
  std::mutex closeMu;

  // The program loop that reads the socket in place of the loop thread, or none (under mu):
  // whether its watch is set, how often it has read, when it last sent a call of its own, what
  // error ended its reading. Every watch that ever read is told when the connection ends.
  std::shared_ptr<SocketWatch> reader;
  bool readerArmed = false;
  std::uint64_t readerReads = 0;
  std::chrono::steady_clock::time_point readerSent{};
  std::chrono::steady_clock::time_point readerShared{};  // no reader before then
  int readerFailure = 0;
  std::vector<std::weak_ptr<SocketWatch>> watches;

  std::mutex pendingMu;
  std::map<std::uint64_t, ReplyCallback> pending;  // by the call's cookie

  // Told once when the loop ends on its own (the bus went away, or sd-bus failed), never after
  // close(); `lostWith` keeps the error for a handler that comes late.
  std::mutex lostMu;
  LostHandler onLost;
  std::optional<base::Error> lostWith;

  // The threads that run the handlers of ThreadPerCall exports and the queues of OneAtATime ones.
  HandlerPool handlers;

  std::mutex regMu;
  std::map<std::string, std::vector<std::shared_ptr<const Entry>>> byPath;
  std::map<std::uint64_t, std::string> pathOf;
  std::uint64_t nextId = 1;

  State();
  ~State() {
    if (wake >= 0) ::close(wake);
    if (timer >= 0) ::close(timer);
  }

  // Under the bus mutex: sets the timer to sd-bus's next deadline when that is not what it is
  // set to. `earlierOnly` leaves a timer that is due sooner alone (a sender's view).
  void armTimer(bool earlierOnly);
  // Under the bus mutex: a method call to `to`, to be sent or dropped by the caller.
  base::Result<sd_bus_message*> newCall(const Callee& to);
  // Under the bus mutex: sends the asynchronous call `m`, whose arguments were written with the
  // result `appended`; `done` is taken only when it went.
  base::Result<> send(sd_bus_message* m, int appended, Timeout timeout, ReplyCallback& done,
                      const std::shared_ptr<SocketWatch>& reader);
  // The same for a call it makes to `to`, with the arguments `append` writes.
  base::Result<> sendNow(const Callee& to, Timeout timeout, ReplyCallback& done,
                         const std::shared_ptr<SocketWatch>& reader, int (*append)(void*, void*),
                         void* appendCtx);

  void wakeUp() {
    std::uint64_t one = 1;
    if (::write(wake, &one, sizeof one) < 0) {
      // The counter cannot overflow in practice; a failed wake-up only delays the loop.
    }
  }

  // After an answer went out, under the bus mutex: the loop has to wait for the socket to take
  // the rest only when sd-bus could not write it all at once. Waking the loop for nothing would
  // cost its thread a turn on a CPU for every call.
  void wakeIfQueued() {
    std::uint64_t queued = 0;
    if (sd_bus_get_n_queued_write(bus, &queued) < 0 || queued > 0) wakeUp();
  }

  static int onCall(sd_bus_message* m, void* userdata, sd_bus_error*) noexcept {
    // Runs inside sd_bus_process: take the message and go; program code never runs here.
    auto* s = static_cast<State*>(userdata);
    try {
      s->incoming.push_back(sd_bus_message_ref(m));
    } catch (...) {
      sd_bus_message_unref(m);
      return -ENOMEM;
    }
    return 1;
  }

  static int onReply(sd_bus_message* m, void* userdata, sd_bus_error*) noexcept {
    auto* s = static_cast<State*>(userdata);
    try {
      s->replies.push_back(sd_bus_message_ref(m));
    } catch (...) {
      sd_bus_message_unref(m);
    }
    return 1;
  }

  // The loop thread's body: processes the bus, hands out calls and replies, waits for work.
  void run();
  // Under mu: makes `w` the reader when there is none or the one there is has gone idle, and
  // sets its watch when that is not set.
  void offerReader(const std::shared_ptr<SocketWatch>& w);
  // On the watch's thread: reads what the socket has, when `w` is still the reader.
  void readerReady(const std::shared_ptr<SocketWatch>& w);
  // Sets `w`'s watch on `fd`; its wake-up reaches readerReady while both still live. Needs no
  // lock of its own: it touches nothing of the connection's state.
  void armReader(const std::shared_ptr<SocketWatch>& w, int fd);
  void forgetWatches();
  // Hands a reply of one of our calls to its callback.
  void complete(sd_bus_message* m);
  // Answers a method call: looks up what is exported at its path, matches the method and hands
  // the call to the handler's dispatch policy, or answers with an error of our own.
  void dispatch(sd_bus_message* m);
  // The exports that answer at `path`: its own object, or else its ancestors' sub-tree
  // interfaces, the nearest ancestor winning per interface.
  std::vector<std::shared_ptr<const Entry>> lookup(const std::string& path);
  void failPending(const char* text);
  base::Result<> close();
  std::string generatedDocument(const std::string& path);
};

struct CallState {
  // Shared with the handles Call::keep() gives out: keeping the message is a count, not a turn on
  // the bus mutex.
  std::shared_ptr<const MessageRef> msg;
  std::string sender, path, interface, member, signature;
  std::atomic<bool> answered{false};
  // While an InPlace handler runs: its place among the calls in flight of its export's limit,
  // which the rest of the call takes along when the handler hands it on (on the loop thread).
  std::shared_ptr<void> inPlaceSlot;

  ~CallState() {
    if (answered.load() || !msg || !msg->state()) return;
    // Nobody kept the call: answer it rather than leave the caller waiting for its timeout.
    (void)send(kFailed, "dbus: the method call was not answered");
  }

  base::Result<> send(const char* name, std::string_view text);
};

}  // namespace dbus::detail
