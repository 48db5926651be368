/*
 * Reads the process's limits, then sets the soft one to the hard one, which needs no privilege.
 */
#include "libs/base/open_files.hpp"

#include <sys/resource.h>

#include <cerrno>

namespace base {

Result<OpenFileLimit> raiseOpenFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return fail(Error::fromErrno("getrlimit", errno));
  // Both start equal, which is already the answer when nothing changes.
  OpenFileLimit limit{rl.rlim_cur, rl.rlim_cur};
  if (rl.rlim_cur == rl.rlim_max) return limit;
  rl.rlim_cur = rl.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) return fail(Error::fromErrno("setrlimit", errno));
  limit.now = rl.rlim_cur;
  return limit;
}

}  // namespace base
