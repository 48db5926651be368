/*
 * Lowers the process's own soft limit first, so that there is something to raise, then checks the
 * reported values against what the kernel holds.
 */
#include "libs/base/open_files.hpp"

#include <sys/resource.h>

#include <gtest/gtest.h>

namespace {

TEST(OpenFiles, TheSoftLimitIsRaisedToTheHardOne) {
  rlimit rl{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
  if (rl.rlim_max < 2) GTEST_SKIP() << "no room below the hard limit";
  // Only the soft limit is halved, since an unprivileged process could not raise a lowered hard
  // limit again.
  const rlimit lowered{rl.rlim_max / 2, rl.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

  const auto raised = base::raiseOpenFileLimit();
  ASSERT_TRUE(raised) << raised.error().text();
  EXPECT_EQ(raised->before, lowered.rlim_cur);
  EXPECT_EQ(raised->now, rl.rlim_max);
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
  EXPECT_EQ(rl.rlim_cur, rl.rlim_max);

  const auto again = base::raiseOpenFileLimit();  // already at the hard limit: nothing changes
  ASSERT_TRUE(again);
  EXPECT_EQ(again->before, again->now);
}

}  // namespace
