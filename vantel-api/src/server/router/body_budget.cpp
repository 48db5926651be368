#include "vantel-api/src/server/router/body_budget.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "libs/base/free_memory.hpp"

namespace vantel_api::server::router {

namespace asio = boost::asio;

namespace {

// Less than this taken since the last time is not worth giving back: the allocator keeps that
// much anyway for the service's ordinary requests.
constexpr std::size_t kWorthGivingBack = 1 << 20;

}  // namespace

BodyBudget::BodyBudget(asio::any_io_executor timers, std::size_t bytes, std::size_t free_part,
                       std::chrono::steady_clock::duration quiet)
    : total_(std::max<std::size_t>(1, bytes)),
      free_part_(free_part),
      quiet_(quiet),
      strand_(asio::make_strand(timers)),
      timer_(strand_) {}

BodyBudget::Share& BodyBudget::Share::operator=(Share&& other) noexcept {
  if (this != &other) {
    reset();
    budget_ = std::move(other.budget_);
    entry_ = std::move(other.entry_);
  }
  return *this;
}

void BodyBudget::Share::reset() noexcept {
  if (budget_) budget_->give_back(*entry_);
  budget_.reset();
  entry_.reset();
}

std::size_t BodyBudget::Share::held() const {
  if (!budget_) return 0;
  std::lock_guard lock(budget_->mutex_);
  return entry_->held;
}

bool BodyBudget::Share::covers(std::size_t bytes) const {
  if (!budget_) return true;
  std::lock_guard lock(budget_->mutex_);
  return entry_->held >= std::min(bytes, entry_->need);
}

std::size_t BodyBudget::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

BodyBudget::Share BodyBudget::open(std::size_t need) {
  Share share;
  share.entry_ = std::make_unique<Entry>();
  share.entry_->need = std::min(need, total_);
  share.budget_ = shared_from_this();
  return share;
}

// Whether `e` may hold `bytes`: they fit, and afterwards the bodies that hold a share can still
// all be given what they announced, one after the other. Taken in the order of what each still
// needs, each finishes with what is free and what those before it gave back; if any order works,
// that one does. A body that holds nothing can always finish last, when everything is free.
bool BodyBudget::fits(const Entry& e, std::size_t bytes) {
  const std::size_t more = bytes - e.held;
  if (held_ + more > total_) return false;
  std::size_t free = total_ - held_ - more;
  order_.clear();
  for (const Entry* h : holders_) {
    if (h != &e) order_.emplace_back(h->need - h->held, h->held);
  }
  order_.emplace_back(e.need - bytes, bytes);
  std::sort(order_.begin(), order_.end());
  for (const auto& [needs, holds] : order_) {
    if (needs > free) return false;
    free += holds;
  }
  return true;
}

void BodyBudget::grant(Entry& e, std::size_t bytes) {
  const std::size_t more = bytes - e.held;
  held_ += more;
  taken_since_trim_ += more;
  e.held = bytes;
  if (e.index == SIZE_MAX) {
    e.index = holders_.size();
    holders_.push_back(&e);
  }
}

// In their order, every waiter that fits now.
void BodyBudget::serve_waiters(std::vector<std::function<void()>>& granted) {
  for (auto it = waiters_.begin(); it != waiters_.end() && held_ < total_;) {
    if (!fits(*it->entry, it->bytes)) {
      ++it;
      continue;
    }
    grant(*it->entry, it->bytes);
    granted.push_back(std::move(it->granted));
    it = waiters_.erase(it);
  }
}

bool BodyBudget::withdraw(std::uint64_t ticket) {
  std::lock_guard lock(mutex_);
  for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
    if (it->ticket == ticket) {
      waiters_.erase(it);
      return true;
    }
  }
  return false;
}

void BodyBudget::complete(Share& share) {
  if (!share) return;
  std::lock_guard lock(mutex_);
  share.entry_->need = share.entry_->held;
}

asio::awaitable<bool> BodyBudget::grow(Share& share, std::size_t bytes,
                                       asio::cancellation_slot cancel) {
  if (!share) co_return true;
  Entry* entry = share.entry_.get();
  {
    std::lock_guard lock(mutex_);
    bytes = std::min(bytes, entry->need);
    if (bytes <= entry->held) co_return true;
    if (waiters_.empty() && fits(*entry, bytes)) {
      grant(*entry, bytes);
      co_return true;
    }
  }
  auto self = shared_from_this();
  // Grant, withdrawal and cancellation meet on the waiting coroutine's executor, one after the
  // other; exactly one of grant and withdrawal completes, as the budget decides under its lock.
  auto initiate = [self, entry, bytes, cancel](auto handler) {
    using Handler = decltype(handler);
    auto ex = asio::get_associated_executor(handler);
    auto waiting = std::make_shared<Handler>(std::move(handler));
    auto cancel_slot = cancel;
    auto complete = [waiting, ex, cancel_slot](bool got) mutable {
      asio::post(ex, [waiting, cancel_slot, got]() mutable {
        if (cancel_slot.is_connected()) cancel_slot.clear();
        std::move (*waiting)(got);
      });
    };
    std::vector<std::function<void()>> granted;
    std::uint64_t ticket = 0;
    {
      std::lock_guard lock(self->mutex_);
      ticket = self->next_ticket_++;
      self->waiters_.push_back(
          Waiter{entry, bytes, ticket, [complete]() mutable { complete(true); }});
      // What was given back meanwhile, for this waiter or those before it.
      self->serve_waiters(granted);
    }
    if (cancel_slot.is_connected()) {
      cancel_slot.assign([self, ticket, complete](asio::cancellation_type) mutable {
        if (self->withdraw(ticket)) complete(false);
      });
    }
    for (auto& g : granted) g();
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
      std::move(initiate), asio::use_awaitable);
}

void BodyBudget::give_back(Entry& e) {
  std::vector<std::function<void()>> granted;
  std::vector<Waiter> dropped;  // let go of outside the lock
  bool watch = false;
  {
    std::lock_guard lock(mutex_);
    // A share given up while it waits (its request ended) is no longer waited for.
    for (auto it = waiters_.begin(); it != waiters_.end();) {
      if (it->entry != &e) {
        ++it;
        continue;
      }
      dropped.push_back(std::move(*it));
      it = waiters_.erase(it);
    }
    if (e.index != SIZE_MAX) {
      holders_[e.index] = holders_.back();
      holders_[e.index]->index = e.index;
      holders_.pop_back();
      e.index = SIZE_MAX;
    }
    held_ -= e.held;
    e.held = 0;
    serve_waiters(granted);
    if (held_ == 0) {
      idle_since_ = std::chrono::steady_clock::now();
      if (!watching_ && taken_since_trim_ >= kWorthGivingBack) {
        watching_ = true;
        watch = true;
      }
      // A burst of bodies leaves no large lists behind.
      if (holders_.capacity() > 64) std::vector<Entry*>().swap(holders_);
      if (order_.capacity() > 64) decltype(order_)().swap(order_);
      if (waiters_.empty()) waiters_.shrink_to_fit();
    }
  }
  for (auto& g : granted) g();
  if (watch) {
    asio::post(strand_, [self = shared_from_this()] {
      self->timer_.expires_after(self->quiet_);
      self->watch_quiet();
    });
  }
}

void BodyBudget::watch_quiet() {
  timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (ec) return;
    bool give = false;
    {
      std::lock_guard lock(self->mutex_);
      if (self->held_ != 0) {
        // Busy again: the next time nothing is held starts the watch anew.
        self->watching_ = false;
        return;
      }
      const auto due = self->idle_since_ + self->quiet_;
      if (std::chrono::steady_clock::now() < due) {
        self->timer_.expires_at(due);
      } else {
        self->watching_ = false;
        self->taken_since_trim_ = 0;
        give = true;
      }
    }
    if (give) {
      base::giveBackFreeMemory();
    } else {
      self->watch_quiet();
    }
  });
}

}  // namespace vantel_api::server::router
