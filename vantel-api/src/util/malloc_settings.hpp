#pragma once
// How vantel-service sets up glibc's allocator, before its first thread starts. The benchmarks
// of request handling apply the same, so that they measure what the service does.

namespace vantel_api::util {

// Two arenas (unless MALLOC_ARENA_MAX or GLIBC_TUNABLES is set), and blocks under 4 MiB taken
// from the heap, whose free top is given back to the system only beyond 8 MiB (unless
// MALLOC_MMAP_THRESHOLD_, MALLOC_TRIM_THRESHOLD_ or GLIBC_TUNABLES is set).
void apply_malloc_settings();

}  // namespace vantel_api::util
