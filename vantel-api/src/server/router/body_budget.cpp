#include "vantel-api/src/server/router/body_budget.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <vector>

#include "vantel-api/src/util/malloc_settings.hpp"

namespace vantel_api::server::router {

namespace asio = boost::asio;

namespace {

// Less than this taken since the last time is not worth giving back: the allocator keeps that
// much anyway for the service's ordinary requests.
constexpr std::size_t kWorthGivingBack = 1 << 20;

}  // namespace

BodyBudget::BodyBudget(asio::any_io_executor timers, std::size_t bytes,
                       std::chrono::steady_clock::duration quiet)
    : total_(std::max<std::size_t>(1, bytes)),
      quiet_(quiet),
      strand_(asio::make_strand(timers)),
      timer_(strand_) {}

BodyBudget::Share::Share(Share&& other) noexcept
    : budget_(std::move(other.budget_)), bytes_(other.bytes_) {
  other.bytes_ = 0;
}

BodyBudget::Share& BodyBudget::Share::operator=(Share&& other) noexcept {
  if (this != &other) {
    if (budget_) budget_->give_back(bytes_);
    budget_ = std::move(other.budget_);
    bytes_ = other.bytes_;
    other.bytes_ = 0;
  }
  return *this;
}

BodyBudget::Share::~Share() {
  if (budget_) budget_->give_back(bytes_);
}

std::size_t BodyBudget::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

asio::awaitable<BodyBudget::Share> BodyBudget::take(std::size_t bytes) {
  bytes = std::min(bytes, total_);
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty() && held_ + bytes <= total_) {
      held_ += bytes;
      taken_since_trim_ += bytes;
      Share share(shared_from_this(), bytes);
      co_return share;
    }
  }
  auto self = shared_from_this();
  auto initiate = [self, bytes](auto handler) {
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    auto granted = [shared] {
      auto ex = asio::get_associated_executor(*shared);
      asio::post(ex, [shared] { std::move (*shared)(); });
    };
    bool now = false;
    {
      std::lock_guard lock(self->mutex_);
      // What was given back between the first look and this one.
      if (self->waiters_.empty() && self->held_ + bytes <= self->total_) {
        self->held_ += bytes;
        self->taken_since_trim_ += bytes;
        now = true;
      } else {
        self->waiters_.push_back(Waiter{bytes, granted});
      }
    }
    if (now) granted();
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(initiate),
                                                                       asio::use_awaitable);
  Share share(std::move(self), bytes);
  co_return share;
}

void BodyBudget::give_back(std::size_t bytes) {
  std::vector<std::function<void()>> granted;
  bool watch = false;
  {
    std::lock_guard lock(mutex_);
    held_ -= bytes;
    // In their order: a large body is not passed by small ones for ever.
    while (!waiters_.empty() && held_ + waiters_.front().bytes <= total_) {
      held_ += waiters_.front().bytes;
      taken_since_trim_ += waiters_.front().bytes;
      granted.push_back(std::move(waiters_.front().granted));
      waiters_.pop_front();
    }
    if (held_ == 0) {
      idle_since_ = std::chrono::steady_clock::now();
      if (!watching_ && taken_since_trim_ >= kWorthGivingBack) {
        watching_ = true;
        watch = true;
      }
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
      util::give_back_free_memory();
    } else {
      self->watch_quiet();
    }
  });
}

}  // namespace vantel_api::server::router
