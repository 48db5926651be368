#pragma once
// The threads that run method handlers. A task goes to a parked thread when one is free and to a
// new thread otherwise, so a handler that blocks never holds up another call, however many are
// in flight. A thread parks again after its task while fewer than `maxParked` threads are parked
// and ends when it has been parked for `idle` without work, so a burst of calls leaves at most
// `maxParked` threads behind for a while and none for good. Starting a thread costs far more
// than waking a parked one (the kernel sets up and tears down its stack and task), and that cost
// sat on the path of every call.
//
// Threads are detached: a task still running when the pool goes away finishes, and its thread
// then ends. A task's captures are destroyed as soon as it returns, before its thread parks.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace dbus::detail {

class HandlerPool {
 public:
  HandlerPool(std::size_t maxParked, std::chrono::milliseconds idle, std::size_t stackSize);
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;
  ~HandlerPool();  // stops

  // Runs `task` on a thread of the pool; false when no thread was free and none could be started
  // (the task is then dropped unrun).
  bool run(std::function<void()> task);
  // Parked threads end now, busy ones once their task returns; later tasks each get a thread of
  // their own that ends after it.
  void stop();

  // Threads alive, and those of them parked (for tests).
  std::size_t threads() const;
  std::size_t parked() const;

  struct Core;  // shared by the pool and its threads

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace dbus::detail
