// The rules for YAML scalars under the configuration loader, apart from any
// parser: which tag a plain scalar takes by its form under the YAML 1.2 core
// schema, widened by three forms the configuration also takes (timestamps,
// octals with a bare leading 0 such as 0161, and underscores between digits
// such as 1_000), the value it then holds, and the base64 of a !!binary
// scalar.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "agent/internal/base/result.h"

namespace agent::config {

// "tag:yaml.org,2002:str" -> "!!str"; any other tag unchanged.
std::string ShortTag(std::string_view tag);

struct YamlTimestamp {};  // a value that reads as a timestamp; its instant is never needed
using YamlValue =
    std::variant<std::monostate,  // null
                 bool, std::int64_t, std::uint64_t, double, YamlTimestamp, std::string>;
struct Resolved {
  std::string tag;  // short form
  YamlValue value;
};

// How an error shows the text of a scalar: whole, or not at all (a secret,
// such as a password or a token, whose bytes must not reach a log).
enum class ShowText : std::uint8_t { kWhole, kNone };

// Resolves a scalar with tag `tag` ("" for none) and text `value`: null, bool,
// int, float, timestamp or str. A tag outside the core schema gives the text
// unchanged under that tag. A text that the tag cannot hold is an error
// "cannot decode !!str `abc` as a !!int", or "cannot decode !!str as a !!int"
// with ShowText::kNone; a scalar without a tag never fails.
base::Result<Resolved> Resolve(std::string_view tag, std::string_view value,
                               ShowText show = ShowText::kWhole);

// Whether `s` reads as a YAML timestamp: 2001-12-14, 2001-12-14T21:59:43.10-05:00,
// 2001-12-14 21:59:43.10, with one-digit month, day and time fields allowed.
bool IsTimestamp(std::string_view s);

// The bytes of a !!binary scalar: standard base64 with padding, in which
// line breaks (CR and LF) are skipped and nothing else is.
std::optional<std::string> DecodeBinary(std::string_view text);

}  // namespace agent::config
