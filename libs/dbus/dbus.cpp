/*
 * Runs a D-Bus connection on sd-bus with one loop thread and a mutex around the bus. The loop
 * collects messages under that mutex, then, with it released, matches replies to waiting callbacks
 * by cookie and looks up method calls in a registry of exports. Handlers run on new threads, one
 * at a time, or on the program's executor, and answer through a shared call object that lets one
 * answer through. Outgoing messages are built while a builder holds the bus mutex, so it must be
 * released before waiting for a reply. Closing stops the loop before it frees the bus and fails
 * the pending calls.
 */
#include "libs/dbus/dbus.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <deque>
#include <future>
#include <optional>
#include <set>
#include <thread>

namespace dbus {

namespace {

constexpr const char* kFailed = "org.freedesktop.DBus.Error.Failed";
constexpr const char* kUnknownObject = "org.freedesktop.DBus.Error.UnknownObject";
constexpr const char* kUnknownMethod = "org.freedesktop.DBus.Error.UnknownMethod";
constexpr const char* kUnknownProperty = "org.freedesktop.DBus.Error.UnknownProperty";
constexpr const char* kInvalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";
constexpr const char* kIntrospectable = "org.freedesktop.DBus.Introspectable";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
constexpr const char* kPeer = "org.freedesktop.DBus.Peer";

// Handler threads do little but call into the program; a small stack keeps hundreds of calls in
// flight cheap. The sanitizers need more room per frame.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kHandlerStack = 1024 * 1024;
#else
constexpr std::size_t kHandlerStack = 256 * 1024;
#endif

// Says who answers an export's calls. With kNone the program's handler runs; for the other two
// dispatch replies itself with a stored or a freshly built document, which is why add accepts
// their methods without a handler.
enum Builtin { kNone = 0, kVerbatimIntrospect = 1, kGeneratedIntrospect = 2 };

// sd-bus getters give null for a header field the message lacks; here that becomes an empty
// string, which dispatch later reads as "not given".
std::string str(const char* s) { return s != nullptr ? std::string(s) : std::string(); }

bool validPath(const std::string& p) {
  // The NUL test comes first because sd-bus sees only the C string: "/a" followed by a NUL and
  // more text would otherwise pass as the valid path "/a".
  return p.find('\0') == std::string::npos && sd_bus_object_path_is_valid(p.c_str()) > 0;
}

// "/a/b" gives "/a", and both "/a" and "/" give "/", so a loop that climbs must stop once it has
// handled "/". A path without a slash comes back unchanged, so callers must pass absolute paths.
std::string parentPath(const std::string& p) {
  auto i = p.rfind('/');
  return i == 0 ? std::string("/") : p.substr(0, i);
}

// Splits a signature into its complete types ("sa{ss}(ii)" -> "s", "a{ss}", "(ii)").
std::vector<std::string> splitSignature(std::string_view sig) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < sig.size()) {
    // A run of 'a' belongs to the type after it, so "aas" stays one piece. In "sa{ss}(ii)" the
    // second round starts at 1, steps over the 'a', and the bracket count falls back to 0 at index
    // 5, which gives "a{ss}".
    std::size_t start = i;
    while (i < sig.size() && sig[i] == 'a') ++i;
    if (i < sig.size() && (sig[i] == '(' || sig[i] == '{')) {
      int depth = 0;
      for (; i < sig.size(); ++i) {
        if (sig[i] == '(' || sig[i] == '{') ++depth;
        if (sig[i] == ')' || sig[i] == '}') --depth;
        if (depth == 0) break;
      }
    }
    // Steps past the last character of the type, be it a basic type or a closing bracket. For a
    // signature that ends too early this may go beyond the end, which substr cuts off and the loop
    // condition catches.
    ++i;
    out.emplace_back(sig.substr(start, i - start));
  }
  return out;
}

// Enough for text inside double-quoted attributes, which is where the document builder puts it; a
// single quote needs no escape there.
std::string xmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Builds a two-level error: the readable message outside, the D-Bus error name with its errno
// inside. errorName depends on this nesting. Without error details it falls back to the generic
// Failed name and EIO, and an empty message is replaced by the name.
base::Error callError(const sd_bus_error* e) {
  std::string name = e != nullptr ? str(e->name) : std::string(kFailed);
  std::string message = e != nullptr ? str(e->message) : std::string();
  int code = e != nullptr ? sd_bus_error_get_errno(e) : EIO;
  if (message.empty()) message = name;
  return base::Error(std::move(message), base::Error(std::move(name), code));
}

}  // namespace

// ---------------------------------------------------------------------------------------------

Fd& Fd::operator=(Fd&& o) noexcept {
  // release empties the source first, so the descriptor has one owner throughout. The self test
  // keeps a self-move from touching the descriptor at all.
  if (this != &o) reset(o.release());
  return *this;
}

// Takes ownership of the new descriptor and closes the old one; a negative value leaves the object
// empty. The argument must not be the descriptor already held, as that one is closed first.
void Fd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

base::Result<std::string> Variant::text() const {
  // Signatures, type 'g', are stored as strings by readVariant as well, but they are refused here:
  // the check goes by the D-Bus type and not by the C++ type.
  if (signature_ != "s") return base::failf("dbus: value of type '{}' is not a text", signature_);
  return std::get<std::string>(value_);
}

// Returns a view into the error passed in, so the result must not outlive it. An error with no
// inner level has no D-Bus name and gives an empty view.
std::string_view errorName(const base::Error& e) {
  const base::Error* last = &e;
  while (last->inner() != nullptr) last = last->inner();
  if (last == &e) return {};
  // The innermost text may be an ordinary message when the error did not come from callError, so
  // it counts as a name only if it has the form of one. Error names follow the same grammar as
  // interface names.
  return sd_bus_interface_name_is_valid(last->c_str()) > 0 ? std::string_view(last->text())
                                                           : std::string_view();
}

namespace detail {

int appendBasic(sd_bus_message* m, char type, const void* p) {
  return sd_bus_message_append_basic(m, type, p);
}
int readBasic(sd_bus_message* m, char type, void* p) {
  return sd_bus_message_read_basic(m, type, p);
}
int openContainer(sd_bus_message* m, char type, const char* contents) {
  return sd_bus_message_open_container(m, type, contents);
}
int closeContainer(sd_bus_message* m) { return sd_bus_message_close_container(m); }
int enterContainer(sd_bus_message* m, char type, const char* contents) {
  return sd_bus_message_enter_container(m, type, contents);
}
int exitContainer(sd_bus_message* m) { return sd_bus_message_exit_container(m); }
// The 0 asks about the current container and not the whole message, which is what a loop over
// array elements needs.
int atEnd(sd_bus_message* m) { return sd_bus_message_at_end(m, 0); }
// The 1 goes back to the start of the whole message, leaving any entered containers, so the
// arguments can be read again from the first.
int rewind(sd_bus_message* m) { return sd_bus_message_rewind(m, 1); }

int appendText(sd_bus_message* m, char type, std::string_view text) {
  // sd-bus takes a C string and would silently cut the text at an embedded NUL, so such text is
  // refused instead.
  if (text.find('\0') != std::string_view::npos) return -EINVAL;
  // A string_view need not end in a NUL; the copy supplies one and only has to live through the
  // append, which copies the text into the message.
  std::string copy(text);
  return sd_bus_message_append_basic(m, type, copy.c_str());
}

// Returns sd-bus's result: above 0 a value was read, 0 means there was nothing left, below 0 is an
// error. The output changes only in the first case.
int readText(sd_bus_message* m, char type, std::string& out) {
  const char* s = nullptr;
  int r = sd_bus_message_read_basic(m, type, &s);
  if (r > 0) out = str(s);
  return r;
}

// sd-bus duplicates the descriptor while appending, so the caller keeps its own and still has to
// close it.
int appendFd(sd_bus_message* m, int fd) { return sd_bus_message_append_basic(m, 'h', &fd); }

// A missing value counts as an error here, so 0 from sd-bus becomes -ENXIO. The copy is numbered 3
// or higher and so cannot land on a standard stream the process has closed; the output is replaced
// only once the copy exists.
int readFd(sd_bus_message* m, Fd& out) {
  int fd = -1;
  int r = sd_bus_message_read_basic(m, 'h', &fd);
  if (r <= 0) return r < 0 ? r : -ENXIO;
  // The message owns `fd` and closes it with the message; the handler gets its own copy.
  int dup = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (dup < 0) return -errno;
  out.reset(dup);
  return r;
}

// Writes the container by the variant's stored signature and checks that the held C++ type agrees
// with it. An error return can leave the container open, so the message must then be thrown away;
// sendCall and sendReply do not send one when given a negative result.
int appendVariant(sd_bus_message* m, const Variant& v) {
  const std::string& sig = v.signature();
  int r = sd_bus_message_open_container(m, 'v', sig.c_str());
  if (r < 0) return r;
  r = std::visit(
      [&](const auto& x) -> int {
        using X = std::decay_t<decltype(x)>;
        // Such a variant comes from readVariant when it skipped a type it does not decode: the
        // signature is known but the content is gone, so it cannot be written again.
        if constexpr (std::is_same_v<X, std::monostate>) {
          return -EINVAL;
        } else if constexpr (std::is_same_v<X, std::string>) {
          // Both text types share std::string, so the signature decides which is written. For
          // example, a string held under "o" is refused, as object paths have a C++ type of their
          // own.
          if (sig != "s" && sig != "g") return -EINVAL;
          return appendText(m, sig[0], x);
        } else {
          if (sig != Marshal<X>::signature()) return -EINVAL;
          return Marshal<X>::put(m, x);
        }
      },
      v.value());
  if (r < 0) return r;
  return sd_bus_message_close_container(m);
}

namespace {
template <class T>
int readValue(sd_bus_message* m, Variant::Value& out) {
  // Reads into a temporary so that a failed read leaves the output as it was.
  T v{};
  int r = Marshal<T>::get(m, v);
  if (r >= 0) out = std::move(v);
  return r;
}
}  // namespace

// Peeks at the contained signature, enters the container and decodes the types that Variant can
// hold. The output is assigned at the very end, so on an error the caller's variant is unchanged.
// Success is always 1; a missing value or another type is -ENXIO.
int readVariant(sd_bus_message* m, Variant& v) {
  char type = 0;
  const char* contents = nullptr;
  int r = sd_bus_message_peek_type(m, &type, &contents);
  if (r <= 0) return r < 0 ? r : -ENXIO;
  if (type != 'v' || contents == nullptr) return -ENXIO;
  // The signature is copied because the peeked pointer belongs to the message, while the variant
  // built from it may live on.
  std::string sig = contents;
  r = sd_bus_message_enter_container(m, 'v', contents);
  if (r <= 0) return r < 0 ? r : -ENXIO;
  Variant::Value value;
  if (sig == "b")
    r = readValue<bool>(m, value);
  else if (sig == "y")
    r = readValue<std::uint8_t>(m, value);
  else if (sig == "n")
    r = readValue<std::int16_t>(m, value);
  else if (sig == "q")
    r = readValue<std::uint16_t>(m, value);
  else if (sig == "i")
    r = readValue<std::int32_t>(m, value);
  else if (sig == "u")
    r = readValue<std::uint32_t>(m, value);
  else if (sig == "x")
    r = readValue<std::int64_t>(m, value);
  else if (sig == "t")
    r = readValue<std::uint64_t>(m, value);
  else if (sig == "d")
    r = readValue<double>(m, value);
  else if (sig == "o")
    r = readValue<ObjectPath>(m, value);
  else if (sig == "as")
    r = readValue<std::vector<std::string>>(m, value);
  else if (sig == "s" || sig == "g") {
    std::string s;
    r = readText(m, sig[0], s);
    if (r >= 0) value = std::move(s);
  } else {
    // Other types, such as "a{sv}", are stepped over so the rest of the message stays readable.
    // The variant then keeps the signature with no decoded value.
    r = sd_bus_message_skip(m, contents);
  }
  if (r < 0) return r;
  r = sd_bus_message_exit_container(m);
  if (r < 0) return r;
  v = Variant(std::move(sig), std::move(value));
  return 1;
}

// Expects the negative errno that sd-bus calls return and flips its sign for the error object.
base::Error readError(int r) { return base::Error::fromErrno("dbus: cannot read the message", -r); }

base::Error signatureError(std::string_view want, std::string_view got) {
  return base::Error(
      fmt::format("dbus: signature '{}' does not match the expected '{}'", got, want), EINVAL);
}

// ---------------------------------------------------------------------------------------------
// Connection state

struct Entry {
  // An entry is filled in before add publishes it and is shared as const afterwards. That lets
  // dispatch use it without the registry lock, and lets a running call keep it alive after it was
  // replaced or unexported.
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
    // True while a thread drains the queue. It changes only under mu together with a look at the
    // queue, so a queued call either finds a thread at work or starts one.
    bool running = false;
  };
  // Set only for one-at-a-time dispatch. Being a pointer, it lets the queue change although the
  // entry itself is const.
  std::shared_ptr<Serial> serial;
};

// What the connection, its loop thread, its calls and its replies share; it lives until the last
// of them lets go. The bus mutex is recursive because a thread that holds it through a Builder may
// also drop a MessageRef or answer a call, and both lock it again. sendCall takes pendingMu while
// holding mu, so code holding pendingMu must not go for mu.
struct State : std::enable_shared_from_this<State> {
  // The bus mutex: every sd-bus call on this connection and its messages runs under it.
  std::recursive_mutex mu;
  sd_bus* bus = nullptr;  // null once closed
  sd_bus_slot* fallback = nullptr;
  std::vector<sd_bus_message*> incoming;  // method calls caught by the fallback, under mu
  std::vector<sd_bus_message*> replies;   // replies of our async calls, under mu
  std::string unique;

  int wake = -1;  // eventfd: makes the loop re-read its poll events
  std::thread loop;
  // Atomic because close and finishCall compare it from other threads, to find out whether they
  // were called on the loop thread itself.
  std::atomic<std::thread::id> loopId;
  std::atomic<bool> stop{false};
  std::mutex closeMu;

  // Held just long enough to change the map and released before a callback runs, so a callback can
  // send another call.
  std::mutex pendingMu;
  std::map<std::uint64_t, ReplyCallback> pending;  // by the call's cookie

  // Told once when the loop ends on its own (the bus went away, or sd-bus failed), never after
  // close(); `lostWith` keeps the error for a handler that comes late.
  std::mutex lostMu;
  LostHandler onLost;
  std::optional<base::Error> lostWith;

  std::mutex regMu;
  // The order of the keys matters: generatedDocument finds the objects below a path as one
  // consecutive range.
  std::map<std::string, std::vector<std::shared_ptr<const Entry>>> byPath;
  // Leads from an export's id to its path, so unexport need not search every object. It must
  // change together with byPath under regMu.
  std::map<std::uint64_t, std::string> pathOf;
  std::uint64_t nextId = 1;

  ~State() {
    // The descriptor stays open after close() and goes with the last owner, so a handler that
    // answers late can still call wakeUp without writing to a number that was given to another
    // file.
    if (wake >= 0) ::close(wake);
  }

  void wakeUp() {
    std::uint64_t one = 1;
    if (::write(wake, &one, sizeof one) < 0) {
      // The counter cannot overflow in practice; a failed wake-up only delays the loop.
    }
  }

  static int onCall(sd_bus_message* m, void* userdata, sd_bus_error*) noexcept {
    // Runs inside sd_bus_process: take the message and go; program code never runs here.
    auto* s = static_cast<State*>(userdata);
    try {
      // The extra reference keeps the message beyond sd_bus_process. It is taken before push_back
      // can throw, which is why the catch block has one to give back.
      s->incoming.push_back(sd_bus_message_ref(m));
    } catch (...) {
      sd_bus_message_unref(m);
      return -ENOMEM;
    }
    // A positive result tells sd-bus that the call is handled, so it does not answer with an error
    // of its own while the call waits for dispatch.
    return 1;
  }

  // Runs inside sd_bus_process like onCall and only stores the message. Timeouts come this way
  // too, as sd-bus reports them to the reply callback as error messages.
  static int onReply(sd_bus_message* m, void* userdata, sd_bus_error*) noexcept {
    auto* s = static_cast<State*>(userdata);
    try {
      s->replies.push_back(sd_bus_message_ref(m));
    } catch (...) {
      sd_bus_message_unref(m);
    }
    return 1;
  }

  void run();
  void complete(sd_bus_message* m);
  void dispatch(sd_bus_message* m);
  void failPending(const char* text);
  base::Result<> close();
  std::string generatedDocument(const std::string& path);
};

MessageRef::MessageRef(std::shared_ptr<State> state, sd_bus_message* m) noexcept
    : state_(std::move(state)), m_(m) {}
MessageRef::MessageRef(MessageRef&& o) noexcept
    : state_(std::move(o.state_)), m_(std::exchange(o.m_, nullptr)) {}
MessageRef& MessageRef::operator=(MessageRef&& o) noexcept {
  if (this != &o) {
    // The old content moves into a local that is destroyed at the end of the block, so the old
    // message is released under its own state's mutex, which may differ from the new one's.
    MessageRef old(std::move(*this));
    state_ = std::move(o.state_);
    m_ = std::exchange(o.m_, nullptr);
  }
  return *this;
}
MessageRef::~MessageRef() {
  if (m_ != nullptr && state_) {
    // The program may drop a message on any thread, so the release takes the bus mutex. The lock
    // ends before the state pointer is destroyed, so the mutex cannot vanish while held.
    std::lock_guard lk(state_->mu);
    sd_bus_message_unref(m_);
  }
}

// Takes over a lock that is already held, so building and sending a message are one step for other
// threads. The message may be null: beginReply does that when the caller wants no reply.
Builder::Builder(std::shared_ptr<State> state, std::unique_lock<std::recursive_mutex> lock,
                 sd_bus_message* m) noexcept
    : state_(std::move(state)), lock_(std::move(lock)), m_(m) {}
Builder::Builder(Builder&& o) noexcept
    : state_(std::move(o.state_)), lock_(std::move(o.lock_)), m_(std::exchange(o.m_, nullptr)) {}
Builder::~Builder() { release(); }
void Builder::release() {
  if (m_ != nullptr) {
    // The message must be released under the mutex, so the lock is taken again if it was given up.
    // A second release finds neither a message nor a lock and does nothing, which lets finishCall
    // release early and the destructor run later.
    if (!lock_.owns_lock()) lock_.lock();
    sd_bus_message_unref(std::exchange(m_, nullptr));
  }
  if (lock_.owns_lock()) lock_.unlock();
}

// The one state behind the copies of a Call. When the last copy goes unanswered, the destructor
// sends an error; the message is still valid then, because members are destroyed after the
// destructor's body.
struct CallState {
  MessageRef msg;
  std::string sender, path, interface, member, signature;
  std::atomic<bool> answered{false};

  ~CallState() {
    if (answered.load() || !msg.state()) return;
    // Nobody kept the call: answer it rather than leave the caller waiting for its timeout.
    (void)send(kFailed, "dbus: the method call was not answered");
  }

  base::Result<> send(const char* name, std::string_view text) {
    auto& st = msg.state();
    std::lock_guard lk(st->mu);
    // The exchange lets one of several competing answers through. The later ones get an error and
    // put nothing on the bus.
    if (answered.exchange(true)) return base::fail("dbus: the call is already answered");
    if (st->bus == nullptr) return base::fail("dbus: the connection is closed");
    // sd-bus wants a C string, and the view may lack the final NUL. The copy has to outlive the
    // reply call below.
    std::string t(text);
    sd_bus_error e{};
    e.name = name;
    e.message = t.c_str();
    int r = sd_bus_reply_method_error(msg.get(), &e);
    // The socket may not have taken the reply at once; the loop must then read its poll events
    // anew to wait for room to write.
    st->wakeUp();
    if (r < 0) {
      // Not sent (a text that is not UTF-8, say): the call may still be answered otherwise.
      answered.store(false);
      return base::fail(base::Error::fromErrno("dbus: cannot send the error reply", -r));
    }
    return {};
  }
};

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Call

const std::string& Call::sender() const noexcept { return s_->sender; }
// These accessors return references into the shared call state, which dispatch fills before a
// handler sees it. They stay valid as long as some copy of the Call exists.
const std::string& Call::path() const noexcept { return s_->path; }
const std::string& Call::interface() const noexcept { return s_->interface; }
const std::string& Call::member() const noexcept { return s_->member; }
const std::string& Call::signature() const noexcept { return s_->signature; }
sd_bus_message* Call::message() const noexcept { return s_->msg.get(); }
bool Call::answered() const noexcept { return s_->answered.load(); }

base::Result<> Call::replyError(std::string_view name, std::string_view text) const {
  std::string n(name);
  // An invalid name is refused before the call is marked as answered, so the handler can still
  // reply in another way.
  if (sd_bus_interface_name_is_valid(n.c_str()) <= 0) {
    return base::failf("dbus: invalid error name \"{}\"", n);
  }
  return s_->send(n.c_str(), text);
}

base::Result<> Call::replyFailed(std::string_view text) const { return s_->send(kFailed, text); }

base::Result<detail::Builder> Call::beginReply() const {
  const auto& st = s_->msg.state();
  // The lock moves into the Builder and is held until the reply is sent. Another thread's error
  // reply needs the same mutex, so it cannot slip in between the check below and the send.
  std::unique_lock lk(st->mu);
  if (s_->answered.load()) return base::fail("dbus: the call is already answered");
  if (st->bus == nullptr) return base::fail("dbus: the connection is closed");
  if (sd_bus_message_get_expect_reply(s_->msg.get()) == 0) {
    // The caller asked for no reply: answering is done by not answering.
    s_->answered.store(true);
    return detail::Builder(st, std::move(lk), nullptr);
  }
  sd_bus_message* r = nullptr;
  int e = sd_bus_message_new_method_return(s_->msg.get(), &r);
  if (e < 0) return base::fail(base::Error::fromErrno("dbus: cannot create the reply", -e));
  return detail::Builder(st, std::move(lk), r);
}

base::Result<> Call::sendReply(detail::Builder& b, int appended) const {
  if (appended < 0) {
    return base::fail(base::Error::fromErrno("dbus: cannot write the reply", -appended));
  }
  // Tested again although beginReply did so: the mutex is recursive, so the same thread could have
  // answered while it was building this reply.
  if (s_->answered.exchange(true)) return base::fail("dbus: the call is already answered");
  int r = sd_bus_send(b.state()->bus, b.message(), nullptr);
  b.state()->wakeUp();
  if (r < 0) {
    // Nothing went out, so the call is open again: the handler may try another answer, and
    // otherwise the CallState destructor sends one.
    s_->answered.store(false);
    return base::fail(base::Error::fromErrno("dbus: cannot send the reply", -r));
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Dispatch

namespace {

using detail::Entry;
using detail::State;

// Turns an exception from the handler into an error reply, unless the handler had already
// answered. Being noexcept, it also lets drainSerial go on with the next call after a handler that
// failed.
void invoke(const Handler& h, const Call& c) noexcept {
  try {
    h(c);
  } catch (const std::exception& e) {
    if (!c.answered()) (void)c.replyFailed(e.what());
  } catch (...) {
    if (!c.answered()) (void)c.replyFailed("dbus: the handler failed");
  }
}

void* threadMain(void* arg) noexcept {
  // Takes ownership of the function that startThread allocated and frees it on return. Exceptions
  // stop here, as they must not leave a pthread start routine.
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  try {
    (*fn)();
  } catch (...) {
  }
  return nullptr;
}

// A detached thread with a small stack; false when it cannot be started.
bool startThread(std::function<void()> fn) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, kHandlerStack);
  // Nobody joins these threads and close() does not wait for them; what a handler still needs is
  // kept alive by the Call and the Entry in its task.
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // The new thread owns this object once pthread_create succeeds; on failure it is deleted below.
  // The nothrow form turns a lack of memory into a false result.
  auto* arg = new (std::nothrow) std::function<void()>(std::move(fn));
  pthread_t t;
  int r = arg != nullptr ? pthread_create(&t, &attr, threadMain, arg) : ENOMEM;
  pthread_attr_destroy(&attr);
  if (r != 0) {
    delete arg;
    return false;
  }
  return true;
}

void drainSerial(const std::shared_ptr<Entry::Serial>& s) {
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lk(s->mu);
      if (s->queue.empty()) {
        // Cleared under the same lock that found the queue empty. With a gap between the two, a
        // call could be queued, see running still true and start no thread, and would then wait
        // until some later call came.
        s->running = false;
        return;
      }
      task = std::move(s->queue.front());
      s->queue.pop_front();
    }
    // Runs without the queue's lock, so the loop thread can add more calls while this one takes
    // its time.
    task();
  }
}

void handOff(const std::shared_ptr<const Entry>& e, const Method& m, const Call& call) {
  // Points into the entry's method list, so the task also captures the entry; without it, an
  // unexport during the call would free the handler while it runs.
  const Handler* h = &m.handler;
  auto task = [e, h, call] { invoke(*h, call); };
  switch (e->options.dispatch) {
    case Dispatch::ThreadPerCall:
      if (!startThread(task)) (void)call.replyFailed("dbus: cannot start a thread for the call");
      return;
    case Dispatch::OneAtATime: {
      auto s = e->serial;
      {
        std::lock_guard lk(s->mu);
        s->queue.push_back(task);
        // The thread already at work will reach this call, which keeps the calls in the order they
        // arrived.
        if (s->running) return;
        s->running = true;
      }
      if (!startThread([s] { drainSerial(s); })) {
        std::lock_guard lk(s->mu);
        s->queue.clear();  // only this call was waiting: the queue runs whenever it is non-empty
        s->running = false;
        (void)call.replyFailed("dbus: cannot start a thread for the call");
      }
      return;
    }
    case Dispatch::Executor:
      try {
        // An executor that throws gets the call answered with an error. If it had already run the
        // task, the answered flag refuses this second reply.
        e->options.executor(task);
      } catch (const std::exception& x) {
        (void)call.replyFailed(x.what());
      } catch (...) {
        (void)call.replyFailed("dbus: the executor refused the call");
      }
      return;
  }
}

void appendMethodXml(std::string& out, const Method& m) {
  auto ins = splitSignature(m.in);
  auto outs = splitSignature(m.out);
  // A method without arguments is written as a single empty element, with no argument list to
  // fill.
  if (ins.empty() && outs.empty()) {
    out += fmt::format("    <method name=\"{}\"/>\n", xmlEscape(m.name));
    return;
  }
  out += fmt::format("    <method name=\"{}\">\n", xmlEscape(m.name));
  auto args = [&](const std::vector<std::string>& types, const std::vector<std::string>& names,
                  const char* dir) {
    for (std::size_t i = 0; i < types.size(); ++i) {
      // Argument names are optional: if the list is shorter than the signature or a name is empty,
      // the argument is written with its type and direction alone.
      std::string name = i < names.size() && !names[i].empty()
                             ? fmt::format(" name=\"{}\"", xmlEscape(names[i]))
                             : std::string();
      out += fmt::format("      <arg{} type=\"{}\" direction=\"{}\"/>\n", name, xmlEscape(types[i]),
                         dir);
    }
  };
  args(ins, m.inNames, "in");
  args(outs, m.outNames, "out");
  out += "    </method>\n";
}

// One block for each name in generatedDocument's names array, in the same order; the two are
// matched by index and must change together.
const char* const kStandardXml[] = {
    "  <interface name=\"org.freedesktop.DBus.Introspectable\">\n"
    "    <method name=\"Introspect\">\n"
    "      <arg name=\"xml_data\" type=\"s\" direction=\"out\"/>\n"
    "    </method>\n"
    "  </interface>\n",
    "  <interface name=\"org.freedesktop.DBus.Properties\">\n"
    "    <method name=\"Get\">\n"
    "      <arg name=\"interface_name\" type=\"s\" direction=\"in\"/>\n"
    "      <arg name=\"property_name\" type=\"s\" direction=\"in\"/>\n"
    "      <arg name=\"value\" type=\"v\" direction=\"out\"/>\n"
    "    </method>\n"
    "    <method name=\"GetAll\">\n"
    "      <arg name=\"interface_name\" type=\"s\" direction=\"in\"/>\n"
    "      <arg name=\"props\" type=\"a{sv}\" direction=\"out\"/>\n"
    "    </method>\n"
    "    <method name=\"Set\">\n"
    "      <arg name=\"interface_name\" type=\"s\" direction=\"in\"/>\n"
    "      <arg name=\"property_name\" type=\"s\" direction=\"in\"/>\n"
    "      <arg name=\"value\" type=\"v\" direction=\"in\"/>\n"
    "    </method>\n"
    "  </interface>\n",
    "  <interface name=\"org.freedesktop.DBus.Peer\">\n"
    "    <method name=\"Ping\"/>\n"
    "    <method name=\"GetMachineId\">\n"
    "      <arg name=\"machine_uuid\" type=\"s\" direction=\"out\"/>\n"
    "    </method>\n"
    "  </interface>\n",
};

}  // namespace

namespace detail {

std::string State::generatedDocument(const std::string& path) {
  std::string out =
      "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
      " \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n"
      "<node>\n";
  // regMu is not recursive, so the caller must not hold it; dispatch has finished its lookup by
  // the time it asks for the document.
  std::lock_guard lk(regMu);
  std::set<std::string> own;
  if (auto it = byPath.find(path); it != byPath.end()) {
    for (const auto& e : it->second) {
      // Built-in introspection exports are left out here, since the standard block below describes
      // that interface and it would otherwise appear twice.
      if (e->builtin != kNone) continue;
      own.insert(e->interface);
      out += fmt::format("  <interface name=\"{}\">\n", xmlEscape(e->interface));
      for (const auto& m : e->methods) appendMethodXml(out, m);
      out += "  </interface>\n";
    }
  }
  const char* names[] = {kIntrospectable, kProperties, kPeer};
  for (int i = 0; i < 3; ++i) {
    // When the program exports one of these interfaces itself, its own description stands and the
    // standard text is left out.
    if (!own.contains(names[i])) out += kStandardXml[i];
  }
  std::set<std::string> children;
  // The closing slash keeps siblings out: for "/a" the prefix is "/a/", which "/ab" does not
  // match. The root already ends in a slash.
  std::string prefix = path == "/" ? "/" : path + "/";
  for (auto it = byPath.lower_bound(prefix); it != byPath.end(); ++it) {
    if (it->first.compare(0, prefix.size(), prefix) != 0) break;
    std::string rest = it->first.substr(prefix.size());
    if (rest.empty()) continue;
    // Only the next path element counts, and the set merges repeats. With "/a/b/c", "/a/b/d" and
    // "/a/e" registered, the document for "/a" lists "b" and "e".
    children.insert(rest.substr(0, rest.find('/')));
  }
  for (const auto& c : children) out += fmt::format("  <node name=\"{}\"/>\n", xmlEscape(c));
  out += "</node>\n";
  return out;
}

void State::complete(sd_bus_message* raw) {
  // Takes over the reference that onReply added, so the early returns below release the message as
  // well.
  MessageRef ref(shared_from_this(), raw);
  std::uint64_t cookie = 0;
  if (sd_bus_message_get_reply_cookie(raw, &cookie) < 0) return;
  ReplyCallback cb;
  {
    std::lock_guard lk(pendingMu);
    auto it = pending.find(cookie);
    if (it == pending.end()) return;
    // The callback leaves the map before it runs, so it cannot be called twice, and the lock is
    // free again while program code runs.
    cb = std::move(it->second);
    pending.erase(it);
  }
  try {
    if (sd_bus_message_is_method_error(raw, nullptr) > 0) {
      cb(std::unexpected(callError(sd_bus_message_get_error(raw))));
    } else {
      std::string sig = str(sd_bus_message_get_signature(raw, 1));
      // The message moves into the Reply and lives as long as the program keeps it. An error reply
      // is instead turned into an Error, and its message goes when this function ends.
      cb(Reply(std::move(ref), std::move(sig)));
    }
  } catch (...) {
    // A callback's failure stays with the callback.
  }
}

void State::failPending(const char* text) {
  std::map<std::uint64_t, ReplyCallback> left;
  {
    std::lock_guard lk(pendingMu);
    // The swap empties the map in one step, so the callbacks run without the lock and calls added
    // meanwhile do not disturb this loop.
    left.swap(pending);
  }
  for (auto& [cookie, cb] : left) {
    try {
      cb(base::fail(text, ENOTCONN));
    } catch (...) {
    }
  }
}

// Finds the export for a call, checks the signature and either answers directly or hands the call
// to its handler. It runs on the loop thread, so program handlers are not called from here unless
// an executor chooses to run them in place.
void State::dispatch(sd_bus_message* raw) {
  auto cs = std::make_shared<CallState>();
  cs->msg = MessageRef(shared_from_this(), raw);
  cs->sender = str(sd_bus_message_get_sender(raw));
  cs->path = str(sd_bus_message_get_path(raw));
  cs->interface = str(sd_bus_message_get_interface(raw));
  cs->member = str(sd_bus_message_get_member(raw));
  cs->signature = str(sd_bus_message_get_signature(raw, 1));
  Call call(cs);

  // The lookup rule: the path's own object, or else its ancestors' sub-tree interfaces, the
  // nearest ancestor winning per interface.
  std::vector<std::shared_ptr<const Entry>> found;
  {
    std::lock_guard lk(regMu);
    if (auto it = byPath.find(cs->path); it != byPath.end()) {
      // An object registered at the exact path is final: its ancestors are not searched, even for
      // an interface it lacks.
      found = it->second;
    } else if (cs->path != "/") {
      std::string p = cs->path;
      do {
        p = parentPath(p);
        auto up = byPath.find(p);
        // In a do-while loop, continue goes on to the condition, so the climb still ends after "/"
        // has been tried.
        if (up == byPath.end()) continue;
        for (const auto& e : up->second) {
          if (!e->options.subtree) continue;
          bool shadowed = false;
          for (const auto& f : found) shadowed = shadowed || f->interface == e->interface;
          // Nearest first: for "/a/b/c" with sub-trees at "/a" and "/", an interface X at "/a"
          // hides X at "/", while an interface Y found only at "/" is still added.
          if (!shadowed) found.push_back(e);
        }
      } while (p != "/");
    }
  }
  if (found.empty()) {
    (void)cs->send(kUnknownObject, fmt::format("Unknown object '{}'", cs->path));
    return;
  }
  std::shared_ptr<const Entry> entry;
  const Method* method = nullptr;
  for (const auto& e : found) {
    // A call may leave out its interface. Then the exports are searched in their order and the
    // first with that member wins; with an interface, only the export of that name is looked at.
    if (!cs->interface.empty() && e->interface != cs->interface) continue;
    for (const auto& m : e->methods) {
      if (m.name == cs->member) {
        entry = e;
        // Points into the entry, which the shared pointer beside it keeps alive after the registry
        // lock is gone.
        method = &m;
        break;
      }
    }
    if (method != nullptr || !cs->interface.empty()) break;
  }
  // Reached when no export handles the Properties call. GetAll then gives an empty map, Get and
  // Set report the property as unknown, and another member falls through to the unknown method
  // error.
  if (method == nullptr && cs->interface == kProperties) {
    // An object without properties of its own.
    static const std::pair<std::string_view, std::string_view> kStd[] = {
        {"Get", "ss"}, {"Set", "ssv"}, {"GetAll", "s"}};
    for (auto [name, in] : kStd) {
      if (cs->member != name) continue;
      if (cs->signature != in) {
        (void)cs->send(kInvalidArgs,
                       fmt::format("Invalid arguments '{}' to call {}.{}(), expecting '{}'.",
                                   cs->signature, cs->interface, cs->member, in));
      } else if (name == "GetAll") {
        (void)call.reply(PropertyMap{});
      } else {
        std::string prop;
        if (name == "Get") {
          if (auto a = call.args<std::string, std::string>()) prop = std::get<1>(*a);
        } else if (auto a = call.args<std::string, std::string, Variant>()) {
          prop = std::get<1>(*a);
        }
        (void)cs->send(kUnknownProperty, fmt::format("Unknown property '{}'", prop));
      }
      return;
    }
  }
  if (method == nullptr) {
    (void)cs->send(kUnknownMethod, fmt::format("Unknown method '{}'", cs->member));
    return;
  }
  // The signatures must be equal, character by character, before a handler runs, so a handler can
  // rely on the argument types it declared.
  if (cs->signature != method->in) {
    (void)cs->send(kInvalidArgs,
                   fmt::format("Invalid arguments '{}' to call {}.{}(), expecting '{}'.",
                               cs->signature, entry->interface, cs->member, method->in));
    return;
  }
  if (entry->builtin == kVerbatimIntrospect) {
    (void)call.reply(entry->document);
    return;
  }
  if (entry->builtin == kGeneratedIntrospect) {
    (void)call.reply(generatedDocument(entry->path));
    return;
  }
  handOff(entry, *method, call);
}

void State::run() {
  // Keeps the state alive for the whole run, also when a callback closes the connection and the
  // thread is detached.
  auto self = shared_from_this();
  loopId.store(std::this_thread::get_id());
  int failure = 0;  // errno of what ended the loop
  for (;;) {
    std::vector<sd_bus_message*> calls, done;
    int fd = -1;
    int events = 0;
    std::uint64_t until = UINT64_MAX;
    bool dead = false;
    {
      std::lock_guard lk(mu);
      if (stop.load() || bus == nullptr) break;
      // One sd_bus_process call handles at most one message, so it repeats until 0. Stopping
      // earlier could leave messages that sd-bus has already read in its buffer, where poll would
      // not notice them.
      for (;;) {
        int r = sd_bus_process(bus, nullptr);
        if (r < 0) {
          dead = true;
          failure = -r;
          break;
        }
        if (r == 0) break;
      }
      // The messages move to local lists so that callbacks and dispatch run with the bus mutex
      // free; other threads can send meanwhile.
      calls.swap(incoming);
      done.swap(replies);
      if (!dead) {
        fd = sd_bus_get_fd(bus);
        events = sd_bus_get_events(bus);
        if (fd < 0 || events < 0) {
          dead = true;
          failure = fd < 0 ? -fd : -events;
        }
        // An absolute time in microseconds on the monotonic clock, which is why the wait below is
        // measured against CLOCK_MONOTONIC. UINT64_MAX stands for no deadline.
        if (sd_bus_get_timeout(bus, &until) < 0) until = UINT64_MAX;
      }
    }
    // Runs even when the connection has just failed: replies read before the failure still reach
    // their callbacks, ahead of the general error.
    for (auto* m : done) complete(m);
    for (auto* m : calls) dispatch(m);
    if (dead) break;
    // The callbacks may have sent messages or set deadlines, so the events and the timeout read
    // above may be stale. Another round reads them again before the thread sleeps.
    if (!calls.empty() || !done.empty()) continue;

    int timeoutMs = -1;
    if (until != UINT64_MAX) {
      timespec ts{};
      clock_gettime(CLOCK_MONOTONIC, &ts);
      std::uint64_t now = std::uint64_t(ts.tv_sec) * 1000000u + std::uint64_t(ts.tv_nsec) / 1000u;
      // Rounds up: 1500 microseconds left give (1500 + 999) / 1000 = 2 ms. Rounding down would
      // wake the loop too early and make it spin with a wait of 0 for the last fraction.
      std::uint64_t ms = until <= now ? 0 : (until - now + 999) / 1000;
      timeoutMs = ms > INT_MAX ? INT_MAX : int(ms);
    }
    pollfd p[2] = {{fd, short(events), 0}, {wake, POLLIN, 0}};
    if (::poll(p, 2, timeoutMs) < 0 && errno != EINTR) {
      failure = errno;
      break;
    }
    if ((p[1].revents & POLLIN) != 0) {
      std::uint64_t n;
      // Resets the eventfd's counter; the descriptor does not block, so the loop ends when there
      // is nothing left. An unread counter would make each following poll return at once.
      while (::read(wake, &n, sizeof n) > 0) {
      }
    }
  }
  failPending("dbus: the connection is closed");
  // A wanted close is not a loss, so the lost handler stays silent.
  if (stop.load()) return;
  const base::Error lost =
      base::Error::fromErrno("dbus: the connection to the bus is lost", failure);
  LostHandler handler;
  {
    std::lock_guard lk(lostMu);
    // The error is stored and the handler fetched in one locked step, the mirror of
    // Connection::onLost. Whichever comes second sees the other's value, so a handler set at the
    // same moment is neither missed nor told twice.
    lostWith = lost;
    handler = onLost;
  }
  if (handler) handler(lost);
}

base::Result<> State::close() {
  // Set before the wake-up, so that the loop finds it when it comes round.
  stop.store(true);
  wakeUp();
  // One closer at a time. A close from the loop thread itself (a reply callback) must not wait
  // for a closer that waits for the loop; the loop ends once the callback returns.
  std::unique_lock closing(closeMu, std::defer_lock);
  if (std::this_thread::get_id() == loopId.load()) {
    if (!closing.try_lock()) return {};
    // A thread cannot join itself. Once detached it still returns through run, which holds its own
    // reference to the state.
    if (loop.joinable()) loop.detach();
  } else {
    closing.lock();
    // After the join the loop no longer touches the bus, so it can be freed below. On a repeated
    // close there is nothing left to join.
    if (loop.joinable()) loop.join();
  }
  base::Result<> result;
  std::vector<sd_bus_message*> calls, done;
  {
    std::lock_guard lk(mu);
    if (bus == nullptr) return {};
    // Sends what is still queued, such as the last replies, before the connection goes. A
    // connection that is already gone has nothing to flush and does not count as a failure.
    int r = sd_bus_flush(bus);
    if (r < 0 && r != -ENOTCONN && r != -ECONNRESET) {
      result = base::fail(base::Error::fromErrno("dbus: cannot flush the connection", -r));
    }
    fallback = sd_bus_slot_unref(fallback);
    sd_bus_close(bus);
    bus = sd_bus_unref(bus);
    // Messages caught but not yet handed out have no owner besides these lists, so their
    // references are given back here, still under the mutex.
    calls.swap(incoming);
    done.swap(replies);
    for (auto* m : calls) sd_bus_message_unref(m);
    for (auto* m : done) sd_bus_message_unref(m);
  }
  // Comes after the mutex is released, as the callbacks are program code and may call into the
  // connection.
  failPending("dbus: the connection is closed");
  return result;
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Connection

base::Result<std::shared_ptr<Connection>> Connection::open(Bus which) {
  sd_bus* bus = nullptr;
  int r = which == Bus::System ? sd_bus_open_system(&bus) : sd_bus_open_user(&bus);
  if (r < 0) {
    return base::fail(base::Error::fromErrno(which == Bus::System
                                                 ? "dbus: cannot connect to the system bus"
                                                 : "dbus: cannot connect to the session bus",
                                             -r));
  }
  return start(bus);
}

base::Result<std::shared_ptr<Connection>> Connection::openAddress(const std::string& address) {
  sd_bus* bus = nullptr;
  int r = sd_bus_new(&bus);
  if (r >= 0) r = sd_bus_set_address(bus, address.c_str());
  // Makes sd-bus act as a client of a message bus, with the Hello exchange that gives it a unique
  // name; start waits for that name.
  if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
  if (r >= 0) r = sd_bus_start(bus);
  if (r < 0) {
    // Also right when sd_bus_new itself failed: the pointer is then null, and sd-bus accepts null
    // here.
    sd_bus_unref(bus);
    return base::fail(
        base::Error::fromErrno(fmt::format("dbus: cannot connect to \"{}\"", address), -r));
  }
  return start(bus);
}

// Takes ownership of the bus, so the callers must not release it, whatever the result.
base::Result<std::shared_ptr<Connection>> Connection::start(void* raw) {
  auto* bus = static_cast<sd_bus*>(raw);
  auto s = std::make_shared<detail::State>();
  s->bus = bus;
  s->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s->wake < 0) {
    int e = errno;
    sd_bus_flush_close_unref(bus);
    s->bus = nullptr;
    return base::fail(base::Error::fromErrno("dbus: eventfd", e));
  }
  // A fallback at "/" receives the method calls for every path, so exports can come and go in the
  // registry without touching sd-bus. The state is passed as a plain pointer; close drops the slot
  // while the state still exists.
  int r = sd_bus_add_fallback(bus, &s->fallback, "/", &detail::State::onCall, s.get());
  const char* unique = nullptr;
  // Waits for the bus's Hello, so a refused connection shows here and not at the first call.
  if (r >= 0) r = sd_bus_get_unique_name(bus, &unique);
  if (r < 0) {
    s->fallback = sd_bus_slot_unref(s->fallback);
    sd_bus_flush_close_unref(bus);
    s->bus = nullptr;
    return base::fail(base::Error::fromErrno("dbus: cannot connect", -r));
  }
  s->unique = str(unique);
  // Made before the thread so that, if the thread cannot start, the destructor of this object
  // closes and frees the bus.
  std::shared_ptr<Connection> c(new Connection(s));
  try {
    s->loop = std::thread([s] { s->run(); });
  } catch (const std::system_error& e) {
    return base::fail(base::Error(fmt::format("dbus: cannot start the loop thread: {}", e.what())));
  }
  return c;
}

Connection::~Connection() { (void)close(); }

base::Result<> Connection::close() { return s_->close(); }

std::string Connection::uniqueName() const { return s_->unique; }

void Connection::onLost(LostHandler handler) {
  std::optional<base::Error> already;
  {
    std::lock_guard lk(s_->lostMu);
    s_->onLost = handler;
    // Read in the same locked step that stores the handler. If the connection was lost before, the
    // handler is called here at once, on the caller's thread.
    already = s_->lostWith;
  }
  if (already && handler) handler(*already);
}

base::Result<detail::Builder> Connection::beginCall(const Callee& to) {
  // The lock passes to the Builder on success. On an error return it is released here, so the
  // caller has nothing to undo.
  std::unique_lock lk(s_->mu);
  if (s_->bus == nullptr) return base::fail("dbus: the connection is closed", ENOTCONN);
  if (!validPath(to.path)) return base::failf("dbus: Invalid path name: \"{}\"", to.path);
  sd_bus_message* m = nullptr;
  int r = sd_bus_message_new_method_call(
      s_->bus, &m, to.destination.empty() ? nullptr : to.destination.c_str(), to.path.c_str(),
      to.interface.empty() ? nullptr : to.interface.c_str(), to.member.c_str());
  if (r < 0) return base::fail(base::Error::fromErrno("dbus: cannot create the call", -r));
  return detail::Builder(s_, std::move(lk), m);
}

// Needs the Builder's lock still held. An error means the callback was not registered and will not
// run, so the caller must handle the failure from the return value.
base::Result<> Connection::sendCall(detail::Builder& b, int appended, Timeout timeout,
                                    ReplyCallback done) {
  if (appended < 0) {
    return base::fail(base::Error::fromErrno("dbus: cannot write the call", -appended));
  }
  if (!done) return base::fail("dbus: a call needs a reply callback");
  // Milliseconds to microseconds: 250 becomes 250000. Zero or a negative timeout becomes 0, which
  // sd-bus takes as its default timeout and not as "at once".
  std::uint64_t usec = timeout.count() > 0 ? std::uint64_t(timeout.count()) * 1000u : 0;
  int r = sd_bus_call_async(s_->bus, nullptr, b.message(), &detail::State::onReply, s_.get(), usec);
  if (r < 0) return base::fail(base::Error::fromErrno("dbus: cannot send the call", -r));
  std::uint64_t cookie = 0;
  // The cookie is given out when the message is sent, so it can only be read after the call above.
  sd_bus_message_get_cookie(b.message(), &cookie);
  {
    // Still under the bus mutex, so the reply cannot be processed before it is expected.
    std::lock_guard lk(s_->pendingMu);
    s_->pending.emplace(cookie, std::move(done));
  }
  // The loop may be asleep with an older deadline; it must wake to take this call's timeout and
  // any unsent bytes into account.
  s_->wakeUp();
  return {};
}

base::Result<Reply> Connection::finishCall(detail::Builder& b, int appended, Timeout timeout) {
  // The loop thread is the one that delivers replies, so waiting on it would block it for good.
  if (std::this_thread::get_id() == s_->loopId.load()) {
    return base::fail("dbus: a blocking call cannot run on the connection's loop thread");
  }
  auto promise = std::make_shared<std::promise<base::Result<Reply>>>();
  auto future = promise->get_future();
  auto sent = sendCall(b, appended, timeout,
                       [promise](base::Result<Reply> r) { promise->set_value(std::move(r)); });
  // Must come before the wait: the loop needs the bus mutex to read the reply, and this thread
  // would otherwise hold it while waiting.
  b.release();
  if (!sent) return std::unexpected(sent.error());
  // Ends with the reply, with sd-bus's timeout error, or with the "closed" error from failPending
  // when the connection goes away.
  return future.get();
}

base::Result<std::uint32_t> Connection::requestName(const std::string& name, std::uint32_t flags) {
  auto reply =
      call({"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName"},
           {}, name, flags);
  if (!reply) return std::unexpected(reply.error());
  // A value here means that the bus answered, not that the name was won; the number tells which,
  // and the caller must look at it.
  return reply->value<std::uint32_t>();
}

base::Result<std::string> Connection::getNameOwner(const std::string& name, Timeout timeout) {
  auto reply = call(
      {"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner"},
      timeout, name);
  // A name without an owner is an error reply from the bus, so it arrives here as an error;
  // errorName tells it apart from a timeout or a lost connection.
  if (!reply) return std::unexpected(reply.error());
  return reply->value<std::string>();
}

base::Result<PropertyMap> Connection::getAll(const std::string& destination,
                                             const std::string& path, const std::string& interface,
                                             Timeout timeout) {
  auto reply = call({destination, path, kProperties, "GetAll"}, timeout, interface);
  if (!reply) return std::unexpected(reply.error());
  return reply->value<PropertyMap>();
}

base::Result<ExportHandle> Connection::add(const std::string& path, std::string iface,
                                           std::vector<Method> methods, ExportOptions options,
                                           int builtin, std::string document) {
  if (!validPath(path)) return base::failf("dbus: Invalid path name: \"{}\"", path);
  if (sd_bus_interface_name_is_valid(iface.c_str()) <= 0) {
    return base::failf("dbus: Invalid interface name: \"{}\"", iface);
  }
  for (const auto& m : methods) {
    if (sd_bus_member_name_is_valid(m.name.c_str()) <= 0) {
      return base::failf("dbus: Invalid method name: \"{}\"", m.name);
    }
    // Built-in introspection methods have no handler, as dispatch answers them. For the others it
    // is refused here, before a call could reach an empty function.
    if (builtin == kNone && !m.handler) {
      return base::failf("dbus: method \"{}\" has no handler", m.name);
    }
  }
  if (options.dispatch == Dispatch::Executor && !options.executor) {
    return base::fail("dbus: executor dispatch needs an executor");
  }
  auto e = std::make_shared<Entry>();
  e->path = path;
  e->interface = std::move(iface);
  e->methods = std::move(methods);
  e->options = std::move(options);
  e->builtin = builtin;
  e->document = std::move(document);
  if (e->options.dispatch == Dispatch::OneAtATime) e->serial = std::make_shared<Entry::Serial>();

  std::lock_guard lk(s_->regMu);
  // Ids only count up, so an old handle cannot come to mean a newer export.
  e->id = s_->nextId++;
  auto& list = s_->byPath[path];
  bool replaced = false;
  for (auto& old : list) {
    if (old->interface != e->interface) continue;
    // Exporting an interface again at the same path replaces it in place and ends the old handle.
    // With ids 1 and then 2, the list holds just 2 and unexport of 1 returns false. Calls already
    // running keep the old entry.
    s_->pathOf.erase(old->id);
    old = e;
    replaced = true;
  }
  if (!replaced) list.push_back(e);
  s_->pathOf.emplace(e->id, path);
  return ExportHandle{e->id};
}

base::Result<ExportHandle> Connection::exportInterface(const std::string& path, Interface iface,
                                                       ExportOptions options) {
  return add(path, std::move(iface.name), std::move(iface.methods), std::move(options), kNone, {});
}

base::Result<ExportHandle> Connection::exportIntrospection(const std::string& path,
                                                           std::string document) {
  return add(path, kIntrospectable, {Method{"Introspect", "", "s", {}}}, {}, kVerbatimIntrospect,
             std::move(document));
}

base::Result<ExportHandle> Connection::exportGeneratedIntrospection(const std::string& path) {
  // Uses the same interface name as exportIntrospection, so at one path the later of the two
  // replaces the earlier. The document is built anew for each call and so follows changes in the
  // exports.
  return add(path, kIntrospectable, {Method{"Introspect", "", "s", {}}}, {}, kGeneratedIntrospect,
             {});
}

bool Connection::unexport(ExportHandle handle) {
  std::lock_guard lk(s_->regMu);
  auto it = s_->pathOf.find(handle.id);
  // An id that was already removed or replaced is no longer in the map, so a repeated unexport
  // does no harm and returns false.
  if (it == s_->pathOf.end()) return false;
  auto p = s_->byPath.find(it->second);
  if (p != s_->byPath.end()) {
    std::erase_if(p->second, [&](const auto& e) { return e->id == handle.id; });
    // An empty list must go: dispatch would take the path for an existing object and not look at
    // its ancestors' sub-trees, and the parent's generated document would still list it.
    if (p->second.empty()) s_->byPath.erase(p);
  }
  // Comes last because the lookup above reads the path out of this map element.
  s_->pathOf.erase(it);
  return true;
}

}  // namespace dbus
