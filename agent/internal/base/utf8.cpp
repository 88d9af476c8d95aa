#include "agent/internal/base/utf8.h"

#include <cstdint>
#include <cstring>

#include "agent/internal/base/quote.h"

namespace agent::base {

bool ValidUTF8(std::string_view s) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080u;
  for (std::size_t pos = 0; pos < s.size();) {
    // The common case, ASCII, eight bytes at a time and without a call.
    std::uint64_t word = 0;
    if (s.size() - pos >= sizeof word) {
      std::memcpy(&word, s.data() + pos, sizeof word);
      if ((word & kHighBits) == 0) {
        pos += sizeof word;
        continue;
      }
    }
    if (static_cast<unsigned char>(s[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const Rune r = DecodeRune(s, pos);
    if (r.value == kRuneError && r.size == 1) return false;
    pos += r.size;
  }
  return true;
}

}  // namespace agent::base
