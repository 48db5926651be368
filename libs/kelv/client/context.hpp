#pragma once
// The cancellation context every storage call takes: an atomic cancelled flag, an optional
// deadline, child contexts that are cancelled with their parent, a blocking wait and a cheap Done()
// check.
//
// A Context is a small handle to shared state: copies see the same cancellation. A
// default-constructed Context is the background context (never cancelled, no deadline).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "libs/base/error.hpp"

namespace kelv::client {

class Context {
 public:
  using Clock = std::chrono::steady_clock;
  struct State;

  // The background context.
  Context();

  // A child that is cancelled when this context is (and, for WithDeadline, at the deadline; the
  // child's deadline is never later than its parent's).
  Context WithCancel() const;
  Context WithDeadline(Clock::time_point deadline) const;
  Context WithTimeout(Clock::duration timeout) const {
    return WithDeadline(Clock::now() + timeout);
  }

  // Cancels this context and all its children. Only the first call has an effect.
  void Cancel() const;

  // True once the context is cancelled or its deadline has passed: an atomic load and, with a
  // deadline, a clock read. Cheap enough for transfer callbacks to poll; never blocks.
  bool Done() const;

  // Why the context is done: "context canceled" (ECANCELED) or "context deadline exceeded"
  // (ETIMEDOUT); nullopt while it is not.
  std::optional<base::Error> Err() const;

  // Blocks until the context is done.
  void Wait() const;
  // Blocks until the context is done or the timeout passed; true when done.
  bool WaitFor(Clock::duration timeout) const;

  std::optional<Clock::time_point> Deadline() const;

  // Runs `fn` once when the context gets cancelled (at once, on this thread, when it already is),
  // until the returned registration is destroyed. `fn` runs on the cancelling thread and must not
  // block. Destroying the registration waits for a run in progress on another thread, so `fn` may
  // use what the registering scope owns. A passing deadline does not run it (nor cancel children,
  // whose deadline is never later): waiters bound their waits by Deadline().
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& o) noexcept;
    Registration& operator=(Registration&& o) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();

   private:
    friend class Context;
    std::weak_ptr<State> state_;
    std::uint64_t id_ = 0;
  };
  Registration OnCancel(std::function<void()> fn) const;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

base::Error ContextCanceledError();
base::Error ContextDeadlineError();

}  // namespace kelv::client
