#include "libs/base/free_memory.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace base {
namespace {

// The first calls of a process, made by many threads at the same moment: in a build whose
// allocator is not glibc's, these once crashed inside malloc_trim about every other run.
TEST(GiveBackFreeMemory, FirstCallsFromManyThreadsAtOnce) {
  constexpr int kThreads = 16;
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      ready++;
      while (!go.load()) {
      }
      giveBackFreeMemory();
    });
  }
  while (ready.load() < kThreads) {
  }
  go = true;
  for (auto& t : threads) t.join();
  giveBackFreeMemory();  // and later calls as well
}

}  // namespace
}  // namespace base
