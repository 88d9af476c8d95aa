/*
 * Builds the request body in one growing string. Input is decoded one rune at a time, and each
 * rune is escaped, replaced or copied, so a value cannot close its own quotes.
 */
#include "agent/internal/alert/json.h"

#include <new>
#include <stdexcept>

#include "agent/internal/base/quote.h"

namespace agent::alert {

namespace {

// Writes four hex digits, highest first, so `r` must fit in 16 bits: 0x2028 gives 2, 0, 2, 8.
void appendUnicodeEscape(std::string& out, char32_t r) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) {
    out += kHex[(r >> shift) & 0xF];
  }
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const base::Rune rune = base::DecodeRune(s, i);
    const char32_t r = rune.value;
    switch (r) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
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
      case '<':
      case '>':
      case '&':
      case 0x2028:
      case 0x2029:
        appendUnicodeEscape(out, r);
        break;
      default:
        if (r < 0x20) {
          appendUnicodeEscape(out, r);
        } else if (r == base::kRuneError && rune.size == 1) {
          // Size 1 marks a byte that failed to decode; a genuine U+FFFD takes three bytes and is
          // copied below.
          out += "\xEF\xBF\xBD";
        } else {
          out.append(s.substr(i, rune.size));
        }
    }
    i += rune.size;
  }
  out += '"';
}

base::Result<std::string> EncodeSendMessage(std::string_view chat_id, std::string_view text) {
  try {
    std::string out;
    // The fixed text takes 24 bytes: 11 + 8 + 1 for keys and braces, 4 for the values' quotes.
    // Escapes may still grow the string.
    out.reserve(chat_id.size() + text.size() + 24);
    out += "{\"chat_id\":";
    AppendJSONString(out, chat_id);
    out += ",\"text\":";
    AppendJSONString(out, text);
    out += '}';
    return out;
  } catch (const std::bad_alloc&) {
    return base::Error::New("out of memory");
  } catch (const std::length_error&) {
    return base::Error::New("message too long");
  }
}

}  // namespace agent::alert
