// Decoding base64, for the binary values of the configuration and the bodies
// of PEM blocks.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace agent::base {

// Decodes standard base64 (the "+/" alphabet) with padding: after the bytes
// in `skipped` are left out, wherever they stand, the text is whole groups
// of four, and "=" stands only at the end of the last group, once or twice.
// Any other byte fails the decode.
//
// The text is checked to its end before anything is allocated, so that a
// failure costs no more than the scan. The result is allocated once, at its
// final size, so that no reallocation leaves a copy of it behind (the bytes
// may be a key); what a failure had decoded is wiped.
std::optional<std::string> DecodeBase64(std::string_view text, std::string_view skipped);

}  // namespace agent::base
