/*
 * Implements cancellation as a tree of shared State objects: a parent holds weak references to its
 * children, and a cancel sets the flag, wakes the waiters, runs the callbacks and then descends.
 * Deadlines take no part in that path; they are compared with the clock when somebody asks or
 * waits. One condition variable serves both the waits for cancellation and the registrations
 * waiting for a running callback, so each wait rechecks its own predicate.
 */
#include "libs/kelv/client/context.hpp"

#include <cerrno>
#include <thread>
#include <utility>

namespace kelv::client {

namespace {
constexpr int kCanceled = 1;
constexpr int kDeadline = 2;
}  // namespace

struct Context::State {
  std::atomic<bool> cancelled{false};
  int reason = 0;                             // guarded by mu; fixed once cancelled is set
  std::optional<Clock::time_point> deadline;  // fixed at creation
  std::mutex mu;
  std::condition_variable cv;
  // Starts at 1 because id 0 marks an empty registration and, in running, that no callback runs.
  std::uint64_t nextId = 1;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
  std::vector<std::weak_ptr<State>> children;
  std::uint64_t running = 0;  // id of the callback being run, 0 when none
  std::thread::id runner;

  bool deadlinePassed() const { return deadline && Clock::now() >= *deadline; }

  void cancel(int why) {
    std::vector<std::pair<std::uint64_t, std::function<void()>>> cbs;
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard lk(mu);
      if (cancelled.load(std::memory_order_relaxed)) return;
      reason = why;
      // Set under mu although it is atomic: a waiter that has just found the flag false holds mu
      // until it sleeps, so the notify below cannot slip in between and be lost.
      cancelled.store(true, std::memory_order_release);
      kids.swap(children);
    }
    cv.notify_all();
    // Callbacks run one at a time, each marked as running so that a registration being destroyed
    // on another thread waits for it instead of letting it touch freed state.
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lk(mu);
        if (callbacks.empty()) break;
        running = callbacks.front().first;
        runner = std::this_thread::get_id();
        // Taken out of the list and run without the lock, so it cannot run twice and may itself
        // lock mu, for instance by dropping its own registration.
        fn = std::move(callbacks.front().second);
        callbacks.erase(callbacks.begin());
      }
      fn();
      {
        std::lock_guard lk(mu);
        running = 0;
      }
      cv.notify_all();
    }
    for (auto& w : kids) {
      if (auto k = w.lock()) k->cancel(why);
    }
  }

  // The reason the context is done, 0 while it is not. A passed deadline counts without
  // cancelling anything: children carry the same or an earlier deadline, and waiters bound their
  // waits by it. So this never runs callbacks, and callers may hold their own locks.
  int reasonNow() {
    if (cancelled.load(std::memory_order_acquire)) {
      std::lock_guard lk(mu);
      return reason;
    }
    return deadlinePassed() ? kDeadline : 0;
  }
};

Context::Context() : state_(std::make_shared<State>()) {}

Context Context::WithCancel() const {
  auto child = std::make_shared<State>();
  child->deadline = state_->deadline;
  int parentReason = 0;
  {
    // Check and insertion share one lock, so a concurrent cancel either finds the child in the
    // list or is seen here and passed on below.
    std::lock_guard lk(state_->mu);
    if (state_->cancelled.load(std::memory_order_relaxed)) {
      parentReason = state_->reason;
    } else {
      // Without this pruning a long-lived parent would gather one dead entry for each short-lived
      // child.
      std::erase_if(state_->children, [](const std::weak_ptr<State>& w) { return w.expired(); });
      state_->children.push_back(child);
    }
  }
  if (parentReason != 0) child->cancel(parentReason);
  return Context(std::move(child));
}

Context Context::WithDeadline(Clock::time_point deadline) const {
  Context c = WithCancel();
  // With 20 ms left on the parent, asking for 1 h keeps the 20 ms, while asking for 1 ms replaces
  // them.
  if (!c.state_->deadline || deadline < *c.state_->deadline) c.state_->deadline = deadline;
  return c;
}

void Context::Cancel() const { state_->cancel(kCanceled); }

bool Context::Done() const {
  return state_->cancelled.load(std::memory_order_acquire) || state_->deadlinePassed();
}

std::optional<base::Error> Context::Err() const {
  switch (state_->reasonNow()) {
    case kCanceled:
      return ContextCanceledError();
    case kDeadline:
      return ContextDeadlineError();
    default:
      return std::nullopt;
  }
}

void Context::Wait() const {
  std::unique_lock lk(state_->mu);
  auto cancelled = [&] { return state_->cancelled.load(std::memory_order_relaxed); };
  if (state_->deadline) {
    state_->cv.wait_until(lk, *state_->deadline, cancelled);
  } else {
    state_->cv.wait(lk, cancelled);
  }
}

bool Context::WaitFor(Clock::duration timeout) const {
  const auto until = Clock::now() + timeout;
  {
    std::unique_lock lk(state_->mu);
    auto limit = until;
    if (state_->deadline && *state_->deadline < limit) limit = *state_->deadline;
    state_->cv.wait_until(lk, limit,
                          [&] { return state_->cancelled.load(std::memory_order_relaxed); });
  }
  // Asks again instead of using the result of the wait, which is false when the context's own
  // deadline, not the timeout, ended it.
  return Done();
}

std::optional<Context::Clock::time_point> Context::Deadline() const { return state_->deadline; }

Context::Registration Context::OnCancel(std::function<void()> fn) const {
  Registration r;
  {
    std::lock_guard lk(state_->mu);
    if (!state_->cancelled.load(std::memory_order_relaxed)) {
      r.state_ = state_;
      r.id_ = state_->nextId++;
      state_->callbacks.emplace_back(r.id_, std::move(fn));
      return r;
    }
  }
  // Runs after mu is released, so fn may use this context; the returned registration stays empty
  // and its destructor does nothing.
  fn();
  return r;
}

Context::Registration::Registration(Registration&& o) noexcept
    : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    // The old registration moves into a local whose destructor unregisters it at the end of this
    // block, waiting for its callback if that is running on another thread.
    Registration gone(std::move(*this));
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

Context::Registration::~Registration() {
  auto s = state_.lock();
  if (!s || id_ == 0) return;
  std::unique_lock lk(s->mu);
  std::erase_if(s->callbacks, [&](const auto& cb) { return cb.first == id_; });
  // A callback that destroys its own registration does so on the runner thread; waiting there
  // would be waiting for itself.
  if (s->runner != std::this_thread::get_id()) {
    s->cv.wait(lk, [&] { return s->running != id_; });
  }
}

base::Error ContextCanceledError() { return base::Error("context canceled", ECANCELED); }
base::Error ContextDeadlineError() { return base::Error("context deadline exceeded", ETIMEDOUT); }

}  // namespace kelv::client
