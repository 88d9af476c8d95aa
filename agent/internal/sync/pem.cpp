#include "agent/internal/sync/pem.h"

#include <utility>

namespace agent::sync {

namespace {

// One line without its line feed and without trailing blanks, tabs and
// carriage returns; `rest` moves past the line feed.
std::string_view getLine(std::string_view& rest) {
  std::string_view line;
  const std::size_t nl = rest.find('\n');
  if (nl == std::string_view::npos) {
    line = rest;
    rest = {};
  } else {
    line = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
  }
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  return line;
}

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Standard base64 with padding; blanks, tabs and line breaks are ignored.
// Stops at the first byte that cannot belong to base64, before allocating
// anything, so that a body that runs into the next block (which starts with
// a dash) costs only its own length.
std::optional<base::Secret> decodeBase64(std::string_view in) {
  std::size_t digits = 0;
  for (char c : in) {
    if (isBlank(c)) continue;
    if (c != '=' && base64Value(c) < 0) return std::nullopt;
    ++digits;
  }
  // Both buffers are sized once, so that no reallocation leaves a copy of
  // a key behind, and wiped when they go.
  std::string clean;
  const base::WipeOnExit wipe_clean(clean);
  clean.reserve(digits);
  for (char c : in) {
    if (!isBlank(c)) clean.push_back(c);
  }
  if (clean.size() % 4 != 0) return std::nullopt;
  std::string out;
  const base::WipeOnExit wipe_out(out);
  out.reserve(clean.size() / 4 * 3);
  for (std::size_t i = 0; i < clean.size(); i += 4) {
    const bool last = i + 4 == clean.size();
    int v[4];
    int pad = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const char c = clean[i + j];
      if (c == '=' && last && j >= 2) {
        ++pad;
        v[j] = 0;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      v[j] = base64Value(c);
      if (v[j] < 0) return std::nullopt;
    }
    const unsigned n = (static_cast<unsigned>(v[0]) << 18) | (static_cast<unsigned>(v[1]) << 12) |
                       (static_cast<unsigned>(v[2]) << 6) | static_cast<unsigned>(v[3]);
    out.push_back(static_cast<char>((n >> 16) & 0xFF));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xFF));
  }
  return base::Secret(std::move(out));
}

// Whether the rest of the line holds only blanks, tabs and carriage
// returns; if so, `rest` moves past its line feed. Stops at the first other
// byte.
bool restOfLineIsBlank(std::string_view& rest) {
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (c == '\n') {
      rest.remove_prefix(i + 1);
      return true;
    }
    if (c != ' ' && c != '\t' && c != '\r') return false;
  }
  rest = {};
  return true;
}


}  // namespace

std::optional<PemBlock> PemScanner::Next() {
  static constexpr std::string_view kBegin = "-----BEGIN ";
  static constexpr std::string_view kEnd = "-----END ";
  static constexpr std::string_view kDashes = "-----";
  std::string_view& rest = rest_;
  for (;;) {
    if (rest.starts_with(kBegin)) {
      rest.remove_prefix(kBegin.size());
    } else {
      const std::size_t at = rest.find("\n-----BEGIN ");
      if (at == std::string_view::npos) {
        rest = {};
        return std::nullopt;
      }
      rest.remove_prefix(at + 1 + kBegin.size());
    }
    std::string_view type_line = getLine(rest);
    if (!type_line.ends_with(kDashes)) continue;
    type_line.remove_suffix(kDashes.size());

    PemBlock block;
    block.type = std::string(type_line);
    bool complete = true;
    for (;;) {
      if (rest.empty()) {
        complete = false;
        break;
      }
      std::string_view next = rest;
      const std::string_view line = getLine(next);
      if (line.find(':') == std::string_view::npos) break;
      block.has_headers = true;
      rest = next;
    }
    if (!complete) {
      rest = {};
      return std::nullopt;
    }

    std::size_t end_index = 0;
    std::size_t trailer_index = 0;
    if (!block.has_headers && rest.starts_with(kEnd)) {
      end_index = 0;
      trailer_index = kEnd.size();
    } else {
      const std::size_t offset = static_cast<std::size_t>(rest.data() - text_.data());
      const std::size_t at = findEnd(offset);
      if (at == std::string_view::npos) continue;
      end_index = at - offset;
      trailer_index = end_index + kEndMarker.size();
    }
    std::string_view trailer = rest.substr(trailer_index);
    const std::size_t trailer_len = type_line.size() + kDashes.size();
    if (trailer.size() < trailer_len) continue;
    std::string_view after_end = trailer.substr(trailer_len);
    trailer = trailer.substr(0, trailer_len);
    if (!trailer.starts_with(type_line) || !trailer.ends_with(kDashes)) continue;
    if (!restOfLineIsBlank(after_end)) continue;

    auto bytes = decodeBase64(rest.substr(0, end_index));
    if (!bytes) continue;
    block.bytes = std::move(*bytes);
    rest = after_end;
    return block;
  }
}

std::vector<PemBlock> AllPemBlocks(std::string_view text) {
  std::vector<PemBlock> blocks;
  PemScanner scanner(text);
  while (auto block = scanner.Next()) blocks.push_back(std::move(*block));
  return blocks;
}


}  // namespace agent::sync
