#include "agent/internal/config/yaml_scalar.h"

#include <locale.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <utility>

#include "agent/internal/base/base64.h"
#include "agent/internal/base/secret.h"

namespace agent::config {

namespace {

constexpr std::string_view kLongTagPrefix = "tag:yaml.org,2002:";
constexpr std::uint64_t kInt64Limit = std::uint64_t{1} << 63;

// ---------------------------------------------------------------------------
// Numbers. An integer is an optional sign and digits, decimal unless a
// prefix says otherwise (0b, 0o, 0x, or a bare leading 0 for octal), and must
// fit in 64 bits: int64, or uint64 for a large positive one. A float is
// decimal, with at most one point and an optional exponent. Underscores are
// dropped before the digits are read: all of them in a text that begins with
// a digit or a sign; in one that begins with a point, only those between
// digits, any other making the text no number.

bool isDigit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::optional<unsigned> digitValue(char c) {
  if (isDigit(c)) return static_cast<unsigned>(c - '0');
  const char l = lower(c);
  if (l >= 'a' && l <= 'z') return static_cast<unsigned>(l - 'a' + 10);
  return std::nullopt;
}

// The digits of `s` in `base` (2 to 36), without sign or underscores; nothing
// when a character is no digit of the base or the value passes 64 bits.
// Base 0 takes it from a prefix: 0b, 0o or 0x (either case) with at least one
// character after it, else a leading 0 for octal, else 10.
std::optional<std::uint64_t> parseUint(std::string_view s, unsigned base) {
  if (s.empty()) return std::nullopt;
  if (base == 0) {
    base = 10;
    if (s[0] == '0') {
      const char p = s.size() >= 3 ? lower(s[1]) : '\0';
      if (p == 'b' || p == 'o' || p == 'x') {
        base = p == 'b' ? 2 : p == 'o' ? 8 : 16;
        s.remove_prefix(2);
      } else {
        base = 8;
        s.remove_prefix(1);
      }
    }
  }
  std::uint64_t n = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (const char c : s) {
    const auto d = digitValue(c);
    if (!d || *d >= base) return std::nullopt;
    if (n > (kMax - *d) / base) return std::nullopt;
    n = n * base + *d;
  }
  return n;
}

// An optional sign, then the digits as parseUint reads them, within int64.
std::optional<std::int64_t> parseInt(std::string_view s, unsigned base) {
  if (s.empty()) return std::nullopt;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  const auto magnitude = parseUint(s, base);
  if (!magnitude) return std::nullopt;
  if (!negative) {
    if (*magnitude >= kInt64Limit) return std::nullopt;
    return static_cast<std::int64_t>(*magnitude);
  }
  if (*magnitude > kInt64Limit) return std::nullopt;
  if (*magnitude == kInt64Limit) return std::numeric_limits<std::int64_t>::min();
  return -static_cast<std::int64_t>(*magnitude);
}

// Underscores may stand only between digits (or after a base prefix).
bool underscoresOK(std::string_view s) {
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (isDigit(c) || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

double strtodC(const std::string& s) {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  return strtod_l(s.c_str(), nullptr, c_locale);
}

// A decimal float, rounded to the nearest double: sign, digits with at most
// one point, an optional exponent, underscores between digits. Out of range
// (overflow to infinity) is a failure; underflow gives zero or a subnormal.
std::optional<double> parseDecimalFloat(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  bool digits = false;
  bool point = false;
  bool underscores = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '_') {
      underscores = true;
    } else if (c == '.') {
      if (point) break;
      point = true;
    } else if (isDigit(c)) {
      digits = true;
    } else {
      break;
    }
  }
  if (!digits) return std::nullopt;
  if (i < s.size() && lower(s[i]) == 'e') {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= s.size() || !isDigit(s[i])) return std::nullopt;
    for (; i < s.size() && (isDigit(s[i]) || s[i] == '_'); ++i) {
      if (s[i] == '_') underscores = true;
    }
  }
  if (i != s.size()) return std::nullopt;
  if (underscores && !underscoresOK(s)) return std::nullopt;
  std::string plain;
  plain.reserve(s.size());
  for (const char c : s) {
    if (c != '_') plain += c;
  }
  const double v = strtodC(plain);
  if (std::isinf(v)) return std::nullopt;
  return v;
}

// ^[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?$
bool yamlStyleFloat(std::string_view s) {
  std::size_t i = 0;
  const auto digitsFrom = [&](std::size_t at) {
    std::size_t j = at;
    while (j < s.size() && isDigit(s[j])) ++j;
    return j - at;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    const std::size_t n = digitsFrom(i);
    if (n == 0) return false;
    i += n;
  } else {
    const std::size_t n = digitsFrom(i);
    if (n == 0) return false;
    i += n;
    if (i < s.size() && s[i] == '.') {
      ++i;
      i += digitsFrom(i);
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const std::size_t n = digitsFrom(i);
    if (n == 0) return false;
    i += n;
  }
  return i == s.size();
}

// ---------------------------------------------------------------------------
// Timestamps: four layouts, tried in turn. A date, then 'T' or 't', a time
// and a zone ('Z' or +hh:mm / -hh:mm); a date, blanks and a time without a
// zone; a date alone. The year has four digits; month, day, hour, minute and
// second one or two; a fraction of a second may follow the second after '.'
// or ','. The day must exist in its month.

enum class Field : std::uint8_t {
  kYear,
  kMonth,
  kDay,
  kHour,
  kMinute,
  kSecond,
  kFraction,
  kZone,
  kText
};
struct Step {
  Field field;
  char text = 0;  // for kText
};
using F = Field;
constexpr Step kDateTimeUpper[] = {{F::kYear},   {F::kText, '-'}, {F::kMonth},  {F::kText, '-'},
                                   {F::kDay},    {F::kText, 'T'}, {F::kHour},   {F::kText, ':'},
                                   {F::kMinute}, {F::kText, ':'}, {F::kSecond}, {F::kFraction},
                                   {F::kZone}};
constexpr Step kDateTimeLower[] = {{F::kYear},   {F::kText, '-'}, {F::kMonth},  {F::kText, '-'},
                                   {F::kDay},    {F::kText, 't'}, {F::kHour},   {F::kText, ':'},
                                   {F::kMinute}, {F::kText, ':'}, {F::kSecond}, {F::kFraction},
                                   {F::kZone}};
constexpr Step kDateSpaceTime[] = {{F::kYear},   {F::kText, '-'}, {F::kMonth},  {F::kText, '-'},
                                   {F::kDay},    {F::kText, ' '}, {F::kHour},   {F::kText, ':'},
                                   {F::kMinute}, {F::kText, ':'}, {F::kSecond}, {F::kFraction}};
constexpr Step kDateOnly[] = {{F::kYear}, {F::kText, '-'}, {F::kMonth}, {F::kText, '-'}, {F::kDay}};

// One or two digits.
std::optional<int> shortNumber(std::string_view& v) {
  if (v.empty() || !isDigit(v[0])) return std::nullopt;
  if (v.size() < 2 || !isDigit(v[1])) {
    const int n = v[0] - '0';
    v.remove_prefix(1);
    return n;
  }
  const int n = (v[0] - '0') * 10 + (v[1] - '0');
  v.remove_prefix(2);
  return n;
}

int daysIn(int month, int year) {
  static constexpr std::array<int, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && year % 4 == 0 && (year % 100 != 0 || year % 400 == 0)) return 29;
  return kDays[static_cast<std::size_t>(month - 1)];
}

template <std::size_t N>
bool matchLayout(const Step (&layout)[N], std::string_view v) {
  int year = 0;
  int month = 0;
  int day = 0;
  for (const Step& step : layout) {
    switch (step.field) {
      case Field::kText:
        if (step.text == ' ') {
          // A blank in the layout matches any run of blanks, or none at the end.
          if (!v.empty() && v[0] != ' ') return false;
          while (!v.empty() && v[0] == ' ') v.remove_prefix(1);
        } else {
          if (v.empty() || v[0] != step.text) return false;
          v.remove_prefix(1);
        }
        break;
      case Field::kYear:
        if (v.size() < 4 || !std::all_of(v.begin(), v.begin() + 4, isDigit)) return false;
        year = (v[0] - '0') * 1000 + (v[1] - '0') * 100 + (v[2] - '0') * 10 + (v[3] - '0');
        v.remove_prefix(4);
        break;
      case Field::kMonth: {
        const auto n = shortNumber(v);
        if (!n || *n < 1 || *n > 12) return false;
        month = *n;
        break;
      }
      case Field::kDay: {
        const auto n = shortNumber(v);
        if (!n) return false;
        day = *n;
        break;
      }
      case Field::kHour:
      case Field::kMinute:
      case Field::kSecond: {
        const auto n = shortNumber(v);
        const int limit = step.field == Field::kHour ? 24 : 60;
        if (!n || *n >= limit) return false;
        break;
      }
      case Field::kFraction:
        if (v.size() >= 2 && (v[0] == '.' || v[0] == ',') && isDigit(v[1])) {
          std::size_t i = 1;
          while (i < v.size() && isDigit(v[i])) ++i;
          v.remove_prefix(i);
        }
        break;
      case Field::kZone: {
        if (!v.empty() && v[0] == 'Z') {
          v.remove_prefix(1);
          break;
        }
        if (v.size() < 6 || v[3] != ':') return false;
        if (!isDigit(v[1]) || !isDigit(v[2]) || !isDigit(v[4]) || !isDigit(v[5])) return false;
        const int hours = (v[1] - '0') * 10 + (v[2] - '0');
        const int minutes = (v[4] - '0') * 10 + (v[5] - '0');
        if (hours > 24 || minutes > 60) return false;
        if (v[0] != '+' && v[0] != '-') return false;
        v.remove_prefix(6);
        break;
      }
    }
  }
  if (!v.empty()) return false;
  return day >= 1 && day <= daysIn(month, year);
}

// ---------------------------------------------------------------------------
// Scalar resolution.

char hintOf(char c) {
  if (c == '+' || c == '-') return 'S';
  if (isDigit(c)) return 'D';
  if (std::string_view("yYnNtTfFoO~").find(c) != std::string_view::npos) return 'M';
  if (c == '.') return '.';
  return 0;
}

std::optional<Resolved> lookupWord(std::string_view in) {
  const auto any = [&](std::initializer_list<std::string_view> words) {
    return std::find(words.begin(), words.end(), in) != words.end();
  };
  constexpr double kInf = std::numeric_limits<double>::infinity();
  if (any({"true", "True", "TRUE"})) return Resolved{"!!bool", true};
  if (any({"false", "False", "FALSE"})) return Resolved{"!!bool", false};
  if (any({"", "~", "null", "Null", "NULL"})) return Resolved{"!!null", std::monostate{}};
  if (any({".nan", ".NaN", ".NAN"})) {
    return Resolved{"!!float", std::numeric_limits<double>::quiet_NaN()};
  }
  if (any({".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"})) return Resolved{"!!float", kInf};
  if (any({"-.inf", "-.Inf", "-.INF"})) return Resolved{"!!float", -kInf};
  if (in == "<<") return Resolved{"!!merge", std::string("<<")};
  return std::nullopt;
}

// The tag and value that the form of `in` gives, `tag` being the scalar's own
// tag ("" when it has none).
Resolved resolveForm(const std::string& tag, std::string_view in) {
  const char hint = in.empty() ? 'N' : hintOf(in[0]);
  if (hint == 0 || tag == "!!str" || tag == "!!binary") return {"!!str", std::string(in)};
  if (auto word = lookupWord(in)) return std::move(*word);
  if (hint == '.') {
    if (const auto f = parseDecimalFloat(in)) return {"!!float", *f};
  } else if (hint == 'D' || hint == 'S') {
    if ((tag.empty() || tag == "!!timestamp") && IsTimestamp(in)) {
      return {"!!timestamp", YamlTimestamp{}};
    }
    // A copy of the text, which may be a secret (a bot token begins with
    // digits).
    std::string plain;
    const base::WipeOnExit wipe_plain(plain);
    plain.reserve(in.size());
    for (const char c : in) {
      if (c != '_') plain += c;
    }
    if (const auto i = parseInt(plain, 0)) return {"!!int", *i};
    if (const auto u = parseUint(plain, 0)) return {"!!int", *u};
    if (yamlStyleFloat(plain)) {
      if (const auto f = parseDecimalFloat(plain)) return {"!!float", *f};
    }
    const std::string_view p = plain;
    if (p.starts_with("0b")) {
      if (const auto i = parseInt(p.substr(2), 2)) return {"!!int", *i};
      if (const auto u = parseUint(p.substr(2), 2)) return {"!!int", *u};
    } else if (p.starts_with("-0b")) {
      if (const auto i = parseInt("-" + std::string(p.substr(3)), 2)) return {"!!int", *i};
    }
    if (p.starts_with("0o")) {
      if (const auto i = parseInt(p.substr(2), 8)) return {"!!int", *i};
      if (const auto u = parseUint(p.substr(2), 8)) return {"!!int", *u};
    } else if (p.starts_with("-0o")) {
      if (const auto i = parseInt("-" + std::string(p.substr(3)), 8)) return {"!!int", *i};
    }
  }
  return {"!!str", std::string(in)};
}

bool resolvable(const std::string& tag) {
  return tag.empty() || tag == "!!str" || tag == "!!bool" || tag == "!!int" || tag == "!!float" ||
         tag == "!!timestamp" || tag == "!!null";
}

}  // namespace

std::string ShortTag(std::string_view tag) {
  if (tag.starts_with(kLongTagPrefix)) return "!!" + std::string(tag.substr(kLongTagPrefix.size()));
  return std::string(tag);
}

base::Result<Resolved> Resolve(std::string_view tag_in, std::string_view in, ShowText show) {
  const std::string tag = ShortTag(tag_in);
  if (!resolvable(tag)) return Resolved{tag, std::string(in)};
  Resolved r = resolveForm(tag, in);
  if (tag.empty() || tag == r.tag || tag == "!!str") return r;
  if (tag == "!!float" && r.tag == "!!int") {
    if (const auto* i = std::get_if<std::int64_t>(&r.value)) {
      return Resolved{"!!float", static_cast<double>(*i)};
    }
  }
  const std::string text = show == ShowText::kWhole ? " `" + std::string(in) + "`" : "";
  return base::Error::New("cannot decode " + r.tag + text + " as a " + tag);
}

bool IsTimestamp(std::string_view s) {
  // Every layout starts with a four-digit year and a dash.
  std::size_t i = 0;
  while (i < s.size() && isDigit(s[i])) ++i;
  if (i != 4 || i == s.size() || s[i] != '-') return false;
  return matchLayout(kDateTimeUpper, s) || matchLayout(kDateTimeLower, s) ||
         matchLayout(kDateSpaceTime, s) || matchLayout(kDateOnly, s);
}

std::optional<std::string> DecodeBinary(std::string_view text) {
  return base::DecodeBase64(text, "\r\n");
}

}  // namespace agent::config
