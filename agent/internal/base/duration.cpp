/*
 * Parses a duration by consuming the text from the front, one number and unit at a time, and
 * adding up nanoseconds. The sum is kept as an unsigned magnitude of up to 2^63, because the most
 * negative result is one larger than the largest positive one, and the sign is applied at the end.
 * The helpers advance the caller's view past what they read, so the order of the calls is the
 * grammar.
 */
#include "agent/internal/base/duration.h"

#include <array>
#include <cstdint>
#include <limits>
#include <utility>

namespace agent::base {

namespace {

constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;  // magnitude of the most negative value

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Consumes leading digits; fails when their value exceeds 2^63.
bool leadingInt(std::string_view& s, std::uint64_t& x) {
  x = 0;
  std::size_t i = 0;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    // Tested before multiplying, so that x * 10 + 9 stays within 64 unsigned bits; the test after
    // it catches the last few values above 2^63.
    if (x > kLimit / 10) return false;
    x = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (x > kLimit) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Consumes leading digits of a fraction. Digits that no longer fit only stop
// adding precision; they are never an error.
void leadingFraction(std::string_view& s, std::uint64_t& x, double& scale) {
  x = 0;
  scale = 1;
  bool overflow = false;
  std::size_t i = 0;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    // Goes on instead of stopping, so that the surplus digits are still consumed and the unit
    // comes next.
    if (overflow) continue;
    if (x > (kLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    const std::uint64_t y = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (y > kLimit) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

std::optional<std::uint64_t> unitNanos(std::string_view unit) {
  static constexpr std::array<std::pair<std::string_view, std::uint64_t>, 8> kUnits{{
      {"ns", 1},
      {"us", 1'000},
      {"\xC2\xB5s", 1'000},  // U+00B5 micro sign
      {"\xCE\xBCs", 1'000},  // U+03BC Greek small letter mu
      {"ms", 1'000'000},
      {"s", 1'000'000'000},
      {"m", 60'000'000'000},
      {"h", 3'600'000'000'000},
  }};
  for (const auto& [name, nanos] : kUnits) {
    if (name == unit) return nanos;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // The sign is gone by now, so "+0" and "-0" pass as well, while "00" goes on and fails for want
  // of a unit.
  if (s == "0") return std::chrono::nanoseconds{0};
  if (s.empty()) return std::nullopt;

  std::uint64_t total = 0;
  while (!s.empty()) {
    // A sign is accepted only at the very start; "1s-1s" fails here on its second pair.
    if (!(s[0] == '.' || isDigit(s[0]))) return std::nullopt;
    std::uint64_t whole = 0;
    const std::size_t before = s.size();
    if (!leadingInt(s, whole)) return std::nullopt;
    const bool has_whole = s.size() != before;

    std::uint64_t fraction = 0;
    double scale = 1;
    bool has_fraction = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      const std::size_t at = s.size();
      leadingFraction(s, fraction, scale);
      has_fraction = s.size() != at;
    }
    if (!has_whole && !has_fraction) return std::nullopt;

    // The unit runs up to the next digit or point: "1h30m" gives "h" first, and "1 s" gives " s",
    // which no unit matches.
    std::size_t unit_len = 0;
    while (unit_len < s.size() && s[unit_len] != '.' && !isDigit(s[unit_len])) ++unit_len;
    if (unit_len == 0) return std::nullopt;
    const auto unit = unitNanos(s.substr(0, unit_len));
    if (!unit) return std::nullopt;
    s.remove_prefix(unit_len);

    // Dividing the limit avoids a product that wraps: for hours the largest whole number is
    // 2562047.
    if (whole > kLimit / *unit) return std::nullopt;
    std::uint64_t value = whole * *unit;
    // For "1.5h" fraction is 5 and scale 10, so 5 * (3.6e12 / 10) = 1.8e12 is added to 3.6e12. The
    // cast drops anything below a nanosecond.
    if (fraction > 0) {
      // A double keeps fractions of an hour exact to the nanosecond.
      value += static_cast<std::uint64_t>(static_cast<double>(fraction) *
                                          (static_cast<double>(*unit) / scale));
      if (value > kLimit) return std::nullopt;
    }
    total += value;
    if (total > kLimit) return std::nullopt;
  }
  if (negative) {
    // -2^63 is the one magnitude without a positive counterpart.
    if (total == kLimit) return std::chrono::nanoseconds{std::numeric_limits<std::int64_t>::min()};
    return std::chrono::nanoseconds{-static_cast<std::int64_t>(total)};
  }
  if (total > kLimit - 1) return std::nullopt;
  return std::chrono::nanoseconds{static_cast<std::int64_t>(total)};
}

}  // namespace agent::base
