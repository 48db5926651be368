// Incoming method calls: finding the export that answers, the standard answers of our own, and
// handing the call to its handler's dispatch policy; the answers of a `Call`.
#include "libs/dbus/internal.hpp"

namespace dbus {

namespace detail {

namespace {

// Runs a handler so that no exception leaves it: the callers are pool threads and, for InPlace,
// the dispatching thread itself. A handler that throws before answering gets an error reply sent
// for it; one that throws after answering has its exception dropped, since a call takes one
// answer.
void invoke(const Handler& h, const Call& c) noexcept {
  try {
    h(c);
  } catch (const std::exception& e) {
    if (!c.answered()) (void)c.replyFailed(e.what());
  } catch (...) {
    if (!c.answered()) (void)c.replyFailed("dbus: the handler failed");
  }
}

}  // namespace

// Sends an error reply. The answered flag is claimed with an exchange, so of two threads answering
// the same call one goes on and the other gets a failure. The state's lock is held throughout
// because an sd-bus connection is not thread-safe.
base::Result<> CallState::send(const char* name, std::string_view text) {
  auto& st = msg->state();
  std::lock_guard lk(st->mu);
  if (answered.exchange(true)) return base::fail("dbus: the call is already answered");
  if (st->bus == nullptr) return base::fail("dbus: the connection is closed");
  // sd_bus_error takes C strings and a string_view need not end in a zero byte, so the text is
  // copied; the copy must live until the reply call returns.
  std::string t(text);
  sd_bus_error e{};
  e.name = name;
  e.message = t.c_str();
  int r = sd_bus_reply_method_error(msg->get(), &e);
  st->wakeIfQueued();
  if (r < 0) {
    // Not sent (a text that is not UTF-8, say): the call may still be answered otherwise.
    answered.store(false);
    return base::fail(base::Error::fromErrno("dbus: cannot send the error reply", -r));
  }
  return {};
}

}  // namespace detail

const std::string& Call::sender() const noexcept { return s_->sender; }
const std::string& Call::path() const noexcept { return s_->path; }
const std::string& Call::interface() const noexcept { return s_->interface; }
const std::string& Call::member() const noexcept { return s_->member; }
const std::string& Call::signature() const noexcept { return s_->signature; }
sd_bus_message* Call::message() const noexcept { return s_->msg->get(); }
bool Call::answered() const noexcept { return s_->answered.load(); }

// Shares ownership of the message, so what belongs to it, such as its descriptors, stays valid
// after the call is answered and released.
std::shared_ptr<const void> Call::keep() const { return s_->msg; }

base::Result<> Call::replyError(std::string_view name, std::string_view text) const {
  std::string n(name);
  // Error names follow the grammar of interface names: "x.Error.Busy" passes, "Busy" has no dot
  // and fails. A refused name leaves the call unanswered, so the handler can still answer it.
  if (sd_bus_interface_name_is_valid(n.c_str()) <= 0) {
    return base::failf("dbus: invalid error name \"{}\"", n);
  }
  return s_->send(n.c_str(), text);
}

base::Result<> Call::replyFailed(std::string_view text) const {
  return s_->send(detail::kFailed, text);
}

// Moves the remaining work to a pool thread. The task copies the Call, which shares the answered
// flag, and the limit place that handOff parked in inPlaceSlot. That place is there only while the
// in-place handler runs, so handOn has to be called before the handler returns for the work to
// keep counting against the limit. On false the call has been given an error reply.
bool Call::handOn(std::function<void(Call)> rest) const {
  const auto& st = s_->msg->state();
  auto task = [call = *this, rest = std::move(rest), slot = s_->inPlaceSlot] {
    detail::invoke(rest, call);
  };
  if (st && st->handlers.run(std::move(task))) return true;
  (void)replyFailed("dbus: cannot start a thread for the call");
  return false;
}

// Starts a reply and returns it with the state's lock inside the builder, so the arguments are
// appended and sent under the same lock that covered the checks here. A handler should not hold a
// builder while it waits for something else that needs the connection.
base::Result<detail::Builder> Call::beginReply() const {
  const auto& st = s_->msg->state();
  std::unique_lock lk(st->mu);
  if (s_->answered.load()) return base::fail("dbus: the call is already answered");
  if (st->bus == nullptr) return base::fail("dbus: the connection is closed");
  if (sd_bus_message_get_expect_reply(s_->msg->get()) == 0) {
    // The caller asked for no reply: answering is done by not answering.
    s_->answered.store(true);
    return detail::Builder(st, std::move(lk), nullptr);
  }
  sd_bus_message* r = nullptr;
  int e = sd_bus_message_new_method_return(s_->msg->get(), &r);
  if (e < 0) return base::fail(base::Error::fromErrno("dbus: cannot create the reply", -e));
  return detail::Builder(st, std::move(lk), r);
}

base::Result<> Call::sendReply(detail::Builder& b, int appended) const {
  // A negative count is an errno from appending the arguments. It returns before the flag is
  // claimed, so the handler may still send another answer, an error for instance.
  if (appended < 0) {
    return base::fail(base::Error::fromErrno("dbus: cannot write the reply", -appended));
  }
  // beginReply only read the flag; this is where the answer is claimed. A failed send gives the
  // claim back below.
  if (s_->answered.exchange(true)) return base::fail("dbus: the call is already answered");
  int r = sd_bus_send(b.state()->bus, b.message(), nullptr);
  b.state()->wakeIfQueued();
  if (r < 0) {
    s_->answered.store(false);
    return base::fail(base::Error::fromErrno("dbus: cannot send the reply", -r));
  }
  return {};
}

namespace detail {

namespace {

// Gives "/a" for "/a/b" and "/" for "/a". The root is its own parent, so a loop walking upwards
// has to stop at "/" itself. The path must start with a slash.
std::string parentPath(const std::string& p) {
  auto i = p.rfind('/');
  return i == 0 ? std::string("/") : p.substr(0, i);
}

// Builds an error in two layers: the outer one carries the readable message, the inner one the
// D-Bus error name and an errno. An empty message is replaced by the name, so the outer text is
// not blank.
base::Error callError(const sd_bus_error* e) {
  std::string name = e != nullptr ? str(e->name) : std::string(kFailed);
  std::string message = e != nullptr ? str(e->message) : std::string();
  int code = e != nullptr ? sd_bus_error_get_errno(e) : EIO;
  if (message.empty()) message = name;
  return base::Error(std::move(message), base::Error(std::move(name), code));
}

// Runs the queued calls of one OneAtATime export until none is left. Finding the queue empty and
// clearing `running` happen under one lock: a call queued just before is seen here, and one queued
// just after finds `running` false and starts a new drain. The task runs unlocked so that calls
// can be queued meanwhile.
void drainSerial(const std::shared_ptr<Entry::Serial>& s) {
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lk(s->mu);
      if (s->queue.empty()) {
        s->running = false;
        return;
      }
      task = std::move(s->queue.front());
      s->queue.pop_front();
    }
    task();
  }
}

// A place among the calls in flight of a CallLimit, given back when the handler has returned.
struct LimitSlot {
  std::shared_ptr<CallLimit> limit;
  LimitSlot(std::shared_ptr<CallLimit> l) : limit(std::move(l)) {}
  // The moved-from slot is left with a null limit, so its destructor gives nothing back. Copying
  // is deleted because two copies would return one place twice.
  LimitSlot(LimitSlot&& o) noexcept : limit(std::move(o.limit)) {}
  LimitSlot(const LimitSlot& o) = delete;
  ~LimitSlot() {
    if (limit) limit->inFlight.fetch_sub(1);
  }
};

// Takes a place under the export's limit, if it has one, and then runs the handler as the dispatch
// policy says. The place belongs to the task through a shared pointer, because std::function
// copies what it holds; it is returned when the last copy is gone.
void handOff(HandlerPool& pool, const std::shared_ptr<const Entry>& e, const Method& m,
             const Call& call, CallState& cs) {
  const Handler* h = &m.handler;
  std::shared_ptr<LimitSlot> slot;
  if (const auto& limit = e->options.limit) {
    // Counts first and checks the old value, so concurrent calls cannot both take the last place.
    // With most = 1 the first call reads 0 and goes on; the second reads 1, takes its count back
    // and is refused.
    if (limit->inFlight.fetch_add(1) >= limit->most) {
      limit->inFlight.fetch_sub(1);
      (void)cs.send(limit->errorName.c_str(), limit->text);
      return;
    }
    slot = std::make_shared<LimitSlot>(limit);
  }
  // `h` points into the entry, so the task holds `e` too: the handler stays alive even if the
  // export is removed before the task runs.
  auto task = [e, h, call, slot] { invoke(*h, call); };
  switch (e->options.dispatch) {
    case Dispatch::ThreadPerCall:
      if (!pool.run(task)) (void)call.replyFailed("dbus: cannot start a thread for the call");
      return;
    case Dispatch::OneAtATime: {
      auto s = e->serial;
      {
        std::lock_guard lk(s->mu);
        s->queue.push_back(task);
        // A drain already in progress will reach this task, so starting a second one would let two
        // calls overlap.
        if (s->running) return;
        s->running = true;
      }
      if (!pool.run([s] { drainSerial(s); })) {
        std::lock_guard lk(s->mu);
        s->queue.clear();  // only this call was waiting: the queue runs whenever it is non-empty
        s->running = false;
        (void)call.replyFailed("dbus: cannot start a thread for the call");
      }
      return;
    }
    case Dispatch::InPlace:
      // Lent to the call state so that handOn can copy it. Once it is reset, the place is freed on
      // return unless handed-on work holds a copy.
      cs.inPlaceSlot = slot;
      invoke(*h, call);
      cs.inPlaceSlot.reset();
      return;
    case Dispatch::Executor:
      try {
        e->options.executor(task);
      } catch (const std::exception& x) {
        (void)call.replyFailed(x.what());
      } catch (...) {
        (void)call.replyFailed("dbus: the executor refused the call");
      }
      return;
  }
}

}  // namespace

// Delivers a reply to the callback waiting for its cookie; a reply nobody waits for is dropped.
// The callback is taken out of the map under the lock and run after it is released, so it may
// start calls of its own, and it cannot run twice.
void State::complete(sd_bus_message* raw) {
  MessageRef ref(shared_from_this(), raw);
  std::uint64_t cookie = 0;
  if (sd_bus_message_get_reply_cookie(raw, &cookie) < 0) return;
  ReplyCallback cb;
  {
    std::lock_guard lk(pendingMu);
    auto it = pending.find(cookie);
    if (it == pending.end()) return;
    cb = std::move(it->second);
    pending.erase(it);
  }
  try {
    if (sd_bus_message_is_method_error(raw, nullptr) > 0) {
      cb(std::unexpected(callError(sd_bus_message_get_error(raw))));
    } else {
      std::string sig = str(sd_bus_message_get_signature(raw, 1));
      cb(Reply(std::move(ref), std::move(sig)));
    }
  } catch (...) {
    // A callback's failure stays with the callback.
  }
}

// Ends the waiting calls with ENOTCONN. Swapping the map out first lets the callbacks run
// unlocked, and catching around each one keeps a throwing callback from stopping the rest.
void State::failPending(const char* text) {
  std::map<std::uint64_t, ReplyCallback> left;
  {
    std::lock_guard lk(pendingMu);
    left.swap(pending);
  }
  for (auto& [cookie, cb] : left) {
    try {
      cb(base::fail(text, ENOTCONN));
    } catch (...) {
    }
  }
}

namespace {

// The exported method `cs` names among `found`: with an interface, only that interface's; without
// one, the first interface that has a method of that name.
std::pair<std::shared_ptr<const Entry>, const Method*> matchMethod(
    const std::vector<std::shared_ptr<const Entry>>& found, const CallState& cs) {
  for (const auto& e : found) {
    if (!cs.interface.empty() && e->interface != cs.interface) continue;
    for (const auto& m : e->methods) {
      if (m.name == cs.member) return {e, &m};
    }
    // The named interface was found but lacks the method, so no other entry can match.
    if (!cs.interface.empty()) break;
  }
  return {nullptr, nullptr};
}

std::string invalidArgs(const CallState& cs, std::string_view interface, std::string_view in) {
  return fmt::format("Invalid arguments '{}' to call {}.{}(), expecting '{}'.", cs.signature,
                     interface, cs.member, in);
}

// The standard Properties answers of an object without properties of its own: GetAll gives an
// empty map, Get and Set an unknown property. False when the call is none of the three.
bool answerProperties(CallState& cs, const Call& call) {
  static const std::pair<std::string_view, std::string_view> kStd[] = {
      {"Get", "ss"}, {"Set", "ssv"}, {"GetAll", "s"}};
  for (auto [name, in] : kStd) {
    if (cs.member != name) continue;
    if (cs.signature != in) {
      (void)cs.send(kInvalidArgs, invalidArgs(cs, cs.interface, in));
    } else if (name == "GetAll") {
      (void)call.reply(PropertyMap{});
    } else {
      // Stays empty when the arguments cannot be read; the error is then sent with an empty name.
      std::string prop;
      if (name == "Get") {
        if (auto a = call.args<std::string, std::string>()) prop = std::get<1>(*a);
      } else if (auto a = call.args<std::string, std::string, Variant>()) {
        prop = std::get<1>(*a);
      }
      (void)cs.send(kUnknownProperty, fmt::format("Unknown property '{}'", prop));
    }
    return true;
  }
  return false;
}

}  // namespace

// Finds the entries that serve a path. An exact match is returned alone, without its ancestors'
// subtree exports. Otherwise the walk goes upwards, for "/a/b/c" through "/a/b", "/a" and "/",
// collecting subtree exports; the nearest one of each interface wins because it is found first.
// The result shares ownership, so it stays usable after the lock is released.
std::vector<std::shared_ptr<const Entry>> State::lookup(const std::string& path) {
  std::vector<std::shared_ptr<const Entry>> found;
  std::lock_guard lk(regMu);
  if (auto it = byPath.find(path); it != byPath.end()) return it->second;
  if (path == "/") return found;
  std::string p = path;
  do {
    p = parentPath(p);
    auto up = byPath.find(p);
    if (up == byPath.end()) continue;
    for (const auto& e : up->second) {
      if (!e->options.subtree) continue;
      bool shadowed = false;
      for (const auto& f : found) shadowed = shadowed || f->interface == e->interface;
      if (!shadowed) found.push_back(e);
    }
  } while (p != "/");
  return found;
}

// Answers or hands on one incoming call. The checks run from object to method to signature, so the
// caller gets the error for the first thing that does not fit.
void State::dispatch(sd_bus_message* raw) {
  auto cs = std::make_shared<CallState>();
  cs->msg = std::make_shared<const MessageRef>(shared_from_this(), raw);
  cs->sender = str(sd_bus_message_get_sender(raw));
  cs->path = str(sd_bus_message_get_path(raw));
  cs->interface = str(sd_bus_message_get_interface(raw));
  cs->member = str(sd_bus_message_get_member(raw));
  cs->signature = str(sd_bus_message_get_signature(raw, 1));
  Call call(cs);

  const auto found = lookup(cs->path);
  if (found.empty()) {
    (void)cs->send(kUnknownObject, fmt::format("Unknown object '{}'", cs->path));
    return;
  }
  const auto [entry, method] = matchMethod(found, *cs);
  if (method == nullptr) {
    // Reached only when no export has the method itself, so an export with its own Properties
    // methods takes precedence over the standard answers.
    if (cs->interface == kProperties && answerProperties(*cs, call)) return;
    (void)cs->send(kUnknownMethod, fmt::format("Unknown method '{}'", cs->member));
    return;
  }
  if (cs->signature != method->in) {
    (void)cs->send(kInvalidArgs, invalidArgs(*cs, entry->interface, method->in));
    return;
  }
  // Introspection is answered right here and does not pass through handOff, so neither limits nor
  // dispatch policies apply to it.
  switch (entry->builtin) {
    case kVerbatimIntrospect:
      (void)call.reply(entry->document);
      return;
    case kGeneratedIntrospect:
      (void)call.reply(generatedDocument(entry->path));
      return;
    default:
      handOff(handlers, entry, *method, call, *cs);
  }
}

}  // namespace detail

}  // namespace dbus
