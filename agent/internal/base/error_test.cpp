/*
 * Pins down the one-line text of wrapped errors and the lookups that walk a chain of causes, then
 * how a Result carries either a value or such an error. Chains are built with Wrap around context,
 * gRPC and SQLite errors, so a code or kind must be found below the outermost node.
 */
#include "agent/internal/base/error.h"

#include <gtest/gtest.h>

#include "agent/internal/base/result.h"

namespace agent::base {
namespace {

TEST(ErrorTest, WrapKeepsTheCauseReachable) {
  const Error none;
  EXPECT_TRUE(none.ok());
  EXPECT_EQ(none.Message(), "");

  // Two wraps deep, so that Is() has to go past both prefixes to find the kind.
  const Error err = Error::Wrap("clearing acked samples",
                                Error::Wrap("deleting sample id 3", Error::DeadlineExceeded()));
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.Message(),
            "clearing acked samples: deleting sample id 3: context deadline exceeded");
  EXPECT_TRUE(err.Is(ErrorKind::kDeadlineExceeded));
  EXPECT_FALSE(err.Is(ErrorKind::kCanceled));
  ASSERT_NE(err.Cause(), nullptr);
  EXPECT_EQ(err.Cause()->Message(), "deleting sample id 3: context deadline exceeded");

  const Error rpc = Error::Wrap("registering agent", Error::Grpc(14, "failed to connect"));
  EXPECT_EQ(rpc.Message(),
            "registering agent: rpc error: code = Unavailable desc = failed to connect");
  // GrpcCode() returns an optional; an empty one compares unequal to 14, so this also fails when
  // no code is found.
  EXPECT_EQ(rpc.GrpcCode(), 14);
  EXPECT_EQ(Error::Grpc(4, "Deadline Exceeded").Message(),
            "rpc error: code = DeadlineExceeded desc = Deadline Exceeded");
  EXPECT_EQ(Error::Wrap("x", Error::Sqlite(5, "database is locked (5) (SQLITE_BUSY)")).SqliteCode(),
            5);
}

TEST(ErrorTest, ResultHoldsValueOrError) {
  Result<int> seven = 7;
  ASSERT_TRUE(seven.ok());
  EXPECT_EQ(*seven, 7);
  Result<int> bad = Error::Wrap("reading", Error::New("boom"));
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "reading: boom");
}

TEST(ErrorDeathTest, ValueOfAnErrorStopsWithItsMessage) {
  const Result<int> bad = Error::Wrap("reading", Error::New("boom"));
  // The statement runs in a child process, so the second check still gets its turn. The pattern is
  // a regular expression matched against the child's standard error, hence the escaped
  // parentheses.
  EXPECT_DEATH((void)bad.value(), "Result::value\\(\\) called on an error: reading: boom");
  EXPECT_DEATH((void)*bad, "called on an error: reading: boom");
}

}  // namespace
}  // namespace agent::base
