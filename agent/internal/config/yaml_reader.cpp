#include "agent/internal/config/yaml_reader.h"

#include <locale.h>
#include <stdlib.h>
#include <yaml.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <unordered_map>
#include <utility>

#include "agent/internal/base/shared_library.h"

namespace agent::config {

namespace {

constexpr std::string_view kLongTagPrefix = "tag:yaml.org,2002:";
constexpr std::uint64_t kInt64Limit = std::uint64_t{1} << 63;

// ---------------------------------------------------------------------------
// Numbers, written as Go's strconv reads them (the decoder this one stands in
// for resolves scalars with it).

bool isDigit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::optional<unsigned> digitValue(char c) {
  if (isDigit(c)) return static_cast<unsigned>(c - '0');
  const char l = lower(c);
  if (l >= 'a' && l <= 'z') return static_cast<unsigned>(l - 'a' + 10);
  return std::nullopt;
}

// strconv.ParseUint(s, base, 64); base 0 reads the 0b, 0o, 0x and leading-0 prefixes.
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

// strconv.ParseInt(s, base, 64).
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

// strconv.ParseFloat(s, 64) for decimal texts: sign, digits with at most one
// point, an optional exponent, underscores between digits. Out of range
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
// Timestamps: the four layouts that yaml.v3 tries with Go's time.Parse.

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
    std::string plain;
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

// ---------------------------------------------------------------------------
// libyaml adapter.

std::string text(const yaml_char_t* s) {
  return s == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(s));
}

// The node's tag: an explicit one (other than the non-specific "!") in short
// form, otherwise `fallback`.
std::string nodeTag(const yaml_char_t* explicit_tag, std::string fallback) {
  std::string tag = text(explicit_tag);
  if (!tag.empty() && tag != "!") return ShortTag(tag);
  return fallback;
}

int lineOf(const yaml_mark_t& mark) {
  return static_cast<int>(std::min<std::size_t>(mark.line, std::numeric_limits<int>::max() - 1)) +
         1;
}

// The libyaml functions the reader calls, from a library opened for one
// document: the agent reads its configuration once, at start, and keeps no
// parser mapped for the rest of its life.
struct Libyaml {
  std::unique_ptr<base::SharedLibrary> library;
  decltype(&::yaml_parser_initialize) parser_initialize = nullptr;
  decltype(&::yaml_parser_delete) parser_delete = nullptr;
  decltype(&::yaml_parser_set_input) parser_set_input = nullptr;
  decltype(&::yaml_parser_parse) parser_parse = nullptr;
  decltype(&::yaml_event_delete) event_delete = nullptr;
};

base::Result<Libyaml> openLibyaml(const std::string& name) {
  auto opened = base::SharedLibrary::Open(name);
  if (!opened) return opened.error();
  Libyaml y;
  y.library = std::move(*opened);
  base::Error err = y.library->Resolve("yaml_parser_initialize", y.parser_initialize);
  if (!err) err = y.library->Resolve("yaml_parser_delete", y.parser_delete);
  if (!err) err = y.library->Resolve("yaml_parser_set_input", y.parser_set_input);
  if (!err) err = y.library->Resolve("yaml_parser_parse", y.parser_parse);
  if (!err) err = y.library->Resolve("yaml_event_delete", y.event_delete);
  if (err) return err;
  return y;
}

class Parser {
 public:
  explicit Parser(const Libyaml& y) : y_(y), ok_(y.parser_initialize(&parser_) != 0) {}
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
  ~Parser() {
    if (ok_) y_.parser_delete(&parser_);
  }
  bool ok() const { return ok_; }
  yaml_parser_t* get() { return &parser_; }

 private:
  const Libyaml& y_;
  yaml_parser_t parser_{};
  bool ok_;
};

class Event {
 public:
  explicit Event(const Libyaml& y) : y_(y) {}
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ~Event() { y_.event_delete(&event_); }
  yaml_event_t* get() { return &event_; }
  const yaml_event_t& operator*() const { return event_; }

 private:
  const Libyaml& y_;
  yaml_event_t event_{};
};

struct Input {
  std::string_view text;
  std::size_t pos = 0;
};

// Hands the input to libyaml one byte at a time. Its reader decodes (and
// checks the encoding of) every byte it has been given, ahead of the
// scanner; in single bytes it gets no further than the scanner's few
// characters of lookahead, so that bytes after the end of the first
// document are never seen, whatever they hold.
int readPiece(void* data, unsigned char* buffer, std::size_t size, std::size_t* size_read) {
  constexpr std::size_t kPiece = 1;
  auto* in = static_cast<Input*>(data);
  const std::size_t n = std::min({size, kPiece, in->text.size() - in->pos});
  if (n > 0) std::memcpy(buffer, in->text.data() + in->pos, n);
  in->pos += n;
  *size_read = n;
  return 1;
}

base::Error syntaxError(const yaml_parser_t& parser) {
  std::string msg = "yaml: ";
  if (parser.error == YAML_SCANNER_ERROR || parser.error == YAML_PARSER_ERROR) {
    // The context's line (where the construct began) when it lies past the
    // first line, else the problem's; a parser error without a context has
    // no context mark at all.
    const yaml_mark_t& mark =
        parser.context_mark.line != 0 ? parser.context_mark : parser.problem_mark;
    msg += "line " + std::to_string(lineOf(mark)) + ": ";
  }
  msg += parser.problem != nullptr ? parser.problem : "unknown problem parsing YAML content";
  return base::Error::New(std::move(msg));
}

class TreeBuilder {
 public:
  // Adds one node event; false with `err` set on an unknown anchor.
  bool Add(const yaml_event_t& e, base::Error& err) {
    YamlNode node;
    node.line = lineOf(e.start_mark);
    switch (e.type) {
      case YAML_SCALAR_EVENT: {
        node.kind = YamlKind::kScalar;
        node.value.assign(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
        std::string fallback;
        if (e.data.scalar.style != YAML_PLAIN_SCALAR_STYLE) {
          fallback = "!!str";
        } else if (node.value == "<<") {
          fallback = "!!merge";
        }
        std::string tag = text(e.data.scalar.tag);
        if (!tag.empty() && tag != "!") {
          node.tag = ShortTag(tag);
        } else if (!fallback.empty()) {
          node.tag = std::move(fallback);
        } else {
          node.tag = resolveForm("", node.value).tag;
        }
        push(std::move(node), e.data.scalar.anchor);
        return true;
      }
      case YAML_SEQUENCE_START_EVENT:
        node.kind = YamlKind::kSequence;
        node.tag = nodeTag(e.data.sequence_start.tag, "!!seq");
        open_.push_back(push(std::move(node), e.data.sequence_start.anchor));
        return true;
      case YAML_MAPPING_START_EVENT:
        node.kind = YamlKind::kMapping;
        node.tag = nodeTag(e.data.mapping_start.tag, "!!map");
        open_.push_back(push(std::move(node), e.data.mapping_start.anchor));
        return true;
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        if (!open_.empty()) open_.pop_back();
        return true;
      case YAML_ALIAS_EVENT: {
        node.kind = YamlKind::kAlias;
        node.value = text(e.data.alias.anchor);
        const auto it = anchors_.find(node.value);
        if (it == anchors_.end()) {
          err = base::Error::New("yaml: unknown anchor '" + node.value + "' referenced");
          return false;
        }
        node.alias = it->second;
        push(std::move(node), nullptr);
        return true;
      }
      default:
        err = base::Error::New("yaml: unexpected event in a document");
        return false;
    }
  }

  bool Complete() const { return doc_.root.has_value() && open_.empty(); }
  YamlDocument Take() { return std::move(doc_); }

 private:
  std::size_t push(YamlNode node, const yaml_char_t* anchor) {
    const std::size_t index = doc_.nodes.size();
    doc_.nodes.push_back(std::move(node));
    if (open_.empty()) {
      doc_.root = index;
    } else {
      doc_.nodes[open_.back()].children.push_back(index);
    }
    // Registered before the node's children are read; a later anchor of the
    // same name takes over from there on.
    if (anchor != nullptr) anchors_[text(anchor)] = index;
    return index;
  }

  YamlDocument doc_;
  std::vector<std::size_t> open_;  // the sequences and mappings not yet ended
  std::unordered_map<std::string, std::size_t> anchors_;
};

}  // namespace

std::string ShortTag(std::string_view tag) {
  if (tag.starts_with(kLongTagPrefix)) return "!!" + std::string(tag.substr(kLongTagPrefix.size()));
  return std::string(tag);
}

base::Result<Resolved> Resolve(std::string_view tag_in, std::string_view in) {
  const std::string tag = ShortTag(tag_in);
  if (!resolvable(tag)) return Resolved{tag, std::string(in)};
  Resolved r = resolveForm(tag, in);
  if (tag.empty() || tag == r.tag || tag == "!!str") return r;
  if (tag == "!!float" && r.tag == "!!int") {
    if (const auto* i = std::get_if<std::int64_t>(&r.value)) {
      return Resolved{"!!float", static_cast<double>(*i)};
    }
  }
  return base::Error::New("cannot decode " + r.tag + " `" + std::string(in) + "` as a " + tag);
}

bool IsTimestamp(std::string_view s) {
  // Every layout starts with a four-digit year and a dash.
  std::size_t i = 0;
  while (i < s.size() && isDigit(s[i])) ++i;
  if (i != 4 || i == s.size() || s[i] != '-') return false;
  return matchLayout(kDateTimeUpper, s) || matchLayout(kDateTimeLower, s) ||
         matchLayout(kDateSpaceTime, s) || matchLayout(kDateOnly, s);
}

std::optional<std::string> DecodeBase64(std::string_view s) {
  std::string clean;
  clean.reserve(s.size());
  for (const char c : s) {
    if (c != '\r' && c != '\n') clean += c;
  }
  if (clean.size() % 4 != 0) return std::nullopt;
  const auto sextet = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (std::size_t q = 0; q < clean.size(); q += 4) {
    const bool last = q + 4 == clean.size();
    int padding = 0;
    if (last && clean[q + 3] == '=') padding = clean[q + 2] == '=' ? 2 : 1;
    unsigned bits = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const int v = k < static_cast<std::size_t>(4 - padding) ? sextet(clean[q + k]) : 0;
      if (v < 0) return std::nullopt;
      bits = (bits << 6) | static_cast<unsigned>(v);
    }
    out += static_cast<char>((bits >> 16) & 0xFF);
    if (padding < 2) out += static_cast<char>((bits >> 8) & 0xFF);
    if (padding < 1) out += static_cast<char>(bits & 0xFF);
  }
  return out;
}

base::Result<YamlDocument> ParseFirstDocument(std::string_view in, const std::string& library) {
  const auto y = openLibyaml(library);
  if (!y) return y.error();
  Parser parser(*y);
  if (!parser.ok()) return base::Error::New("yaml: cannot allocate a parser");
  Input input{in};
  y->parser_set_input(parser.get(), readPiece, &input);

  const auto next = [&](Event& e) -> base::Error {
    if (y->parser_parse(parser.get(), e.get()) == 0) return syntaxError(*parser.get());
    return {};
  };

  {
    Event start(*y);
    if (base::Error err = next(start)) return err;
  }
  {
    Event first(*y);
    if (base::Error err = next(first)) return err;
    if ((*first).type != YAML_DOCUMENT_START_EVENT) return YamlDocument{};
  }
  TreeBuilder builder;
  while (!builder.Complete()) {
    Event e(*y);
    if (base::Error err = next(e)) return err;
    base::Error err;
    if (!builder.Add(*e, err)) return err;
  }
  {
    // The document's end (implicit before a second "---"). Nothing after it
    // is read.
    Event end(*y);
    if (base::Error err = next(end)) return err;
  }
  return builder.Take();
}

}  // namespace agent::config
