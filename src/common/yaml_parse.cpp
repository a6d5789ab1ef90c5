// The reader: libyaml's parser events, built into our tree. Working from events
// (rather than a library's own node graph) lets us see every mapping key with
// its line, refuse repeated keys, bound the nesting, and count what an alias
// would copy before the copy is made.
#include <yaml.h>

#include <algorithm>
#include <climits>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/quote.hpp"
#include "common/yaml_scalar.hpp"
#include "common/yaml_tree.hpp"

namespace tarvo::yaml {
namespace {

using Kind = Node::Kind;

constexpr std::string_view kCoreTag = "tag:yaml.org,2002:";

int line_of(const yaml_mark_t& m) {
  return static_cast<int>(std::min<std::size_t>(m.line, INT_MAX - 1)) + 1;
}

std::string at_line(int line, std::string_view what) {
  std::string s = "yaml: line " + std::to_string(line) + ": ";
  s += what;
  return s;
}

// The parser's own complaint, with the line it arose on.
std::string parser_error(const yaml_parser_t& p, std::string_view text) {
  if (p.error == YAML_MEMORY_ERROR) return "yaml: out of memory";
  const std::string_view problem = p.problem ? p.problem : "unknown problem parsing YAML content";
  if (p.error == YAML_READER_ERROR) {
    // Encoding faults carry a byte offset rather than a mark.
    const std::size_t end = std::min(p.problem_offset, text.size());
    const auto breaks =
        std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(end), '\n');
    return at_line(static_cast<int>(std::min<std::ptrdiff_t>(breaks, INT_MAX - 1)) + 1, problem);
  }
  return at_line(line_of(p.problem_mark), problem);
}

std::string_view view(const yaml_char_t* s) {
  return s ? std::string_view(reinterpret_cast<const char*>(s)) : std::string_view();
}

class Builder {
 public:
  Builder(std::size_t input_size, const Limits& limits)
      : max_nodes_(limits.max_nodes), copy_budget_(kCopyBase + 4 * input_size) {}

  Node take_root() { return std::move(root_); }
  const std::string& error() const { return error_; }

  // Takes one event; false once the document is refused (see error()).
  bool on(const yaml_event_t& ev) {
    const int line = line_of(ev.start_mark);
    switch (ev.type) {
      case YAML_DOCUMENT_START_EVENT:
        if (documents_++ > 0) return refuse(line, "a second document is not allowed");
        return true;
      case YAML_SCALAR_EVENT: {
        const auto& s = ev.data.scalar;
        if (!hold(line, 1)) return false;
        Node n;
        if (!scalar(n, line, view(s.tag), s.style,
                    std::string(reinterpret_cast<const char*>(s.value), s.length)))
          return false;
        const std::size_t bytes = s.length;
        return add(std::move(n), view(s.anchor), 1, bytes);
      }
      case YAML_ALIAS_EVENT:
        return alias(line, view(ev.data.alias.anchor));
      case YAML_SEQUENCE_START_EVENT:
        return open(line, Node::sequence(), view(ev.data.sequence_start.anchor));
      case YAML_MAPPING_START_EVENT:
        return open(line, Node::mapping(), view(ev.data.mapping_start.anchor));
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        return close();
      default:  // stream start and end, document end
        return true;
    }
  }

 private:
  // Text that anchors and aliases may copy beyond the input's own size.
  static constexpr std::size_t kCopyBase = 1 << 20;

  struct Frame {
    Node node;
    std::string anchor;
    std::size_t nodes_before = 0, bytes_before = 0;  // tree totals when it opened
    bool has_key = false;
    std::string key;
    std::unordered_map<std::string, int> key_lines;  // mappings: where each key stood
  };
  struct Anchored {
    Node node;
    std::size_t nodes = 0, bytes = 0;
  };

  bool refuse(int line, std::string_view what) {
    error_ = at_line(line, what);
    return false;
  }

  bool too_many(int line) {
    return refuse(line, "more than " + std::to_string(max_nodes_) + " nodes (aliases expanded)");
  }

  // Every node held in memory, in the tree or in an anchor's copy, is counted
  // before it is made.
  bool hold(int line, std::size_t nodes) {
    if (nodes > max_nodes_ - std::min(held_, max_nodes_)) return too_many(line);
    held_ += nodes;
    return true;
  }

  // Text copied for anchors and aliases: bounded so that a few lines of nested
  // aliases cannot expand into gigabytes.
  bool charge_copy(int line, std::size_t nodes, std::size_t bytes) {
    if (!hold(line, nodes)) return false;
    copied_bytes_ += bytes;
    if (copied_bytes_ > copy_budget_) return refuse(line, "aliases expand to too much text");
    return true;
  }

  bool scalar(Node& n, int line, std::string_view tag, yaml_scalar_style_t style,
              std::string value) {
    n.line = line;
    n.text = std::move(value);
    detail::Plain p;
    if (tag.empty()) {
      if (style != YAML_PLAIN_SCALAR_STYLE) {
        n.kind = Kind::Text;
        n.quoted = true;
        return true;
      }
      p = detail::resolve_plain(n.text);
    } else {
      const std::string_view core = tag.starts_with(kCoreTag) ? tag.substr(kCoreTag.size()) : "";
      if (core == "int") {
        const auto i = detail::parse_int(n.text);
        if (!i) return refuse(line, "cannot decode " + quote(n.text) + " as !!int");
        p.kind = detail::Plain::Kind::Int;
        p.integer = *i;
      } else if (core == "float") {
        auto d = detail::parse_float(n.text);
        if (!d)
          if (const auto i = detail::parse_int(n.text)) d = static_cast<double>(*i);
        if (!d) return refuse(line, "cannot decode " + quote(n.text) + " as !!float");
        p.kind = detail::Plain::Kind::Float;
        p.real = *d;
      } else if (core == "bool") {
        const auto b = detail::parse_bool(n.text);
        if (!b) return refuse(line, "cannot decode " + quote(n.text) + " as !!bool");
        p.kind = detail::Plain::Kind::Bool;
        p.boolean = *b;
      } else if (core == "null") {
        if (!detail::is_null_word(n.text))
          return refuse(line, "cannot decode " + quote(n.text) + " as !!null");
        p.kind = detail::Plain::Kind::Null;
      } else {
        // "!", !!str and tags we do not know: text.
        n.kind = Kind::Text;
        n.quoted = true;
        return true;
      }
    }
    switch (p.kind) {
      case detail::Plain::Kind::Null:
        n.kind = Kind::Null;
        n.text.clear();
        break;
      case detail::Plain::Kind::Bool:
        n.kind = Kind::Bool;
        n.boolean = p.boolean;
        break;
      case detail::Plain::Kind::Int:
        n.kind = Kind::Int;
        n.integer = p.integer;
        break;
      case detail::Plain::Kind::Float:
        n.kind = Kind::Float;
        n.real = p.real;
        break;
      case detail::Plain::Kind::Text:
        n.kind = Kind::Text;
        break;
    }
    return true;
  }

  bool expecting_key() const {
    return !stack_.empty() && stack_.back().node.kind == Kind::Mapping && !stack_.back().has_key;
  }

  bool open(int line, Node node, std::string_view anchor) {
    if (expecting_key()) return refuse(line, "a mapping key must be a scalar");
    if (stack_.size() >= static_cast<std::size_t>(kMaxDepth))
      return refuse(line, "nesting deeper than " + std::to_string(kMaxDepth) + " levels");
    if (!hold(line, 1)) return false;
    node.line = line;
    // An alias inside refers to the node being built, not to an earlier one of
    // the same name.
    if (!anchor.empty()) anchors_.erase(std::string(anchor));
    stack_.push_back(
        Frame{std::move(node), std::string(anchor), tree_nodes_, tree_bytes_, false, {}, {}});
    ++tree_nodes_;
    return true;
  }

  bool close() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    const std::size_t nodes = tree_nodes_ - f.nodes_before, bytes = tree_bytes_ - f.bytes_before;
    tree_nodes_ = f.nodes_before;
    tree_bytes_ = f.bytes_before;
    return add(std::move(f.node), f.anchor, nodes, bytes);
  }

  bool alias(int line, std::string_view name) {
    const auto it = anchors_.find(std::string(name));
    if (it == anchors_.end()) {
      const bool open =
          std::ranges::any_of(stack_, [&](const Frame& f) { return f.anchor == name; });
      return refuse(line, open ? "alias refers to a node that contains it"
                               : "the referenced anchor is not defined");
    }
    const Anchored& a = it->second;
    if (!a.node.is_scalar() && expecting_key())
      return refuse(line, "a mapping key must be a scalar");
    if (!charge_copy(line, a.nodes, a.bytes)) return false;
    Node copy = a.node;
    copy.line = line;
    return add(std::move(copy), {}, a.nodes, a.bytes);
  }

  // Places a finished node into its parent (or as the root), keeping a copy
  // when it carries an anchor. `nodes` and `bytes` measure its whole subtree,
  // which is already held.
  bool add(Node n, std::string_view anchor, std::size_t nodes, std::size_t bytes) {
    tree_nodes_ += nodes;
    tree_bytes_ += bytes;
    if (!anchor.empty()) {
      if (!charge_copy(n.line, nodes, bytes)) return false;
      anchors_.insert_or_assign(std::string(anchor), Anchored{n, nodes, bytes});
    }
    if (stack_.empty()) {
      root_ = std::move(n);
      return true;
    }
    Frame& f = stack_.back();
    if (f.node.kind == Kind::Sequence) {
      f.node.items.push_back(std::move(n));
    } else if (!f.has_key) {
      if (!n.is_scalar()) return refuse(n.line, "a mapping key must be a scalar");
      const auto [it, fresh] = f.key_lines.try_emplace(n.text, n.line);
      if (!fresh)
        return refuse(n.line, "mapping key " + quote(n.text) + " already defined at line " +
                                  std::to_string(it->second));
      f.key = std::move(n.text);
      f.has_key = true;
    } else {
      f.node.entries.emplace_back(std::move(f.key), std::move(n));
      f.has_key = false;
    }
    return true;
  }

  const std::size_t max_nodes_;
  const std::size_t copy_budget_;
  std::vector<Frame> stack_;
  std::unordered_map<std::string, Anchored> anchors_;
  Node root_;
  std::string error_;
  int documents_ = 0;
  // Nodes and scalar text of the tree below the open frames' starts; nodes
  // held in memory in all (anchor copies included); text copied.
  std::size_t tree_nodes_ = 0, tree_bytes_ = 0, held_ = 0, copied_bytes_ = 0;
};

class Parser {
 public:
  Parser() { ok_ = yaml_parser_initialize(&p_) != 0; }
  ~Parser() {
    if (ok_) yaml_parser_delete(&p_);
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
  bool ok() const { return ok_; }
  yaml_parser_t* get() { return &p_; }

 private:
  yaml_parser_t p_{};
  bool ok_ = false;
};

class Event {
 public:
  Event() = default;
  ~Event() {
    if (set_) yaml_event_delete(&e_);
  }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  bool next(yaml_parser_t* p) {
    if (set_) yaml_event_delete(&e_);
    set_ = yaml_parser_parse(p, &e_) != 0;
    return set_;
  }
  const yaml_event_t& get() const { return e_; }

 private:
  yaml_event_t e_{};
  bool set_ = false;
};

}  // namespace

Result<Node> parse(std::string_view text) {
  return parse(text, Limits{});
}

Result<Node> parse(std::string_view text, const Limits& limits) {
  try {
    Parser parser;
    if (!parser.ok()) return fail("yaml: out of memory");
    yaml_parser_set_input_string(parser.get(), reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
    Builder builder(text.size(), limits);
    Event ev;
    for (;;) {
      if (!ev.next(parser.get())) return fail(parser_error(*parser.get(), text));
      if (ev.get().type == YAML_STREAM_END_EVENT) break;
      if (!builder.on(ev.get())) return fail(builder.error());
    }
    return builder.take_root();
  } catch (const std::bad_alloc&) {
    return fail("yaml: out of memory");
  }
}

}  // namespace tarvo::yaml
