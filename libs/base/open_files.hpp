#pragma once
// A process that holds one descriptor per peer or per object in flight takes every descriptor its
// hard limit allows: the soft limit a service manager leaves (1024 under systemd) would end it
// at a few hundred connections or chunks.

#include <cstdint>

#include "libs/base/error.hpp"

namespace base {

struct OpenFileLimit {
  std::uint64_t before = 0;  // the soft limit found
  std::uint64_t now = 0;     // the soft limit in force afterwards
};

// Raises the soft open-file limit to the hard one; nothing changes when they are equal.
Result<OpenFileLimit> raiseOpenFileLimit();

}  // namespace base
