#pragma once
// The steps of a REST request whose cost grows with the size of its body or of a backend's
// answer: parsing the JSON text, cleaning and validating it, writing the answer's envelope. A
// connection is served on one worker thread together with the other connections dealt to that
// worker, and such a step on a body or answer of a few MB keeps the worker from them for a tenth
// of a second to a second. So a large step runs on a small pool of its own while the worker goes
// on with its other connections, and the request goes on on its worker with the result; a small
// one runs in place, where the hop to the pool and back would cost more than the step itself.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <exception>
#include <functional>
#include <optional>

namespace vantel_api::rest {

class HeavySteps {
 public:
  // A step of at least `threshold` bytes runs on one of `threads` threads of its own.
  HeavySteps(std::size_t threads, std::size_t threshold);
  HeavySteps(const HeavySteps&) = delete;
  HeavySteps& operator=(const HeavySteps&) = delete;
  // Waits for the steps still running.
  ~HeavySteps();

  // The size from which a step leaves its worker, as most services see it: some 16 KiB of JSON
  // take a few milliseconds, the hop some tens of microseconds.
  static constexpr std::size_t default_threshold = 16 * 1024;

  bool moves(std::size_t bytes) const noexcept { return bytes >= threshold_; }

  // Runs `step` on the pool and resumes the awaiting coroutine on its own executor with the
  // result, or with what the step threw.
  template <class T>
  boost::asio::awaitable<T> on_pool(std::function<T()> step) const {
    namespace asio = boost::asio;
    auto initiate = [pool = pool_.get_executor()](auto handler, std::function<T()> job) {
      asio::post(pool, [job = std::move(job), handler = std::move(handler)]() mutable {
        std::exception_ptr error;
        std::optional<T> result;
        try {
          result.emplace(job());
        } catch (...) {
          error = std::current_exception();
        }
        auto ex = asio::get_associated_executor(handler);
        asio::dispatch(ex,
                       [handler = std::move(handler), error, result = std::move(result)]() mutable {
                         std::move(handler)(error, std::move(result));
                       });
      });
    };
    std::optional<T> result =
        co_await asio::async_initiate<decltype(asio::use_awaitable),
                                      void(std::exception_ptr, std::optional<T>)>(
            std::move(initiate), asio::use_awaitable, std::move(step));
    T value = std::move(*result);
    co_return value;
  }

 private:
  mutable boost::asio::thread_pool pool_;
  std::size_t threshold_;
};

// Whether a step whose cost grows with `bytes` runs in place: it is small, or there is no pool.
// The caller runs it itself then (no coroutine of its own, for the steps of every request), else
// it awaits on_pool:
//   T value;
//   if (in_place(heavy, bytes)) value = step(); else value = co_await heavy->on_pool<T>(step);
inline bool in_place(const HeavySteps* heavy, std::size_t bytes) noexcept {
  return heavy == nullptr || !heavy->moves(bytes);
}

}  // namespace vantel_api::rest
