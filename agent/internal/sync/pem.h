// The PEM reader of the credential files: blocks of base64 between BEGIN
// and END lines, found in linear time whatever the text holds.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/base/secret.h"

namespace agent::sync {

struct PemBlock {
  std::string type;
  bool has_headers = false;
  base::Secret bytes;  // the decoded body, wiped when the block goes: it may be a key
};

// The PEM blocks of a text, one after the other. A damaged block (bad type
// line, missing or wrong END line, bad base64) is passed over and the search
// goes on after its BEGIN line.
//
// Time is linear in the length of the text, also for a text of many BEGIN
// lines that no END line closes well: the search for the next END line is
// kept between blocks (it only ever moves forward), the base64 check stops
// at the first byte that does not belong, and so does the check of the
// rest of an END line.
class PemScanner {
 public:
  explicit PemScanner(std::string_view text) : text_(text), rest_(text) {}
  std::optional<PemBlock> Next();

 private:
  static constexpr std::string_view kEndMarker = "\n-----END ";

  // The offset in text_ of the first END marker at or after `from`, or npos.
  std::size_t findEnd(std::size_t from) {
    // An END marker found from an earlier start is the first one for every
    // later start up to it; none found means none after a later start.
    if (end_searched_ && from >= end_from_ &&
        (end_at_ == std::string_view::npos || from <= end_at_)) {
      return end_at_;
    }
    end_searched_ = true;
    end_from_ = from;
    end_at_ = text_.find(kEndMarker, from);
    return end_at_;
  }

  std::string_view text_;
  std::string_view rest_;
  bool end_searched_ = false;
  std::size_t end_from_ = 0;
  std::size_t end_at_ = 0;
};

// Every block of a text, in order.
std::vector<PemBlock> AllPemBlocks(std::string_view text);

}  // namespace agent::sync
