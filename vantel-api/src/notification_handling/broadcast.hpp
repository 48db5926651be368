#pragma once
// A broadcast channel of a fixed number of slots: every receiver sees every item sent after it
// subscribed, in sending order. A full channel overwrites its oldest item, so sending never
// waits; a receiver that falls more than the capacity behind is told how many items it missed.
// The slots are bounded in bytes as well (each item's size as its sender counts it): an item that
// would take the channel over its byte budget has the oldest ones dropped first, and a receiver
// that still needed them is told it missed them, as if it were a full ring behind. The newest
// item is always kept, however large. An item is let go as soon as every receiver that was there
// when it was sent has read it, or has gone.
//
// Receivers wait as Asio coroutines on the executor they were made with (a strand): the sender
// wakes a waiting receiver by posting to that executor, so a receiver's check and its wait, done
// without suspending in between, never miss a wake-up.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vantel_api::notification_handling {

// Why a receive gave no item.
struct Lagged {
  std::uint64_t missed = 0;
};
struct Closed {};   // no sender any more
struct Aborted {};  // the receiver was cancelled by its owner

template <class T>
class BroadcastRing : public std::enable_shared_from_this<BroadcastRing<T>> {
 public:
  using Item = std::shared_ptr<const T>;

  explicit BroadcastRing(std::size_t capacity,
                         std::size_t byte_budget = std::numeric_limits<std::size_t>::max())
      : slots_(capacity == 0 ? 1 : capacity), byte_budget_(byte_budget) {}

  std::size_t capacity() const noexcept { return slots_.size(); }

  // The bytes of the items the channel holds now.
  std::size_t held_bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
  }

  std::size_t receiver_count() const {
    std::lock_guard lock(mutex_);
    return receivers_;
  }

  // Sends when at least one receiver is subscribed, under one lock, so the item never meets an
  // empty channel; false (nothing stored) when there is none. `bytes` is what the item holds.
  bool send_if_received(Item item, std::size_t bytes = 0) {
    std::vector<std::shared_ptr<boost::asio::steady_timer>> wake;
    std::vector<Item> dropped;  // let go once the lock is given back
    {
      std::lock_guard lock(mutex_);
      if (receivers_ == 0 || closed_) return false;
      while (head_ < tail_ && (tail_ - head_ >= slots_.size() ||
                               bytes > byte_budget_ - std::min(bytes_, byte_budget_))) {
        drop_oldest(dropped);
      }
      Slot& slot = slots_[tail_ % slots_.size()];
      slot.item = std::move(item);
      slot.bytes = bytes;
      slot.unread = receivers_;
      bytes_ += bytes;
      ++tail_;
      wake.swap(waiting_);
    }
    for (auto& timer : wake) {
      boost::asio::post(timer->get_executor(), [timer] { timer->cancel(); });
    }
    return true;
  }

  // Ends the channel: waiting and later receives report Closed once the items are read.
  void close() {
    std::vector<std::shared_ptr<boost::asio::steady_timer>> wake;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      wake.swap(waiting_);
    }
    for (auto& timer : wake) {
      boost::asio::post(timer->get_executor(), [timer] { timer->cancel(); });
    }
  }

  class Receiver {
   public:
    using Result = std::variant<Item, Lagged, Closed, Aborted>;

    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() {
      std::vector<Item> released;
      std::lock_guard lock(ring_->mutex_);
      --ring_->receivers_;
      std::erase(ring_->waiting_, timer_);
      // What this receiver has not read yet no longer waits for it.
      for (std::uint64_t n = std::max(next_, ring_->head_); n < ring_->tail_; ++n) {
        --ring_->slots_[n % ring_->slots_.size()].unread;
      }
      ring_->release_read(released);
    }

    // The next item, or why there is none. Reads one item at a time: nothing is fetched ahead.
    boost::asio::awaitable<Result> recv() {
      for (;;) {
        if (aborted_) co_return Aborted{};
        {
          std::vector<Item> released;
          std::lock_guard lock(ring_->mutex_);
          if (next_ < ring_->tail_) {
            if (const auto lagged = lag_locked()) {
              next_ = ring_->head_;
              co_return *lagged;
            }
            Slot& slot = ring_->slots_[next_ % ring_->slots_.size()];
            Item item = slot.item;
            ++next_;
            if (--slot.unread == 0) ring_->release_read(released);
            co_return item;
          }
          if (ring_->closed_) co_return Closed{};
          ring_->waiting_.push_back(timer_);
        }
        timer_->expires_at(boost::asio::steady_timer::time_point::max());
        boost::system::error_code ec;
        co_await timer_->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      }
    }

    // Ends a waiting or later receive with Aborted; call it on the receiver's executor.
    void cancel() {
      aborted_ = true;
      timer_->cancel();
    }

    // Waits, without taking an item, until items this receiver had still to read were dropped
    // (what it has missed so far), or until `interrupt` or `cancel` (nothing): so its
    // owner sees the lag while it is still busy with the item it took. Not while a receive
    // waits.
    boost::asio::awaitable<std::optional<Lagged>> wait_lagged() {
      for (;;) {
        if (aborted_ || interrupted_) {
          interrupted_ = false;
          std::lock_guard lock(ring_->mutex_);
          std::erase(ring_->waiting_, timer_);
          co_return std::nullopt;
        }
        {
          std::lock_guard lock(ring_->mutex_);
          if (const auto lagged = lag_locked()) co_return lagged;
          ring_->waiting_.push_back(timer_);
        }
        timer_->expires_at(boost::asio::steady_timer::time_point::max());
        boost::system::error_code ec;
        co_await timer_->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      }
    }

    // Ends a waiting or the next `wait_lagged`; call it on the receiver's executor.
    void interrupt() {
      interrupted_ = true;
      timer_->cancel();
    }

   private:
    // What this receiver has missed, when items it had still to read were dropped (by the
    // ring's capacity or by its byte budget).
    std::optional<Lagged> lag_locked() const {
      if (next_ >= ring_->head_) return std::nullopt;
      return Lagged{ring_->head_ - next_};
    }

    friend class BroadcastRing;
    Receiver(std::shared_ptr<BroadcastRing> ring, boost::asio::any_io_executor executor,
             std::uint64_t next)
        : ring_(std::move(ring)),
          timer_(std::make_shared<boost::asio::steady_timer>(std::move(executor))),
          next_(next) {}
    std::shared_ptr<BroadcastRing> ring_;
    std::shared_ptr<boost::asio::steady_timer> timer_;
    std::uint64_t next_;
    bool aborted_ = false;
    bool interrupted_ = false;
  };

  // A new receiver that starts at the tail: it sees only items sent from now on.
  std::unique_ptr<Receiver> subscribe(boost::asio::any_io_executor executor) {
    std::lock_guard lock(mutex_);
    ++receivers_;
    return std::unique_ptr<Receiver>(
        new Receiver(this->shared_from_this(), std::move(executor), tail_));
  }

 private:
  struct Slot {
    Item item;
    std::size_t bytes = 0;
    std::size_t unread = 0;  // receivers that are still to read it
  };

  // Under the lock; the item goes into `out`, to be let go after it.
  void drop_oldest(std::vector<Item>& out) {
    Slot& slot = slots_[head_ % slots_.size()];
    out.push_back(std::move(slot.item));
    bytes_ -= slot.bytes;
    slot = Slot{};
    ++head_;
  }
  // Under the lock: lets go of the oldest items that every receiver has read.
  void release_read(std::vector<Item>& out) {
    while (head_ < tail_ && slots_[head_ % slots_.size()].unread == 0) drop_oldest(out);
  }

  mutable std::mutex mutex_;
  std::vector<Slot> slots_;
  std::size_t byte_budget_;
  std::size_t bytes_ = 0;   // of the items held
  std::uint64_t head_ = 0;  // the oldest item held (as numbered by tail_)
  std::uint64_t tail_ = 0;  // number of items sent so far
  std::size_t receivers_ = 0;
  bool closed_ = false;
  std::vector<std::shared_ptr<boost::asio::steady_timer>> waiting_;
};

// "Closed" or "Lagged(<n>)".
inline std::string receive_error_text(const Lagged& l) {
  return "Lagged(" + std::to_string(l.missed) + ")";
}
inline std::string receive_error_text(const Closed&) { return "Closed"; }

}  // namespace vantel_api::notification_handling
