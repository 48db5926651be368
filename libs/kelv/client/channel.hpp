#pragma once
// A first-in first-out queue between threads with a fixed capacity, closed by its producer.
//
// - Capacity 0 is a rendezvous: send() returns only once a receiver has taken the element. A
//   receiver that waits already takes it at once: the sender goes on without waiting for that
//   receiver's thread to run, and only that receiver wakes.
// - Capacity N buffers N elements; send() blocks while N are waiting. sendBatch() hands over
//   several elements in one slot (receivers still take them one by one), so a producer of many
//   small elements pays one hand-over per batch instead of one per element.
// - Any number of senders and receivers. After close() the receivers drain what is buffered and
//   then get nullopt. Sending on a closed channel, or closing it twice, is a broken contract and
//   aborts the process.
// - send()/recv() with a Context also return when the context is done (its error is returned).
// - cancel() is the receiving side giving up: buffered elements are dropped, blocked and later
//   senders fail with "channel cancelled" (ECANCELED), receivers get nullopt. The producer still
//   closes the channel when it stops.
//
// Channels are shared between their producer and consumers: make them with MakeChannel<T>(n).
//
// WakeLater: while one lives on a thread, a rendezvous hand-over that thread makes to a waiting
// receiver is complete at once as always (the element is the receiver's), but the receiver is
// woken only when the WakeLater ends. A sender that has more to do on the way out (answer its own
// caller) does it first, without the woken receiver competing with it for a CPU or a lock. A
// sender that has to wait for a receiver wakes the ones it holds back first, so a thread never
// waits for a receiver it keeps asleep itself.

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
#include <vector>

#include "libs/base/error.hpp"
#include "libs/kelv/client/context.hpp"

namespace kelv::client {

[[noreturn]] inline void ChannelContractViolation(const char* what) {
  std::fprintf(stderr, "channel: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

inline base::Error ChannelCancelledError() { return base::Error("channel cancelled", ECANCELED); }

class WakeLater {
 public:
  WakeLater() noexcept : outer_(current_) { current_ = this; }
  ~WakeLater() {
    current_ = outer_;
    WakeNow();
  }
  WakeLater(const WakeLater&) = delete;
  WakeLater& operator=(const WakeLater&) = delete;

  // Wakes every receiver held back on this thread, of this WakeLater and of those it is inside.
  static void WakeAll() noexcept {
    for (WakeLater* w = current_; w != nullptr; w = w->outer_) w->WakeNow();
  }

  // Holds the wake-up of `cv` back until the innermost WakeLater of this thread ends; false when
  // none lives (the caller wakes it now). `keep` keeps the condition alive until then.
  static bool Hold(std::shared_ptr<void> keep, std::condition_variable* cv) {
    WakeLater* w = current_;
    if (w == nullptr) return false;
    if (!w->first_.keep) {
      w->first_ = Held{std::move(keep), cv};
      return true;
    }
    try {
      w->more_.push_back(Held{std::move(keep), cv});
    } catch (...) {
      return false;  // the caller wakes it at once
    }
    return true;
  }

 private:
  struct Held {
    std::shared_ptr<void> keep;
    std::condition_variable* cv = nullptr;
  };

  void WakeNow() noexcept {
    if (first_.keep) {
      first_.cv->notify_one();
      first_ = Held{};
    }
    for (Held& h : more_) h.cv->notify_one();
    more_.clear();
  }

  static inline thread_local WakeLater* current_ = nullptr;
  WakeLater* outer_;
  Held first_;  // nearly always the only one: a hand-over per call
  std::vector<Held> more_;
};

template <class T>
class Channel {
 public:
  explicit Channel(std::size_t capacity = 0) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  base::Result<void> send(T value) { return doSend(std::move(value), nullptr); }
  base::Result<void> send(T value, const Context& ctx) { return doSend(std::move(value), &ctx); }
  // Sends the elements in order as one slot of a buffered channel (one by one on a rendezvous).
  base::Result<void> sendBatch(std::vector<T> values) {
    if (capacity_ == 0 || values.size() <= 1) {
      for (T& v : values) {
        if (auto r = doSend(std::move(v), nullptr); !r) return r;
      }
      return {};
    }
    WakeLater::WakeAll();  // this sender may wait
    std::unique_lock lk(mu_);
    if (closed_) ChannelContractViolation("send on a closed channel");
    sendCv_.wait(lk, [&] { return slots_ < capacity_ || cancelled_ || closed_; });
    if (closed_) ChannelContractViolation("send on a closed channel");
    if (cancelled_) return std::unexpected(ChannelCancelledError());
    for (std::size_t i = 0; i < values.size(); ++i)
      items_.push_back(Entry{nextSeq_++, std::move(values[i]), i + 1 == values.size()});
    ++slots_;
    lk.unlock();
    recvCv_.notify_all();
    return {};
  }

  // A send that never waits: the element goes to a receiver that waits for one right now (a
  // rendezvous) or into a free slot (a buffered channel); otherwise it comes back, and so it does
  // on a cancelled channel or with a done context, for a send() elsewhere to report.
  std::optional<T> trySend(T value, const Context* ctx = nullptr) {
    std::unique_lock lk(mu_);
    if (closed_) ChannelContractViolation("send on a closed channel");
    if (cancelled_ || (ctx != nullptr && ctx->Done())) return std::optional<T>(std::move(value));
    if (capacity_ > 0) {
      if (slots_ >= capacity_) return std::optional<T>(std::move(value));
      fillSlot(lk, std::move(value));
      return std::nullopt;
    }
    if (receivers_.empty()) return std::optional<T>(std::move(value));
    handToReceiver(lk, std::move(value));
    return std::nullopt;
  }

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
      wakeReceivers();
    }
    recvCv_.notify_all();
    sendCv_.notify_all();
  }

  void cancel() {
    {
      std::lock_guard lk(mu_);
      cancelled_ = true;
      items_.clear();
      slots_ = 0;
      wakeReceivers();
    }
    recvCv_.notify_all();
    sendCv_.notify_all();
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
  // Receivers of a rendezvous channel waiting to be handed an element right now.
  std::size_t waitingReceivers() const {
    std::lock_guard lk(mu_);
    return receivers_.size();
  }

 private:
  // Wakes this channel's waiters when the context is cancelled. Declared before the channel lock
  // is taken, so it is released after it: its destructor may wait for a running wake-up, which
  // itself needs the lock.
  // `own` is the condition of a waiter that waits on one of its own.
  Context::Registration watch(const Context* ctx, std::condition_variable* own = nullptr) {
    if (ctx == nullptr) return {};
    return ctx->OnCancel([this, own] {
      std::lock_guard lk(mu_);
      if (own != nullptr) {
        own->notify_all();
        return;
      }
      recvCv_.notify_all();
      sendCv_.notify_all();
    });
  }

  // A receiver of a rendezvous channel waiting for an element: a sender hands its element to the
  // longest waiting one directly and wakes only that one. It is in `receivers_` while it waits; no
  // element waits in `items_` meanwhile. The sender holds a share of it while it wakes it after
  // the lock is given back: a receiver woken under the lock would only sleep again on the lock.
  struct Receiver {
    std::condition_variable cv;
    std::optional<T> item;
  };

  void wakeReceivers() {
    for (const auto& r : receivers_) r->cv.notify_one();
  }

  template <class Pred>
  void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, const Context* ctx,
                 Pred pred) {
    if (ctx != nullptr && ctx->Deadline()) {
      cv.wait_until(lk, *ctx->Deadline(), pred);
    } else {
      cv.wait(lk, pred);
    }
  }

  // Under the lock, which it gives back: the element is the longest waiting receiver's from here
  // on (the hand-over is complete), and that receiver is woken now or, under a WakeLater, when
  // that ends.
  void handToReceiver(std::unique_lock<std::mutex>& lk, T&& value) {
    std::shared_ptr<Receiver> r = std::move(receivers_.front());
    receivers_.pop_front();
    r->item.emplace(std::move(value));
    lk.unlock();
    std::condition_variable* cv = &r->cv;
    if (!WakeLater::Hold(r, cv)) cv->notify_one();
  }
  // Under the lock, which it gives back: the element takes a free slot of a buffered channel.
  void fillSlot(std::unique_lock<std::mutex>& lk, T&& value) {
    items_.push_back(Entry{nextSeq_++, std::move(value), true});
    ++slots_;
    lk.unlock();
    recvCv_.notify_one();
  }

  // Receivers and senders wait apart, and an element or a free slot wakes one waiter of the other
  // side only: waking every task that shares the channel for each element costs far more than
  // the hand-over itself.
  base::Result<void> doSend(T&& value, const Context* ctx) {
    auto ctxDone = [&] { return ctx != nullptr && ctx->Done(); };
    if (capacity_ == 0) {
      // A receiver that waits already takes the element: no wait, so no wake-up from the
      // context is needed either.
      std::unique_lock lk(mu_);
      if (closed_) ChannelContractViolation("send on a closed channel");
      if (ctxDone()) return std::unexpected(*ctx->Err());
      if (cancelled_) return std::unexpected(ChannelCancelledError());
      if (!receivers_.empty()) {
        handToReceiver(lk, std::move(value));
        return {};
      }
    }
    // This sender may wait: receivers it holds asleep must run first.
    WakeLater::WakeAll();
    auto reg = watch(ctx);
    std::unique_lock lk(mu_);
    if (closed_) ChannelContractViolation("send on a closed channel");
    if (ctxDone()) return std::unexpected(*ctx->Err());
    if (cancelled_) return std::unexpected(ChannelCancelledError());
    if (capacity_ > 0) {
      for (;;) {
        waitUntil(sendCv_, lk, ctx,
                  [&] { return slots_ < capacity_ || cancelled_ || closed_ || ctxDone(); });
        if (closed_) ChannelContractViolation("send on a closed channel");
        if (cancelled_) return std::unexpected(ChannelCancelledError());
        if (ctxDone()) {
          // A free slot this sender was woken for goes to the next one.
          if (slots_ < capacity_) sendCv_.notify_one();
          return std::unexpected(*ctx->Err());
        }
        if (slots_ < capacity_) break;
      }
      fillSlot(lk, std::move(value));
      return {};
    }
    if (!receivers_.empty()) {
      // One came while the lock was given back for the registration.
      std::shared_ptr<Receiver> r = std::move(receivers_.front());
      receivers_.pop_front();
      r->item.emplace(std::move(value));
      lk.unlock();
      r->cv.notify_one();
      return {};
    }
    // Rendezvous: offer the element, then wait until a receiver has taken it.
    const std::uint64_t seq = nextSeq_++;
    items_.push_back(Entry{seq, std::move(value), true});
    recvCv_.notify_one();
    for (;;) {
      if (popped_ > seq) return {};
      if (cancelled_) return std::unexpected(ChannelCancelledError());
      if (ctxDone()) {
        withdraw(seq);
        return std::unexpected(*ctx->Err());
      }
      waitUntil(sendCv_, lk, ctx, [&] { return popped_ > seq || cancelled_ || ctxDone(); });
    }
  }

  void withdraw(std::uint64_t seq) {
    for (auto it = items_.begin(); it != items_.end(); ++it) {
      if (it->seq == seq) {
        items_.erase(it);
        return;
      }
    }
  }

  base::Result<std::optional<T>> doRecv(const Context* ctx) {
    WakeLater::WakeAll();  // this receiver may wait
    // Declared before the registration, so that it outlives any wake-up the context sends it.
    auto self = capacity_ == 0 ? std::make_shared<Receiver>() : nullptr;
    auto reg = watch(ctx, self ? &self->cv : nullptr);
    std::unique_lock lk(mu_);
    auto ctxDone = [&] { return ctx != nullptr && ctx->Done(); };
    for (;;) {
      if (ctxDone()) {
        // An element this receiver was woken for goes to the next one.
        if (!items_.empty()) recvCv_.notify_one();
        return std::unexpected(*ctx->Err());
      }
      if (!items_.empty()) break;
      if (closed_ || cancelled_) return std::optional<T>();
      if (capacity_ == 0) {
        // No sender offers an element: wait to be handed one.
        receivers_.push_back(self);
        waitUntil(self->cv, lk, ctx,
                  [&] { return self->item.has_value() || closed_ || cancelled_ || ctxDone(); });
        if (self->item)
          return std::optional<T>(std::move(self->item));  // ours, whatever came since
        std::erase(receivers_, self);
        continue;
      }
      waitUntil(recvCv_, lk, ctx,
                [&] { return !items_.empty() || closed_ || cancelled_ || ctxDone(); });
    }
    Entry e = std::move(items_.front());
    items_.pop_front();
    popped_ = e.seq + 1;
    if (capacity_ > 0 && e.endsSlot) --slots_;
    lk.unlock();
    // A buffered channel has one free slot more once a slot's last element is taken; a
    // rendezvous tells every offering sender, each waiting for its own element.
    if (capacity_ == 0) {
      sendCv_.notify_all();
    } else if (e.endsSlot) {
      sendCv_.notify_one();
    }
    return std::optional<T>(std::move(e.value));
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable recvCv_, sendCv_;
  struct Entry {
    std::uint64_t seq;
    T value;
    bool endsSlot;  // the last element of its slot (a single send is a slot of its own)
  };
  std::deque<Entry> items_;
  std::deque<std::shared_ptr<Receiver>> receivers_;  // rendezvous only: waiting, longest first
  std::size_t slots_ = 0;                            // slots buffered (buffered channels only)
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
