#pragma once
// Hands the allocator's free pages back to the system, so that what a burst took is not kept for
// good: the device's memory budget is a few megabytes.

namespace base {

// Safe to call from any number of threads at once.
void giveBackFreeMemory() noexcept;

}  // namespace base
