/*
 * Turns arbitrary bytes into quoted, escaped text and decides whether a value needs that form.
 * Quote and NeedsQuoting both step through non-ASCII text by the length DecodeRune returns, so an
 * invalid byte costs one step and the valid text after it is still found. IsPrint, a search in a
 * sorted range table, then chooses between copying a character and escaping it.
 */
#include "agent/internal/base/quote.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace agent::base {

namespace {
#include "agent/internal/base/unicode_tables.inc"

constexpr char kHex[] = "0123456789abcdef";

// Goes from the highest digit down, so leading zeros are kept: 0xA0 with 4 digits gives 00a0.
void appendHex(std::string& out, char32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out += kHex[(v >> shift) & 0xF];
  }
}
}  // namespace

// `pos` must be below s.size(), as the first byte is read unchecked. The lead byte sets the
// length: E2 82 AC gives 0x2000 | 0x80 | 0x2C = U+20AC. Leads C0, C1 and F5 up reach the final
// error, since they could start only overlong forms or values above U+10FFFF.
Rune DecodeRune(std::string_view s, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  const std::size_t left = s.size() - pos;
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1};
  // The bound is tested before the byte is read, so a truncated sequence never reads past the end.
  const auto cont = [&](std::size_t i) { return i < left && (byte(i) & 0xC0) == 0x80; };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(1)) return {kRuneError, 1};
    return {static_cast<char32_t>(((b0 & 0x1F) << 6) | (byte(1) & 0x3F)), 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return {kRuneError, 1};
    const char32_t r =
        static_cast<char32_t>(((b0 & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F));
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return {kRuneError, 1};
    return {r, 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return {kRuneError, 1};
    const char32_t r = static_cast<char32_t>(((b0 & 0x07) << 18) | ((byte(1) & 0x3F) << 12) |
                                             ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F));
    if (r < 0x10000 || r > 0x10FFFF) return {kRuneError, 1};
    return {r, 4};
  }
  return {kRuneError, 1};
}

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  // Finds the first range that starts after `r`; the one before it is the only range that can hold
  // `r`. This needs ranges sorted by start and not overlapping, with inclusive ends.
  const auto* it = std::upper_bound(
      std::begin(kPrintableRanges), std::end(kPrintableRanges), r,
      [](char32_t v, const std::pair<char32_t, char32_t>& range) { return v < range.first; });
  if (it == std::begin(kPrintableRanges)) return false;
  --it;
  return r <= it->second;
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const Rune rune = DecodeRune(s, i);
    const char32_t r = rune.value;
    // The size matters: a U+FFFD really present in the text decodes with size 3 and is not an
    // error.
    if (rune.size == 1 && r == kRuneError) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrint(r)) {
      out.append(s.substr(i, rune.size));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out += "\\x";
            appendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            appendHex(out, r, 4);
          } else {
            out += "\\U";
            appendHex(out, r, 8);
          }
      }
    }
    i += rune.size;
  }
  out += '"';
  return out;
}

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b < 0x20 || b == ' ' || b == '=' || b == '"') return true;
      ++i;
      continue;
    }
    const Rune rune = DecodeRune(s, i);
    if ((rune.value == kRuneError && rune.size == 1) || IsSpace(rune.value) ||
        !IsPrint(rune.value)) {
      return true;
    }
    i += rune.size;
  }
  return false;
}

std::string QuoteIfNeeded(std::string_view s) {
  return NeedsQuoting(s) ? Quote(s) : std::string(s);
}

}  // namespace agent::base
