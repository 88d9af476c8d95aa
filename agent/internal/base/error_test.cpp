#include "agent/internal/base/error.h"

#include <gtest/gtest.h>

#include "agent/internal/base/result.h"

namespace agent::base {
namespace {

TEST(ErrorTest, WrapKeepsTheCauseReachable) {
  const Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.Message(), "");

  const Error err = Error::Wrap("clearing acked samples",
                                Error::Wrap("deleting sample id 3", Error::DeadlineExceeded()));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "clearing acked samples: deleting sample id 3: context deadline exceeded");
  EXPECT_TRUE(err.Is(ErrorKind::kDeadlineExceeded));
  EXPECT_FALSE(err.Is(ErrorKind::kCanceled));
  ASSERT_NE(err.Cause(), nullptr);
  EXPECT_EQ(err.Cause()->Message(), "deleting sample id 3: context deadline exceeded");

  const Error rpc = Error::Wrap("registering agent", Error::Grpc(14, "failed to connect"));
  EXPECT_EQ(rpc.Message(),
            "registering agent: rpc error: code = Unavailable desc = failed to connect");
  EXPECT_EQ(rpc.GrpcCode(), 14);
  EXPECT_EQ(Error::Grpc(4, "Deadline Exceeded").Message(),
            "rpc error: code = DeadlineExceeded desc = Deadline Exceeded");
  EXPECT_EQ(Error::Wrap("x", Error::Sqlite(5, "database is locked (5) (SQLITE_BUSY)")).SqliteCode(),
            5);
}

TEST(ErrorTest, ResultHoldsValueOrError) {
  Result<int> ok = 7;
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, 7);
  Result<int> bad = Error::New("boom");
  EXPECT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "boom");
}

}  // namespace
}  // namespace agent::base
