#include "libs/dbus/handler_pool.hpp"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace dbus::detail {

struct HandlerPool::Core {
  // One parked thread: it waits on its own condition, so a task wakes exactly one thread. The
  // thread that hands it a task keeps a share of it and wakes it once the lock is given back (a
  // thread woken under the lock would only sleep again on it), even if the woken thread has
  // ended by then.
  struct Waiter {
    std::condition_variable cv;
    std::function<void()> task;
  };

  Core(std::size_t maxParked, std::chrono::milliseconds idle, std::size_t stackSize)
      : maxParked(maxParked), idle(idle), stackSize(stackSize) {}

  const std::size_t maxParked;
  const std::chrono::milliseconds idle;
  const std::size_t stackSize;

  mutable std::mutex mu;
  // The last one parked is woken first: its stack is the warmest, and the others reach their
  // idle time and end when fewer threads are needed.
  std::vector<std::shared_ptr<Waiter>> waiting;
  std::size_t live = 0;
  bool stopped = false;

  void serve(std::function<void()> task);
};

namespace {

struct Start {
  std::shared_ptr<HandlerPool::Core> core;
  std::function<void()> task;
};

}  // namespace

void HandlerPool::Core::serve(std::function<void()> task) {
  std::shared_ptr<Waiter> self;
  for (;;) {
    try {
      task();
    } catch (...) {
      // The task's failure stays with the task; the thread serves on.
    }
    task = nullptr;  // its captures (a call that must be answered, say) go now, not at reuse
    if (!self) self = std::make_shared<Waiter>();
    std::unique_lock lk(mu);
    if (!stopped && waiting.size() < maxParked) {
      waiting.push_back(self);
      self->cv.wait_for(lk, idle, [&] { return self->task != nullptr || stopped; });
      if (self->task != nullptr) {
        task = std::move(self->task);  // handed over: run() took this thread out of `waiting`
        continue;
      }
      // Idle for too long, or stopped: whoever hands out tasks must no longer see this thread.
      std::erase(waiting, self);
    }
    --live;
    return;
  }
}

namespace {

void* threadMain(void* arg) noexcept {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  auto core = std::move(start->core);
  auto task = std::move(start->task);
  start.reset();
  core->serve(std::move(task));
  return nullptr;
}

}  // namespace

HandlerPool::HandlerPool(std::size_t maxParked, std::chrono::milliseconds idle,
                         std::size_t stackSize)
    : core_(std::make_shared<Core>(maxParked, idle, stackSize)) {}

HandlerPool::~HandlerPool() { stop(); }

bool HandlerPool::run(std::function<void()> task) {
  {
    std::unique_lock lk(core_->mu);
    if (!core_->waiting.empty()) {
      std::shared_ptr<Core::Waiter> w = std::move(core_->waiting.back());
      core_->waiting.pop_back();
      w->task = std::move(task);
      lk.unlock();
      w->cv.notify_one();
      return true;
    }
    ++core_->live;
  }
  auto* start = new (std::nothrow) Start{core_, std::move(task)};
  pthread_attr_t attr;
  int r = start != nullptr ? pthread_attr_init(&attr) : ENOMEM;
  if (r == 0) {
    pthread_attr_setstacksize(&attr, core_->stackSize);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t t;
    r = pthread_create(&t, &attr, threadMain, start);
    pthread_attr_destroy(&attr);
  }
  if (r != 0) {
    delete start;
    std::lock_guard lk(core_->mu);
    --core_->live;
    return false;
  }
  return true;
}

void HandlerPool::stop() {
  std::lock_guard lk(core_->mu);
  core_->stopped = true;
  for (const auto& w : core_->waiting) w->cv.notify_one();
}

std::size_t HandlerPool::threads() const {
  std::lock_guard lk(core_->mu);
  return core_->live;
}

std::size_t HandlerPool::parked() const {
  std::lock_guard lk(core_->mu);
  return core_->waiting.size();
}

}  // namespace dbus::detail
