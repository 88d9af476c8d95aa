// The YAML reader under the configuration loader: libyaml's event parser turns
// the first document of a file into a tree of nodes, and plain scalars get
// their tags by the YAML 1.2 core schema (plus the timestamps, 0-prefixed
// octals and underscores between digits that Go's yaml.v3 decoder accepts).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/internal/base/result.h"

namespace agent::config {

enum class YamlKind : std::uint8_t { kSequence, kMapping, kScalar, kAlias };

struct YamlNode {
  YamlKind kind = YamlKind::kScalar;
  // Short form: "!!str", "!!int", "!!map", "!foo"... A plain scalar without an
  // explicit tag carries its resolved tag, a quoted or block scalar "!!str", a
  // plain "<<" "!!merge". Empty for an alias.
  std::string tag;
  std::string value;  // a scalar's text; an alias's anchor name; empty otherwise
  int line = 0;       // 1-based line where the node starts
  // Indices into YamlDocument::nodes: the items of a sequence, or the keys and
  // values of a mapping in turn (key, value, key, value...).
  std::vector<std::size_t> children;
  std::size_t alias = 0;  // for an alias: the index of the anchored node
};

struct YamlDocument {
  // Flat, so that no destructor recurses; a deque, so that growing it never
  // moves the nodes already read.
  std::deque<YamlNode> nodes;
  std::optional<std::size_t> root;  // empty when the stream holds no document
};

// The shared library the reader opens (from libyaml-0-2).
inline constexpr const char* kYamlLibrary = "libyaml-0.so.2";

// Parses the first document of `text`. The parser stops at the end of that
// document, so whatever follows a second document marker (or an end marker)
// is never scanned, nor checked for its encoding.
// libyaml is opened for the call and closed after it.
// Errors: "yaml: line N: <problem>" for syntax errors (the line left out when
// the reader rejects the input's encoding), "yaml: unknown anchor 'a' referenced",
// "loading <library>: <the loader's reason>".
base::Result<YamlDocument> ParseFirstDocument(std::string_view text,
                                              const std::string& library = kYamlLibrary);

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

// Resolves a scalar with tag `tag` ("" for none) and text `value`: null, bool,
// int, float, timestamp or str. A tag outside the core schema gives the text
// unchanged under that tag. A text that the tag cannot hold is an error
// "cannot decode !!str `abc` as a !!int".
base::Result<Resolved> Resolve(std::string_view tag, std::string_view value);

// Whether `s` reads as a YAML timestamp: 2001-12-14, 2001-12-14T21:59:43.10-05:00,
// 2001-12-14 21:59:43.10, with one-digit month, day and time fields allowed.
bool IsTimestamp(std::string_view s);

// Standard base64 with padding; line breaks are skipped.
std::optional<std::string> DecodeBase64(std::string_view s);

}  // namespace agent::config
