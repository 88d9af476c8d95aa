/*
 * Turns a record into YAML text by walking its schema recursively and building strings. fields()
 * goes through one record's fields, calls itself for nested records and list items, and hands
 * leaves to scalar(), which picks the spelling by kind. An empty string coming back means there is
 * nothing to write, so the caller drops the key as well. No state is shared between calls: each
 * level returns finished lines that already carry their indentation.
 */
#include "agent/internal/config/yaml_encode.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <variant>

#include "agent/internal/base/utf8.h"

namespace agent::config {

namespace {

// Joins the call operators of several lambdas into one visitor. Overload resolution prefers an
// exact non-template lambda to a generic one, so a `const auto&` case takes only the kinds not
// listed by name.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// Pads with zeros to at least `digits`; the callers ask for 2, 4 or 8, which fit the buffer.
std::string hex(unsigned value, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*X", digits, value);
  return buf;
}

std::string base64(const std::string& bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    const std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                            static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1]))
                                << 8 |
                            static_cast<unsigned char>(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(n >> shift) & 63];
  }
  // One or two bytes remain. They fill the high bits and '=' pads the group to four characters:
  // the single byte 0xFF gives "/w==".
  if (i < bytes.size()) {
    std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (i + 1 < bytes.size()) {
      n |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    }
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// A double-quoted scalar of UTF-8 text, or a !!binary one of other bytes.
std::string text(const std::string& s) {
  // Inside quotes, \x names a code point and not a raw byte, so bytes that are not UTF-8 cannot be
  // spelled there.
  if (!base::ValidUTF8(s)) return "!!binary " + base64(s);
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
      ++i;
    } else if (c < 0x80) {
      out += "\\x" + hex(c, 2);
      ++i;
    } else {
      // Valid UTF-8: a lead byte and its continuation bytes, as one code point.
      const std::size_t extra = c >= 0xf0 ? 3 : c >= 0xe0 ? 2 : 1;
      std::uint32_t cp = c & (0x3fU >> extra);
      for (std::size_t k = 1; k <= extra; ++k) {
        cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3fU);
      }
      out += cp > 0xffff ? "\\U" + hex(cp, 8) : "\\u" + hex(cp, 4);
      i += extra + 1;
    }
  }
  return out + "\"";
}

std::string duration(std::chrono::nanoseconds d) {
  const bool negative = d.count() < 0;
  // Negated as unsigned, since the most negative count has no positive counterpart in int64.
  std::uint64_t n =
      negative ? 0 - static_cast<std::uint64_t>(d.count()) : static_cast<std::uint64_t>(d.count());
  constexpr std::uint64_t kSecond = 1'000'000'000;
  const std::uint64_t h = n / (3600 * kSecond);
  const std::uint64_t m = n / (60 * kSecond) % 60;
  const std::uint64_t s = n / kSecond % 60;
  std::uint64_t frac = n % kSecond;
  std::string out = negative ? "-" : "";
  if (h > 0) out += std::to_string(h) + "h";
  // Minutes are written after hours even when zero: 3600 seconds give "1h0m0s".
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  out += std::to_string(s);
  if (frac > 0) {
    std::string digits = std::to_string(frac);
    // Leading zeros restore the place value before trailing ones go: 50000000 ns becomes
    // "050000000", then "05". The trimming stops because frac is not zero.
    digits.insert(0, 9 - digits.size(), '0');
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out + "s";
}

// The scalar of a leaf, or nothing when its value is empty.
std::string scalar(const YamlTarget& t) {
  return std::visit(Overloaded{
                        [](const YamlLeaf<PortKind>& f) {
                          return *f.value == 0 ? std::string() : std::to_string(*f.value);
                        },
                        [](const YamlLeaf<DurationKind>& f) {
                          return YamlEmpty(*f.value) ? std::string() : duration(*f.value);
                        },
                        [](const YamlLeaf<CountKind>& f) {
                          return *f.value == 0 ? std::string() : std::to_string(*f.value);
                        },
                        [](const YamlLeaf<FlagKind>& f) {
                          return *f.value ? std::string("true") : std::string();
                        },
                        [](const YamlRecordRef&) { return std::string(); },
                        [](const YamlListRef&) { return std::string(); },
                        [](const auto& f) {  // the texts
                          // A text that is not empty comes back with quotes or a tag around it, so
                          // it cannot be mistaken for a value to leave out.
                          return f.value->empty() ? std::string() : text(*f.value);
                        },
                    },
                    t.ref());
}

// The lines of the record's fields, each after `pad`.
std::string fields(const YamlRecordRef& rec, const std::string& pad) {
  std::string out;
  for (const YamlField& f : rec.fields(rec.record)) {
    if (const auto* sub = std::get_if<YamlRecordRef>(&f.target.ref())) {
      // Built before the key is written, so that a record without output leaves no bare key
      // behind.
      const std::string inner = fields(*sub, pad + "  ");
      if (!inner.empty()) out += pad + f.key + ":\n" + inner;
    } else if (const auto* list = std::get_if<YamlListRef>(&f.target.ref())) {
      const std::size_t n = list->size(list->list);
      if (n == 0) continue;
      out += pad + f.key + ":\n";
      const std::string item_pad = pad + "    ";
      for (std::size_t i = 0; i < n; ++i) {
        const YamlTarget item = list->item(list->list, i);
        const std::string inner = fields(std::get<YamlRecordRef>(item.ref()), item_pad);
        // The item's lines were indented by item_pad. On the first, the dash prefix of the same
        // width replaces that indentation, which keeps the item's keys in one column.
        out += pad + "  - " + (inner.empty() ? "{}\n" : inner.substr(item_pad.size()));
      }
    } else if (std::string value = scalar(f.target); !value.empty()) {
      out += pad + f.key + ": " + value + "\n";
    }
  }
  return out;
}

}  // namespace

// The root must be a record; std::get throws std::bad_variant_access for a leaf or a list.
std::string EncodeYaml(const YamlTarget& root) {
  return fields(std::get<YamlRecordRef>(root.ref()), "");
}

}  // namespace agent::config
