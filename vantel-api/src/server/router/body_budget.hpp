#pragma once
// The bytes that request bodies may take at once. A body is held in several forms while its
// request runs (its text, the parsed value, the request text for the backend, the bus message),
// together some times its own size, and thirty connections sending large bodies at once would
// take hundreds of MB. So a request takes its body's size from this budget before the body is
// read and gives it back once the answer is written; a request that does not find enough left
// waits behind those that came before it and is served in its turn, never refused. Memory freed
// by a burst of bodies stays with the allocator, so once no body has been held for a quiet
// while, it is given back to the system.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace vantel_api::server::router {

class BodyBudget : public std::enable_shared_from_this<BodyBudget> {
 public:
  // `bytes` in all. Freed memory is given back once nothing has been held for `quiet`; the
  // timer of that runs on `timers`.
  BodyBudget(boost::asio::any_io_executor timers, std::size_t bytes,
             std::chrono::steady_clock::duration quiet = std::chrono::seconds(1));
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // The bytes a request holds; given back when it goes.
  class Share {
   public:
    Share() = default;
    Share(Share&& other) noexcept;
    Share& operator=(Share&& other) noexcept;
    ~Share();

   private:
    friend class BodyBudget;
    Share(std::shared_ptr<BodyBudget> budget, std::size_t bytes) noexcept
        : budget_(std::move(budget)), bytes_(bytes) {}
    std::shared_ptr<BodyBudget> budget_;
    std::size_t bytes_ = 0;
  };

  // Completes on the caller's executor once `bytes` (at most the whole budget) are the caller's.
  boost::asio::awaitable<Share> take(std::size_t bytes);

  std::size_t total() const noexcept { return total_; }
  // What requests hold now.
  std::size_t held() const;

 private:
  struct Waiter {
    std::size_t bytes;
    std::function<void()> granted;
  };
  void give_back(std::size_t bytes);
  // On the timer's strand.
  void watch_quiet();

  const std::size_t total_;
  const std::chrono::steady_clock::duration quiet_;
  mutable std::mutex mutex_;
  std::size_t held_ = 0;
  std::deque<Waiter> waiters_;
  // Bytes taken since memory was last given back, when the timer watches for the quiet while,
  // and when the last bytes were given back.
  std::size_t taken_since_trim_ = 0;
  bool watching_ = false;
  std::chrono::steady_clock::time_point idle_since_;
  boost::asio::strand<boost::asio::any_io_executor> strand_;
  boost::asio::steady_timer timer_;
};

}  // namespace vantel_api::server::router
