#pragma once
// A first-in first-out queue between threads with a fixed capacity, closed by its producer.
//
// - Capacity 0 is a rendezvous: send() returns only once a receiver has taken the element.
// - Capacity N buffers N elements; send() blocks while N are waiting.
// - Any number of senders and receivers. After close() the receivers drain what is buffered and
//   then get nullopt. Sending on a closed channel, or closing it twice, is a broken contract and
//   aborts the process.
// - send()/recv() with a Context also return when the context is done (its error is returned).
// - cancel() is the receiving side giving up: buffered elements are dropped, blocked and later
//   senders fail with "channel cancelled" (ECANCELED), receivers get nullopt. The producer still
//   closes the channel when it stops.
//
// Channels are shared between their producer and consumers: make them with MakeChannel<T>(n).

#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "libs/base/error.hpp"
#include "libs/kelv/client/context.hpp"

namespace kelv::client {

[[noreturn]] inline void ChannelContractViolation(const char* what) {
  std::fprintf(stderr, "channel: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

inline base::Error ChannelCancelledError() { return base::Error("channel cancelled", ECANCELED); }

template <class T>
class Channel {
 public:
  explicit Channel(std::size_t capacity = 0) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  base::Result<void> send(T value) { return doSend(std::move(value), nullptr); }
  base::Result<void> send(T value, const Context& ctx) { return doSend(std::move(value), &ctx); }

  // The next element, or nullopt once the channel is closed and drained (or cancelled).
  std::optional<T> recv() {
    auto r = doRecv(nullptr);
    return r ? std::move(*r) : std::nullopt;
  }
  // As recv(), but fails with the context's error when it is done first.
  base::Result<std::optional<T>> recv(const Context& ctx) { return doRecv(&ctx); }

  void close() {
    {
      std::lock_guard lk(mu_);
      if (closed_) ChannelContractViolation("close of a closed channel");
      closed_ = true;
    }
    cv_.notify_all();
  }

  void cancel() {
    {
      std::lock_guard lk(mu_);
      cancelled_ = true;
      items_.clear();
    }
    cv_.notify_all();
  }

  std::size_t capacity() const noexcept { return capacity_; }
  bool closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  bool cancelled() const {
    std::lock_guard lk(mu_);
    return cancelled_;
  }
  // Elements buffered (for capacity 0: offered by senders that wait) right now.
  std::size_t size() const {
    std::lock_guard lk(mu_);
    return items_.size();
  }

 private:
  // Wakes this channel's waiters when the context is cancelled. Declared before the channel lock
  // is taken, so it is released after it: its destructor may wait for a running wake-up, which
  // itself needs the lock.
  Context::Registration watch(const Context* ctx) {
    if (ctx == nullptr) return {};
    return ctx->OnCancel([this] {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    });
  }

  template <class Pred>
  void waitUntil(std::unique_lock<std::mutex>& lk, const Context* ctx, Pred pred) {
    if (ctx != nullptr && ctx->Deadline()) {
      cv_.wait_until(lk, *ctx->Deadline(), pred);
    } else {
      cv_.wait(lk, pred);
    }
  }

  base::Result<void> doSend(T&& value, const Context* ctx) {
    auto reg = watch(ctx);
    std::unique_lock lk(mu_);
    if (closed_) ChannelContractViolation("send on a closed channel");
    auto ctxDone = [&] { return ctx != nullptr && ctx->Done(); };
    if (ctxDone()) return std::unexpected(*ctx->Err());
    if (cancelled_) return std::unexpected(ChannelCancelledError());
    if (capacity_ > 0) {
      for (;;) {
        waitUntil(lk, ctx,
                  [&] { return items_.size() < capacity_ || cancelled_ || closed_ || ctxDone(); });
        if (closed_) ChannelContractViolation("send on a closed channel");
        if (cancelled_) return std::unexpected(ChannelCancelledError());
        if (ctxDone()) return std::unexpected(*ctx->Err());
        if (items_.size() < capacity_) break;
      }
      items_.emplace_back(nextSeq_++, std::move(value));
      lk.unlock();
      cv_.notify_all();
      return {};
    }
    // Rendezvous: offer the element, then wait until a receiver has taken it.
    const std::uint64_t seq = nextSeq_++;
    items_.emplace_back(seq, std::move(value));
    cv_.notify_all();
    for (;;) {
      if (popped_ > seq) return {};
      if (cancelled_) return std::unexpected(ChannelCancelledError());
      if (ctxDone()) {
        withdraw(seq);
        return std::unexpected(*ctx->Err());
      }
      waitUntil(lk, ctx, [&] { return popped_ > seq || cancelled_ || ctxDone(); });
    }
  }

  void withdraw(std::uint64_t seq) {
    for (auto it = items_.begin(); it != items_.end(); ++it) {
      if (it->first == seq) {
        items_.erase(it);
        return;
      }
    }
  }

  base::Result<std::optional<T>> doRecv(const Context* ctx) {
    auto reg = watch(ctx);
    std::unique_lock lk(mu_);
    auto ctxDone = [&] { return ctx != nullptr && ctx->Done(); };
    for (;;) {
      if (ctxDone()) return std::unexpected(*ctx->Err());
      if (!items_.empty()) break;
      if (closed_ || cancelled_) return std::optional<T>();
      waitUntil(lk, ctx, [&] { return !items_.empty() || closed_ || cancelled_ || ctxDone(); });
    }
    auto [seq, value] = std::move(items_.front());
    items_.pop_front();
    popped_ = seq + 1;
    lk.unlock();
    cv_.notify_all();
    return std::optional<T>(std::move(value));
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<std::uint64_t, T>> items_;
  std::uint64_t nextSeq_ = 0;
  std::uint64_t popped_ = 0;  // every element with a lower sequence number has been taken
  bool closed_ = false;
  bool cancelled_ = false;
};

template <class T>
using ChannelPtr = std::shared_ptr<Channel<T>>;

template <class T>
ChannelPtr<T> MakeChannel(std::size_t capacity) {
  return std::make_shared<Channel<T>>(capacity);
}

}  // namespace kelv::client
