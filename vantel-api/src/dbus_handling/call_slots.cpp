/*
 * Counts the calls in flight per backend and in total under one mutex. A slot taken by try_take,
 * by take_or_wait or through a granted callback goes back by one give_back, which passes it on to
 * queued waiters. held_ is the sum of the backends' held counts, so both change together.
 */
#include "vantel-api/src/dbus_handling/call_slots.hpp"

#include <algorithm>
#include <vector>

namespace vantel_api::dbus_handling {

// 120 slots for 2 backends give a share of 60; 2 slots for 5 give 0, raised to 1, and then only
// total_ keeps the sum within bounds.
CallSlots::CallSlots(std::size_t total, std::size_t backends)
    : total_(std::max<std::size_t>(total, 1)),
      share_(std::max<std::size_t>(total_ / std::max<std::size_t>(backends, 1), 1)) {}

bool CallSlots::try_take(const std::string& backend) {
  std::lock_guard lock(mutex_);
  Backend& b = backends_[backend];
  // Waiters keep their order: no call overtakes them.
  if (!b.waiting.empty() || !free_for(b)) return false;
  ++b.held;
  ++held_;
  return true;
}

std::optional<std::uint64_t> CallSlots::take_or_wait(const std::string& backend,
                                                     std::function<void()> granted) {
  std::lock_guard lock(mutex_);
  Backend& b = backends_[backend];
  if (b.waiting.empty() && free_for(b)) {
    ++b.held;
    ++held_;
    return std::nullopt;
  }
  const std::uint64_t ticket = next_ticket_++;
  b.waiting.push_back(Waiter{ticket, std::move(granted)});
  return ticket;
}

bool CallSlots::withdraw(const std::string& backend, std::uint64_t ticket) {
  std::lock_guard lock(mutex_);
  auto it = backends_.find(backend);
  if (it == backends_.end()) return false;
  auto& q = it->second.waiting;
  auto w = std::find_if(q.begin(), q.end(), [&](const Waiter& x) { return x.ticket == ticket; });
  // A ticket that is gone from the queue may have been granted; its slot then still has to be
  // given back.
  if (w == q.end()) return false;
  q.erase(w);
  return true;
}

void CallSlots::give_back(const std::string& backend) {
  // Callbacks are collected under the lock and run after it, so one may call this class again
  // without deadlock.
  std::vector<std::function<void()>> granted;
  {
    std::lock_guard lock(mutex_);
    auto it = backends_.find(backend);
    if (it == backends_.end() || it->second.held == 0) return;
    --it->second.held;
    --held_;
    auto grant = [&](Backend& b) {
      while (!b.waiting.empty() && free_for(b)) {
        ++b.held;
        ++held_;
        granted.push_back(std::move(b.waiting.front().granted));
        b.waiting.pop_front();
      }
    };
    grant(it->second);
    // Only the limit of all slots together can have held another backend's waiters back.
    for (auto& [name, b] : backends_) {
      if (held_ >= total_) break;
      grant(b);
    }
  }
  for (auto& g : granted) g();
}

}  // namespace vantel_api::dbus_handling
