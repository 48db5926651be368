// The bus mutex: its unlock, the jobs and messages other threads leave to its holder, and the
// look again after an unlock.
#include "libs/dbus/bus_mutex.hpp"

#include <algorithm>

namespace dbus::detail {

BusMutex::~BusMutex() {
  for (auto* m : left_) sd_bus_message_unref(m);
}

void BusMutex::unlock() {
  const bool outer = depth_ == 1;
  const bool drop = outer && !dropWhenAsked_;
  std::size_t share = kShare;
  const bool toLoop = release(outer, drop, share);
  if (outer) lookAgain(drop, !toLoop, share);
}

bool BusMutex::release(bool outer, bool drop, std::size_t& share) noexcept {
  bool toLoop = false;
  After after;
  if (outer) {
    toLoop = runShare(share);
    after.swap(after_);
  }
  if (drop) dropLeft();
  --depth_;
  m_.unlock();
  for (auto& f : after) f();
  return toLoop;
}

void BusMutex::dropLeftNow() noexcept {
  std::size_t share = kShare;
  lookAgain(true, true, share);
}

void BusMutex::lookAgain(bool drop, bool jobs, std::size_t& share) noexcept {
  // A message or a job left after the holder's last look and before its unlock has a holder no
  // more: the thread that holds the mutex now takes care of it, or this one does (a job, until
  // the rest has been left to the loop thread).
  std::atomic_thread_fence(std::memory_order_seq_cst);
  while (((jobs && anyJobs_.load()) || (drop && anyLeft_.load())) && m_.try_lock()) {
    ++depth_;
    if (release(true, drop, share)) jobs = false;
    std::atomic_thread_fence(std::memory_order_seq_cst);
  }
}

std::vector<BusMutex::Waiting>::iterator BusMutex::own() noexcept {
  const auto me = std::this_thread::get_id();
  return std::find_if(waiting_.begin(), waiting_.end(),
                      [&](const Waiting& w) { return w.owner == me; });
}

void BusMutex::runOwn() noexcept {
  std::vector<Job> mine;
  std::size_t next = 0;
  {
    std::lock_guard lk(leftMu_);
    auto it = own();
    if (it == waiting_.end()) return;
    mine.swap(it->jobs);
    next = it->next;
    const auto at = std::size_t(it - waiting_.begin());
    waiting_.erase(it);
    if (turn_ > at) --turn_;
    anyJobs_.store(!waiting_.empty());
  }
  for (; next < mine.size(); ++next) mine[next](after_);
}

bool BusMutex::runShare(std::size_t& share) noexcept {
  while (anyJobs_.load()) {
    if (wake_ && share == 0) {
      wake_();
      return true;
    }
    Job job;
    {
      std::lock_guard lk(leftMu_);
      if (waiting_.empty()) break;
      if (turn_ >= waiting_.size()) turn_ = 0;
      auto& w = waiting_[turn_];
      job = std::move(w.jobs[w.next++]);
      if (w.next == w.jobs.size()) {
        waiting_.erase(waiting_.begin() + std::ptrdiff_t(turn_));
      } else {
        // A thread whose jobs never all ran at once keeps only those still waiting.
        if (w.next >= 64 && w.next * 2 >= w.jobs.size()) {
          w.jobs.erase(w.jobs.begin(), w.jobs.begin() + std::ptrdiff_t(w.next));
          w.next = 0;
        }
        ++turn_;
      }
      anyJobs_.store(!waiting_.empty());
    }
    if (wake_) --share;
    job(after_);
  }
  return false;
}

bool BusMutex::handOver(Job job) noexcept {
  bool left = true;
  try {
    std::lock_guard lk(leftMu_);
    auto it = own();
    if (it != waiting_.end()) {
      it->jobs.push_back(std::move(job));
    } else {
      Waiting w{std::this_thread::get_id(), {}, 0};
      w.jobs.push_back(std::move(job));
      waiting_.push_back(std::move(w));
    }
    anyJobs_.store(true);
  } catch (...) {
    left = false;
  }
  // The holder may have unlocked before it could see the job: then it runs here.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (try_lock()) unlock();
  return left;
}

void BusMutex::unref(sd_bus_message* m) noexcept {
  if (try_lock()) {
    sd_bus_message_unref(m);
    unlock();
    return;
  }
  try {
    std::lock_guard lk(leftMu_);
    left_.push_back(m);
    anyLeft_.store(true);
  } catch (...) {
    // No room to leave it: wait for the mutex after all.
    std::lock_guard lk(*this);
    sd_bus_message_unref(m);
    return;
  }
  // The holder may have unlocked before it could see the message: then it is dropped here.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (try_lock()) unlock();
}

void BusMutex::dropLeft() noexcept {
  if (!anyLeft_.load()) return;
  std::vector<sd_bus_message*> drop;
  {
    std::lock_guard lk(leftMu_);
    drop.swap(left_);
    anyLeft_.store(false);
  }
  for (auto* m : drop) sd_bus_message_unref(m);
}

}  // namespace dbus::detail
