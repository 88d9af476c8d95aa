// The duration syntax of the configuration's poll_interval and of the
// control plane program's delays: an optional sign, then one or more pairs of
// a decimal number and a unit ("ns", "us", "µs", "μs", "ms", "s", "m", "h"),
// such as 30s, 1m30s, 1.5h or -500ms; "0" alone needs no unit.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace agent::base {

// The duration written in `text`, or nothing when the text is not a valid
// duration or does not fit in a signed 64-bit count of nanoseconds.
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace agent::base
