/*
 * Tests the Result plumbing with small halving helpers, the text and kind that from_errno gives,
 * and the order display() gives to contexts.
 */
#include "util/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace zub {
namespace {

Result<int> half(int v) {
  if (v % 2) return Error::invalid_input("odd");
  return v / 2;
}

Result<int> quarter(int v) {
  const int h = ZUB_TRY(half(v));
  // For quarter(6), half(6) gives 3, then half(3) fails, so ZUB_TRY returns the "odd" error of the
  // second call out of quarter.
  return ZUB_TRY(half(h));
}

Result<void> check_even(int v) {
  // The value of a Result<int> may be dropped; ZUB_TRY still returns early on failure.
  ZUB_TRY(half(v));
  return ok();
}

TEST(Error, TryPropagatesTheFirstFailure) {
  EXPECT_EQ(quarter(8).value(), 2);
  const auto r = quarter(6);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(r.error().message(), "odd");
  EXPECT_TRUE(check_even(4).ok());
  EXPECT_FALSE(check_even(3).ok());
}

TEST(Error, OsErrorsReadLikeTheSystem) {
  const Error e = Error::from_errno(ENOENT);
  EXPECT_EQ(e.message(), "No such file or directory (os error 2)");
  EXPECT_EQ(e.kind(), ErrorKind::NotFound);
  EXPECT_EQ(e.os_code(), ENOENT);
  EXPECT_EQ(Error::from_errno(ENOSPC).kind(), ErrorKind::StorageFull);
  EXPECT_EQ(Error::from_errno(EIO).kind(), ErrorKind::Os);
}

TEST(Error, ContextReadsOutermostFirst) {
  Error e = Error::invalid_data("bad block");
  // On an lvalue, context() returns Error&, so calls chain. The first context added is the
  // innermost and is printed last.
  e.context("reading block 3").context("opening a.zub");
  EXPECT_EQ(e.display(), "opening a.zub: reading block 3: bad block");
  EXPECT_EQ(e.message(), "bad block");
}

}  // namespace
}  // namespace zub
