#pragma once
// The calls the service may have waiting for a reply on its one bus connection. The bus allows
// a connection only so many pending replies (dbus-daemon's max_replies_per_connection); a call
// beyond that fails at once, whichever backend it is meant for. So the slots below that limit are
// shared out: every backend owns an equal part, and a call that finds its backend's part full
// waits here, behind that backend's earlier waiters, until one of its backend's calls ends. A
// slot is held from the sending of a call until its reply or error arrives, whether or not anyone
// still waits for the answer (that is what the bus counts), so a backend that never answers holds
// its own part and no more.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace vantel_api::dbus_handling {

class CallSlots {
 public:
  // `total` slots in all, shared equally by `backends` (each gets at least one).
  CallSlots(std::size_t total, std::size_t backends);
  CallSlots(const CallSlots&) = delete;
  CallSlots& operator=(const CallSlots&) = delete;

  std::size_t total() const noexcept { return total_; }
  std::size_t share() const noexcept { return share_; }

  // Takes a slot of `backend` when its part has a free one; nothing is queued.
  bool try_take(const std::string& backend);
  // Takes a free slot (nullopt), or queues `granted` behind the backend's earlier waiters and
  // returns its ticket. `granted` runs once it holds the slot, on the thread that freed it, and
  // must not block.
  std::optional<std::uint64_t> take_or_wait(const std::string& backend,
                                            std::function<void()> granted);
  // Takes a waiter out of the queue; false when it holds its slot already.
  bool withdraw(const std::string& backend, std::uint64_t ticket);
  // Gives a slot of `backend` back: its first waiter, or else the first waiter of another
  // backend that may take one, gets it.
  void give_back(const std::string& backend);

 private:
  struct Waiter {
    std::uint64_t ticket;
    std::function<void()> granted;
  };
  struct Backend {
    std::size_t held = 0;
    std::deque<Waiter> waiting;
  };
  bool free_for(const Backend& b) const noexcept { return b.held < share_ && held_ < total_; }

  const std::size_t total_;
  const std::size_t share_;
  mutable std::mutex mutex_;
  std::map<std::string, Backend, std::less<>> backends_;
  std::size_t held_ = 0;
  std::uint64_t next_ticket_ = 1;
};

}  // namespace vantel_api::dbus_handling
