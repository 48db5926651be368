#include "vantel-api/src/util/malloc_settings.hpp"

#include <malloc.h>

#include <cstdlib>

namespace vantel_api::util {
namespace {

bool set(const char* name) { return std::getenv(name) != nullptr; }

}  // namespace

void apply_malloc_settings() {
  const bool tunables = set("GLIBC_TUNABLES");
  // glibc gives threads that allocate at the same time arenas of their own, up to eight per
  // processor, and each keeps the pages it once used: with a worker per processor and the
  // blocking pool that is several MiB on a device for no gain, as the threads' caches serve most
  // small allocations without the lock anyway.
#ifdef M_ARENA_MAX
  if (!tunables && !set("MALLOC_ARENA_MAX")) ::mallopt(M_ARENA_MAX, 2);
#endif
#if defined(M_MMAP_THRESHOLD) && defined(M_TRIM_THRESHOLD)
  // A large request body brings blocks of a few hundred KiB to a few MiB with it (the body text,
  // the arrays of its items, the list of removed members' warnings, the bus message). By default
  // glibc maps such a block on its own, or takes it from the top of the heap and hands the top
  // back to the system when the request frees it, so every large request faults the same pages
  // in again: about one fault per 4 KiB, which on the 1 MB body cost more than cleaning it. Taken
  // from the heap and kept up to 8 MiB, they are mapped once and reused.
  if (!tunables && !set("MALLOC_MMAP_THRESHOLD_") && !set("MALLOC_TRIM_THRESHOLD_")) {
    ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 8 << 20);
  }
#endif
}

}  // namespace vantel_api::util
