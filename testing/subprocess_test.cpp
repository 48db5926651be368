#include "testing/subprocess.hpp"

#include <gtest/gtest.h>

namespace kvtest {
namespace {

// A peer that reports its shutdown on stdout after SIGTERM, as Azurite does, after its ready line
// was the last one read: its output must still be read while it ends, or it dies of the closed
// pipe (SIGPIPE, 141) instead of ending with 0.
TEST(Child, StopReadsWhatThePeerSaysWhileItEnds) {
  auto c = Child::spawn({"sh", "-c",
                         "trap 'echo closing; echo closed; exit 0' TERM; echo ready; "
                         "while :; do sleep 0.05; done"});
  ASSERT_TRUE(c) << c.error().text();
  auto line = c->readLine();
  ASSERT_TRUE(line) << line.error().text();
  EXPECT_EQ(*line, "ready");
  EXPECT_EQ(c->stop(), 0);
  EXPECT_EQ(c->out(), "ready\nclosing\nclosed\n");
  EXPECT_EQ(c->stop(), 0);  // once stopped, it stays so
}

}  // namespace
}  // namespace kvtest
