// The YAML reader under the configuration loader: libyaml's event parser turns
// the first document of a file into a tree of nodes, and plain scalars get
// their tags by the rules of yaml_scalar.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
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
  YamlDocument() = default;
  YamlDocument(YamlDocument&&) = default;
  YamlDocument& operator=(YamlDocument&&) = default;
  YamlDocument(const YamlDocument&) = delete;
  YamlDocument& operator=(const YamlDocument&) = delete;
  // Wipes the text of every node: the document holds the configuration's
  // secrets.
  ~YamlDocument();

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

}  // namespace agent::config
