/*
 * Checks ParseDuration() with two tables: texts with the count of nanoseconds they must give, and
 * texts that must give nothing. Rows at the 64-bit limits appear in both, one step apart, so that
 * a shifted bound fails on one side or the other.
 */
#include "agent/internal/base/duration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>

namespace agent::base {
namespace {

using std::chrono::nanoseconds;

// The last row is 2^63 - 1 nanoseconds spread over three units, so the running sum and the
// fraction must both be exact at the limit.
TEST(DurationTest, ReadsSignedSumsOfNumberUnitPairs) {
  constexpr std::int64_t kSecond = 1'000'000'000;
  const struct {
    const char* text;
    std::int64_t want;
  } kCases[] = {
      {"0", 0},
      {"+0", 0},
      {"-0", 0},
      {"0s", 0},
      {"30s", 30 * kSecond},
      {"1m30s", 90 * kSecond},
      {"1h30m", 5400 * kSecond},
      {"1.5h", 5400 * kSecond},
      {".5s", kSecond / 2},
      {"1.s", kSecond},
      {"500ms", kSecond / 2},
      {"-5s", -5 * kSecond},
      {"+5s", 5 * kSecond},
      {"1ns", 1},
      {"1us", 1000},
      {"1\xC2\xB5s", 1000},  // micro sign
      {"1\xCE\xBCs", 1000},  // Greek mu
      {"1h1m1s1ms1us1ns", 3661 * kSecond + 1'001'001},
      {"2s3s", 5 * kSecond},
      {"0.000000001s", 1},
      {"1.0000000001s", kSecond},  // below a nanosecond is dropped
      {"9223372036854775807ns", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808ns", std::numeric_limits<std::int64_t>::min()},
      {"2562047h47m16.854775807s", std::numeric_limits<std::int64_t>::max()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const auto d = ParseDuration(c.text);
    // An assertion, because the next line dereferences the optional; a failure here ends the test
    // and leaves the later rows unchecked.
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->count(), c.want);
  }
}

// Rows fail at different steps: "1e3s" because "e" is read as a unit, "1..5s" because no unit
// follows the first point, and the last row because its two pairs fit singly but not in sum.
TEST(DurationTest, RejectsOtherTextsAndValuesBeyondInt64) {
  const char* const kCases[] = {
      "",
      "-",
      "+",
      "30",  // a number needs a unit
      "1.5",
      "00",
      "s",
      ".s",
      "-.s",
      "1 s",
      " 1s",
      "1s ",
      "1S",
      "1sec",
      "1d",
      "1e3s",
      "1..5s",
      "1s-1s",
      "--1s",
      "9223372036854775808ns",   // one past the largest
      "-9223372036854775809ns",  // one past the smallest
      "2562047h47m16.854775808s",
      "2562048h",
      "99999999999999999999ns",
      "9223372036854775807ns1ns",
  };
  for (const char* text : kCases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ParseDuration(text), std::nullopt);
  }
}

}  // namespace
}  // namespace agent::base
