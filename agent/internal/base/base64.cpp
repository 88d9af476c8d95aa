/*
 * Decodes in two passes over the same text: the first rejects foreign bytes and counts the rest,
 * the second packs each group of four into 24 bits and emits up to three bytes. Both must skip the
 * same bytes, because the first pass's count tells the second which group is the last.
 */
#include "agent/internal/base/base64.h"

#include <cstddef>

#include "agent/internal/base/secret.h"

namespace agent::base {

namespace {

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::optional<std::string> DecodeBase64(std::string_view text, std::string_view skipped) {
  const auto skip = [&](char c) { return skipped.find(c) != std::string_view::npos; };
  std::size_t digits = 0;
  for (const char c : text) {
    if (skip(c)) continue;
    if (c != '=' && sextet(c) < 0) return std::nullopt;
    ++digits;
  }
  if (digits % 4 != 0) return std::nullopt;

  std::string out;
  // Padding is counted too, so "aGk=" reserves 3 bytes for the 2 that come out.
  out.reserve(digits / 4 * 3);
  const auto fail = [&out] {
    WipeString(out);
    return std::nullopt;
  };
  char group[4];
  std::size_t filled = 0;
  std::size_t seen = 0;
  for (const char c : text) {
    if (skip(c)) continue;
    group[filled++] = c;
    ++seen;
    if (filled < 4) continue;
    filled = 0;
    const bool last = seen == digits;
    unsigned bits = 0;
    int padding = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      int v = 0;
      // The scan above lets "=" through anywhere; its place is checked here. In "a===" the first
      // one stands at j = 1, so sextet() gives -1 and the decode fails.
      if (group[j] == '=' && last && j >= 2) {
        ++padding;
      } else {
        if (padding > 0) return fail();  // data after padding
        v = sextet(group[j]);
        if (v < 0) return fail();
      }
      bits = (bits << 6) | static_cast<unsigned>(v);
    }
    out.push_back(static_cast<char>((bits >> 16) & 0xFF));
    if (padding < 2) out.push_back(static_cast<char>((bits >> 8) & 0xFF));
    if (padding < 1) out.push_back(static_cast<char>(bits & 0xFF));
  }
  return out;
}

}  // namespace agent::base
