#include "libs/base/free_memory.hpp"

#include <malloc.h>

namespace base {

void giveBackFreeMemory() noexcept {
  // glibc's allocator is set up by its first call. When nothing has been allocated through it
  // yet (a sanitizer brings an allocator of its own, and glibc's then serves nobody), that first
  // call is malloc_trim's, and two threads making it at once walk its bins while the other still
  // lays them out. The first trim is therefore made once, with every other caller waiting.
  static const int first = ::malloc_trim(0);
  (void)first;
  ::malloc_trim(0);
}

}  // namespace base
