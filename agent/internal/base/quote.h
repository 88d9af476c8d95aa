// Text quoting shared by error messages (their <quoted ...> values) and the
// log's quoted values.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace agent::base {

// Decodes the UTF-8 sequence at s[pos]. Returns the code point and its length;
// an invalid or truncated sequence, a surrogate or an overlong form gives
// U+FFFD with length 1.
struct Rune {
  char32_t value;
  std::size_t size;
};
Rune DecodeRune(std::string_view s, std::size_t pos);
inline constexpr char32_t kRuneError = 0xFFFD;

// Printable: a letter, mark, number, punctuation or symbol, or the ASCII space.
bool IsPrint(char32_t r);
// Unicode white space (the ASCII blanks, U+0085, U+00A0 and category Z).
bool IsSpace(char32_t r);

// The text in double quotes with backslash escapes: \" and \\, the named
// escapes \a \b \f \n \r \t \v, \xNN for other control bytes, DEL and bytes
// that are not valid UTF-8, \uNNNN or \UNNNNNNNN for other non-printable
// characters; printable characters stay as they are.
std::string Quote(std::string_view s);

// Whether a log value must be written quoted: empty; a space, "=", a double
// quote or a control byte; invalid UTF-8; or a non-ASCII character that is
// white space or not printable.
bool NeedsQuoting(std::string_view s);

// Quote(s) when NeedsQuoting(s), otherwise s unchanged.
std::string QuoteIfNeeded(std::string_view s);

}  // namespace agent::base
