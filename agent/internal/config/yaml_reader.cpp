#include "agent/internal/config/yaml_reader.h"

#include <yaml.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <unordered_map>
#include <utility>
#include <variant>

#include "agent/internal/base/secret.h"
#include "agent/internal/base/shared_library.h"
#include "agent/internal/config/yaml_scalar.h"

namespace agent::config {

YamlDocument::~YamlDocument() {
  for (YamlNode& node : nodes) base::WipeString(node.value);
}

namespace {

std::string text(const yaml_char_t* s) {
  return s == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(s));
}

// The node's tag: an explicit one (other than the non-specific "!") in short
// form, otherwise `fallback`.
std::string nodeTag(const yaml_char_t* explicit_tag, std::string fallback) {
  std::string tag = text(explicit_tag);
  if (!tag.empty() && tag != "!") return ShortTag(tag);
  return fallback;
}

int lineOf(const yaml_mark_t& mark) {
  return static_cast<int>(std::min<std::size_t>(mark.line, std::numeric_limits<int>::max() - 1)) +
         1;
}

// The libyaml functions the reader calls, each named once (see
// VANDREL_SHARED_LIBRARY_TABLE). Looked up in this order.
#define VANDREL_YAML_FUNCTIONS(X) \
  X(yaml_, parser_initialize)     \
  X(yaml_, parser_delete)         \
  X(yaml_, parser_set_input)      \
  X(yaml_, parser_parse)          \
  X(yaml_, event_delete)

// The table, from a library opened for one document: the agent reads its
// configuration once, at start, and keeps no parser mapped for the rest of
// its life.
struct Libyaml {
  std::unique_ptr<base::SharedLibrary> library;
  VANDREL_SHARED_LIBRARY_TABLE(VANDREL_YAML_FUNCTIONS)
};

base::Result<Libyaml> openLibyaml(const std::string& name) {
  auto opened = base::SharedLibrary::Open(name);
  if (!opened.ok()) return opened.error();
  Libyaml y;
  y.library = std::move(*opened);
  if (base::Error err = y.ResolveFrom(*y.library); !err.ok()) return err;
  return y;
}

class Parser {
 public:
  explicit Parser(const Libyaml& y) : y_(y), ok_(y.parser_initialize(&parser_) != 0) {}
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
  ~Parser() {
    if (ok_) y_.parser_delete(&parser_);
  }
  bool ok() const { return ok_; }
  yaml_parser_t* get() { return &parser_; }

 private:
  const Libyaml& y_;
  yaml_parser_t parser_{};
  bool ok_;
};

class Event {
 public:
  explicit Event(const Libyaml& y) : y_(y) {}
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ~Event() { y_.event_delete(&event_); }
  yaml_event_t* get() { return &event_; }
  const yaml_event_t& operator*() const { return event_; }

 private:
  const Libyaml& y_;
  yaml_event_t event_{};
};

struct Input {
  std::string_view text;
  std::size_t pos = 0;
};

// Hands the input to libyaml one byte at a time. Its reader decodes (and
// checks the encoding of) every byte it has been given, ahead of the
// scanner; in single bytes it gets no further than the scanner's few
// characters of lookahead, so that bytes after the end of the first
// document are never seen, whatever they hold.
int readPiece(void* data, unsigned char* buffer, std::size_t size, std::size_t* size_read) {
  constexpr std::size_t kPiece = 1;
  auto* in = static_cast<Input*>(data);
  const std::size_t n = std::min({size, kPiece, in->text.size() - in->pos});
  if (n > 0) std::memcpy(buffer, in->text.data() + in->pos, n);
  in->pos += n;
  *size_read = n;
  return 1;
}

base::Error syntaxError(const yaml_parser_t& parser) {
  std::string msg = "yaml: ";
  if (parser.error == YAML_SCANNER_ERROR || parser.error == YAML_PARSER_ERROR) {
    // The context's line (where the construct began) when it lies past the
    // first line, else the problem's; a parser error without a context has
    // no context mark at all.
    const yaml_mark_t& mark =
        parser.context_mark.line != 0 ? parser.context_mark : parser.problem_mark;
    msg += "line " + std::to_string(lineOf(mark)) + ": ";
  }
  msg += parser.problem != nullptr ? parser.problem : "unknown problem parsing YAML content";
  return base::Error::New(std::move(msg));
}

class TreeBuilder {
 public:
  // Adds one node event; false with `err` set on an unknown anchor.
  bool Add(const yaml_event_t& e, base::Error& err) {
    YamlNode node;
    node.line = lineOf(e.start_mark);
    switch (e.type) {
      case YAML_SCALAR_EVENT: {
        node.kind = YamlKind::kScalar;
        node.value.assign(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
        std::string fallback;
        if (e.data.scalar.style != YAML_PLAIN_SCALAR_STYLE) {
          fallback = "!!str";
        } else if (node.value == "<<") {
          fallback = "!!merge";
        }
        std::string tag = text(e.data.scalar.tag);
        if (!tag.empty() && tag != "!") {
          node.tag = ShortTag(tag);
        } else if (!fallback.empty()) {
          node.tag = std::move(fallback);
        } else {
          // A scalar without a tag always resolves, by its form alone.
          Resolved resolved = Resolve("", node.value).value();
          node.tag = std::move(resolved.tag);
          if (auto* copy = std::get_if<std::string>(&resolved.value)) base::WipeString(*copy);
        }
        push(std::move(node), e.data.scalar.anchor);
        return true;
      }
      case YAML_SEQUENCE_START_EVENT:
        node.kind = YamlKind::kSequence;
        node.tag = nodeTag(e.data.sequence_start.tag, "!!seq");
        open_.push_back(push(std::move(node), e.data.sequence_start.anchor));
        return true;
      case YAML_MAPPING_START_EVENT:
        node.kind = YamlKind::kMapping;
        node.tag = nodeTag(e.data.mapping_start.tag, "!!map");
        open_.push_back(push(std::move(node), e.data.mapping_start.anchor));
        return true;
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        if (!open_.empty()) open_.pop_back();
        return true;
      case YAML_ALIAS_EVENT: {
        node.kind = YamlKind::kAlias;
        node.value = text(e.data.alias.anchor);
        const auto it = anchors_.find(node.value);
        if (it == anchors_.end()) {
          err = base::Error::New("yaml: unknown anchor '" + node.value + "' referenced");
          return false;
        }
        node.alias = it->second;
        push(std::move(node), nullptr);
        return true;
      }
      default:
        err = base::Error::New("yaml: unexpected event in a document");
        return false;
    }
  }

  bool Complete() const { return doc_.root.has_value() && open_.empty(); }
  YamlDocument Take() { return std::move(doc_); }

 private:
  std::size_t push(YamlNode node, const yaml_char_t* anchor) {
    const std::size_t index = doc_.nodes.size();
    doc_.nodes.push_back(std::move(node));
    if (open_.empty()) {
      doc_.root = index;
    } else {
      doc_.nodes[open_.back()].children.push_back(index);
    }
    // Registered before the node's children are read; a later anchor of the
    // same name takes over from there on.
    if (anchor != nullptr) anchors_[text(anchor)] = index;
    return index;
  }

  YamlDocument doc_;
  std::vector<std::size_t> open_;  // the sequences and mappings not yet ended
  std::unordered_map<std::string, std::size_t> anchors_;
};

}  // namespace

base::Result<YamlDocument> ParseFirstDocument(std::string_view in, const std::string& library) {
  const auto y = openLibyaml(library);
  if (!y.ok()) return y.error();
  Parser parser(*y);
  if (!parser.ok()) return base::Error::New("yaml: cannot allocate a parser");
  Input input{in};
  y->parser_set_input(parser.get(), readPiece, &input);

  const auto next = [&](Event& e) -> base::Error {
    if (y->parser_parse(parser.get(), e.get()) == 0) return syntaxError(*parser.get());
    return {};
  };

  {
    Event start(*y);
    if (base::Error err = next(start); !err.ok()) return err;
  }
  {
    Event first(*y);
    if (base::Error err = next(first); !err.ok()) return err;
    if ((*first).type != YAML_DOCUMENT_START_EVENT) return YamlDocument{};
  }
  TreeBuilder builder;
  while (!builder.Complete()) {
    Event e(*y);
    if (base::Error err = next(e); !err.ok()) return err;
    base::Error err;
    if (!builder.Add(*e, err)) return err;
  }
  {
    // The document's end (implicit before a second "---"). Nothing after it
    // is read.
    Event end(*y);
    if (base::Error err = next(end); !err.ok()) return err;
  }
  return builder.Take();
}

}  // namespace agent::config
