/*
 * Splits a text into PEM blocks without copying it: views are moved forward over the text, and
 * type and decoded body are stored once a block is found. Each call of Next resumes where the last
 * one stopped, finds a BEGIN line, skips header lines, locates the END line and decodes what lies
 * between. Damage sends it back to look for another BEGIN.
 */
#include "agent/internal/sync/pem.h"

#include <utility>

#include "agent/internal/base/base64.h"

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
      // BEGIN counts only at the start of a line: at the very start of the remaining text, tested
      // above, or after a line feed.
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
      // Reads ahead on a copy, so the first line without a colon stays in `rest` as the start of
      // the body.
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
    // In an empty body the line feed before END was already taken with the BEGIN line, so the
    // marker search, which needs that line feed, would miss it.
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
    // For type "X" this is 1 + 5 = 6 bytes, "X-----". With the length fixed, matching start and
    // end leave no byte unchecked.
    const std::size_t trailer_len = type_line.size() + kDashes.size();
    if (trailer.size() < trailer_len) continue;
    std::string_view after_end = trailer.substr(trailer_len);
    trailer = trailer.substr(0, trailer_len);
    if (!trailer.starts_with(type_line) || !trailer.ends_with(kDashes)) continue;
    if (!restOfLineIsBlank(after_end)) continue;

    // Blanks, tabs and line breaks stand anywhere in the body.
    auto bytes = base::DecodeBase64(rest.substr(0, end_index), " \t\r\n");
    if (!bytes) continue;
    block.bytes = base::Secret(std::move(*bytes));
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
