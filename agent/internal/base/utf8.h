// Checking that a text is UTF-8, as the protocol's text fields and the
// configuration's identity fields must be.
#pragma once

#include <string_view>

namespace agent::base {

// Whether `s` is valid UTF-8: no invalid or truncated sequence, surrogate or
// overlong form (the sequences DecodeRune reads as an error of length 1).
// Runs of ASCII are checked eight bytes at a time.
bool ValidUTF8(std::string_view s);

}  // namespace agent::base
