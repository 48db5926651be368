/*
 * Checks that a wrapped error keeps its cause's text and errno, and that a Result holds either the
 * value or the formatted failure text.
 */
#include "libs/base/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

base::Result<int> parsePositive(int v) {
  if (v <= 0) return base::failf("not positive: {}", v);
  return v;
}

TEST(Error, WrapKeepsInnerAndCode) {
  auto inner = base::Error::fromErrno("open /x", ENOENT);
  EXPECT_EQ(inner.text(), "open /x: No such file or directory");
  auto outer = base::Error::wrap("could not create the chunk", inner);
  EXPECT_EQ(outer.text(), "could not create the chunk: open /x: No such file or directory");
  ASSERT_NE(outer.inner(), nullptr);
  EXPECT_TRUE(outer.is(ENOENT));
  // No code was given, so code() is 0, yet is(0) stays false because zero means no errno.
  EXPECT_FALSE(base::Error("plain").is(0));
}

TEST(Error, ResultCarriesValueOrText) {
  EXPECT_EQ(*parsePositive(3), 3);
  auto r = parsePositive(-1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "not positive: -1");
  EXPECT_EQ(fmt::format("[{}]", r.error()), "[not positive: -1]");
}

}  // namespace
