#pragma once
// The bus mutex of a connection and its hand-over of work between threads. Only libs/dbus/*.cpp
// include this.

#include <systemd/sd-bus.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace dbus::detail {

// The bus mutex (recursive): every sd-bus call on this connection and its messages runs under
// it. A thread that only lets go of a message never waits for it: while another thread holds
// the mutex, the message is left to that thread, which drops it before it unlocks (an upload
// worker done with its chunk's message does not hold up the loop thread reading the next call,
// nor wait for it). An asynchronous call is left to the holder the same way: the threads of a
// program that send many calls at once do not queue up on the mutex, each waking the next, but
// go on while the holder sends their calls. Nothing is left behind: the holder looks again
// after it unlocked.
// A thread's jobs run in the order it left them, and before anything it sends itself: the
// first thing a thread does with the mutex is to run its own jobs still waiting. A holder runs
// only a share of other threads' jobs, taken from each thread in turn; while the loop thread
// serves, the rest is left to it and it is woken, so that no thread sends an endless stream of
// other threads' calls while its own caller waits.
//
// The contract, operation by operation:
// - Under the mutex run sd-bus calls on the connection and its messages, the layer's own
//   bookkeeping and the jobs others left. The program's code that runs under it is short and
//   does not block: the writing of a call's arguments, the setting of a SocketWatch's watch. No
//   callback of the program runs under it (a reply callback, a handler, a LostHandler), as it
//   would hold up every thread that uses the bus: a job that has to tell the program something
//   puts that in `after`.
// - Who runs a job, always under the mutex: the thread that holds it when the job is left,
//   before it unlocks at its outer level, while its share lasts; else a thread that takes the
//   mutex later (the holder looking again after its unlock, the thread that left the job when
//   it finds the mutex free, the next thread to unlock at the outer level); else, while the loop
//   thread serves and a holder has run its share, the loop thread, which is woken for it. Every
//   job left runs once; none waits for a thread that is not coming. Two jobs never run at once,
//   nor a job beside other work on the bus.
// - A message left by unref() is dropped under the mutex: by the holder at its outer unlock, or,
//   when the loop thread holds it, by the loop thread before it waits (dropLeftNow).
// - Order: one thread's jobs run one after the other in the order it left them, whichever
//   threads run them. They all have run before that thread's own work under the mutex begins:
//   lock() and tryLockFirst() run the jobs it still has waiting first, so a call it sends or a
//   message it builds once it holds the mutex goes after every call it handed over. Between
//   threads there is no order but their turns: a holder takes one job from each waiting thread
//   in turn.
// - Unlock at the outer level, in this order: a share of the jobs waiting (all of them while the
//   loop does not serve; at most kShare while it does, then the loop thread is woken for the
//   rest), then the messages others left are dropped (not on the loop thread, see
//   dropOnlyWhenAsked), then the mutex is given back, then what the jobs put in `after` runs, on
//   this thread and in the order the jobs ran, then what was left meanwhile is looked at again.
//   An inner unlock only gives back one level: jobs run and messages go at the outer one.
// - Jobs and what they put in `after` must not throw: they run where nothing can take an
//   exception. A job must not wait for another thread that needs the mutex.
class BusMutex {
 public:
  // The jobs a holder runs for other threads at most before it unlocks, while the loop serves.
  static constexpr std::size_t kShare = 16;

  BusMutex() = default;
  BusMutex(const BusMutex&) = delete;
  BusMutex& operator=(const BusMutex&) = delete;
  ~BusMutex();  // drops what is left

  // Waits for the mutex; at the outer level it then runs this thread's jobs still waiting
  // before it returns.
  void lock() {
    m_.lock();
    if (++depth_ == 1 && anyJobs_.load()) runOwn();
  }
  // Takes the mutex only when it is free (or this thread holds it already), and runs none of
  // this thread's jobs still waiting: for the layer's own short turns, such as dropping a
  // message. A thread that means to send takes tryLockFirst() instead.
  bool try_lock() {
    if (!m_.try_lock()) return false;
    ++depth_;
    return true;
  }
  // Gives back one level; at the outer level as the contract above says.
  void unlock();
  // sd_bus_message_unref, now under the mutex or later by its holder. Never waits for the
  // mutex, unless there is no memory to leave the message.
  void unref(sd_bus_message* m) noexcept;
  // Work for whoever holds the mutex. What a job puts in `after` runs on the same thread once
  // the mutex is given back, so that a callback told of a failure never runs under it.
  using After = std::vector<std::function<void()>>;
  using Job = std::function<void(After& after)>;
  // For a thread that would rather hand its work over than wait: takes the mutex only when it is
  // free, and then runs this thread's jobs still waiting, as lock() does. False, with nothing
  // done, when another thread holds it.
  bool tryLockFirst() noexcept {
    if (!try_lock()) return false;
    if (depth_ == 1 && anyJobs_.load()) runOwn();
    return true;
  }
  // Leaves `job` to the thread that holds the mutex, which runs it before it unlocks, in the
  // order this thread left its jobs (or to the loop thread, when the holder has run its share);
  // or runs it here when that one has let go meanwhile. Never waits for the mutex. False, with
  // nothing done, when there is no memory to leave it.
  bool handOver(Job job) noexcept;
  // Under the mutex, on the loop thread: from now on a holder runs only its share of the jobs
  // other threads left and calls `wake`, which brings the loop thread round to run the rest.
  // With an empty `wake` (the loop has ended) every holder runs all there is again.
  void serve(std::function<void()> wake) noexcept { wake_ = std::move(wake); }

  // For the loop thread: what others left is dropped only when it asks, before it waits, and
  // never between reading a call and handling it.
  static void dropOnlyWhenAsked() noexcept { dropWhenAsked_ = true; }
  // Without the mutex held: drops what others left, unless another thread holds the mutex now
  // (it drops it then).
  void dropLeftNow() noexcept;

 private:
  // The jobs one thread left, in its order; `next` is the first that has not run.
  struct Waiting {
    std::thread::id owner;
    std::vector<Job> jobs;
    std::size_t next = 0;
  };
  void dropLeft() noexcept;  // under the mutex
  // Under leftMu_: this thread's jobs that wait, or the end.
  std::vector<Waiting>::iterator own() noexcept;
  // Under the mutex at its outer level: this thread's jobs that still wait.
  void runOwn() noexcept;
  // Under the mutex at its outer level: jobs left, one thread's after the other's, while
  // `share` lasts; what is left then goes to the loop thread. True when some were left to it.
  bool runShare(std::size_t& share) noexcept;
  // After an unlock: what was left after the holder's last look (jobs only while `jobs`).
  void lookAgain(bool drop, bool jobs, std::size_t& share) noexcept;
  // Gives the mutex back: at its outer level after a share of the jobs (and, with `drop`, the
  // messages) left, then runs what the jobs put in `after`. True when jobs were left to the
  // loop thread.
  bool release(bool outer, bool drop, std::size_t& share) noexcept;
  static inline thread_local bool dropWhenAsked_ = false;
  std::recursive_mutex m_;
  int depth_ = 0;  // the holder's own count, only touched under m_
  After after_;    // under m_: what the jobs run at this level left for after the unlock
  std::function<void()> wake_;  // under m_
  std::atomic<bool> anyLeft_{false};
  std::mutex leftMu_;
  std::vector<sd_bus_message*> left_;
  std::atomic<bool> anyJobs_{false};
  std::vector<Waiting> waiting_;  // under leftMu_: the threads whose jobs wait
  std::size_t turn_ = 0;          // under leftMu_: whose job runs next
};

}  // namespace dbus::detail
