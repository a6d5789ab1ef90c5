// The reader: yaml-cpp's parser events, built into our tree. Working from events
// (rather than yaml-cpp's own node graph) lets us see every mapping key with its
// line, refuse repeated keys, bound the nesting before yaml-cpp recurses deeper,
// and count what aliases expand to while we copy them.
#include <climits>
#include <spanstream>
#include <unordered_map>

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include "common/quote.hpp"
#include "common/yaml_scalar.hpp"
#include "common/yaml_tree.hpp"

namespace tarvo::yaml {
namespace {

using Kind = Node::Kind;

// Thrown from the event handler through yaml-cpp's parser, caught in parse().
struct Refusal {
  std::string message;
};

int line_of(const YAML::Mark& m) {
  return m.line + 1;
}

[[noreturn]] void refuse(int line, const std::string& what) {
  throw Refusal{"yaml: line " + std::to_string(line) + ": " + what};
}

constexpr std::string_view kCoreTag = "tag:yaml.org,2002:";

Node scalar(const YAML::Mark& mark, const std::string& tag, const std::string& value) {
  Node n;
  n.line = line_of(mark);
  n.text = value;
  const auto take = [&](detail::Plain p) {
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
  };
  if (tag == "?") {
    take(detail::resolve_plain(value));
    return n;
  }
  const std::string_view core =
      tag.starts_with(kCoreTag) ? std::string_view(tag).substr(kCoreTag.size()) : "";
  detail::Plain p;
  if (core == "int") {
    const auto i = detail::parse_int(value);
    if (!i) refuse(n.line, "cannot decode " + quote(value) + " as !!int");
    p.kind = detail::Plain::Kind::Int;
    p.integer = *i;
  } else if (core == "float") {
    auto d = detail::parse_float(value);
    if (!d)
      if (const auto i = detail::parse_int(value)) d = static_cast<double>(*i);
    if (!d) refuse(n.line, "cannot decode " + quote(value) + " as !!float");
    p.kind = detail::Plain::Kind::Float;
    p.real = *d;
  } else if (core == "bool") {
    const auto b = detail::parse_bool(value);
    if (!b) refuse(n.line, "cannot decode " + quote(value) + " as !!bool");
    p.kind = detail::Plain::Kind::Bool;
    p.boolean = *b;
  } else if (core == "null") {
    if (!detail::is_null_word(value))
      refuse(n.line, "cannot decode " + quote(value) + " as !!null");
    p.kind = detail::Plain::Kind::Null;
  } else {
    // Quoted and block scalars ("!"), !!str, and tags we do not know: text.
    n.quoted = true;
  }
  take(p);
  return n;
}

class Builder final : public YAML::EventHandler {
 public:
  explicit Builder(std::size_t input_size) : copy_budget_(kCopyBase + 4 * input_size) {}

  Node take_root() { return std::move(root_); }

  void OnDocumentStart(const YAML::Mark& mark) override {
    if (documents_++ > 0) refuse(line_of(mark), "a second document is not allowed");
  }
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    Node n;
    n.line = line_of(mark);
    add(std::move(n), anchor, 1, 0);
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    add(scalar(mark, tag, value), anchor, 1, value.size());
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    const auto it = anchors_.find(anchor);
    if (it == anchors_.end()) refuse(line_of(mark), "alias refers to a node that contains it");
    const Anchored& a = it->second;
    charge_copy(line_of(mark), a.nodes, a.bytes);
    add(a.node, 0, a.nodes, a.bytes);
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(mark, Node::sequence(), anchor);
  }
  void OnSequenceEnd() override { close(); }

  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(mark, Node::mapping(), anchor);
  }
  void OnMapEnd() override { close(); }

 private:
  // Text that anchors and aliases may copy beyond the input's own size.
  static constexpr std::size_t kCopyBase = 1 << 20;

  struct Frame {
    Node node;
    YAML::anchor_t anchor = 0;
    std::size_t nodes_before = 0, bytes_before = 0;
    bool has_key = false;
    std::string key;
    std::unordered_map<std::string, int> key_lines;  // mappings: where each key stood
  };
  struct Anchored {
    Node node;
    std::size_t nodes = 0, bytes = 0;
  };

  void open(const YAML::Mark& mark, Node node, YAML::anchor_t anchor) {
    if (stack_.size() >= static_cast<std::size_t>(kMaxDepth))
      refuse(line_of(mark), "nesting deeper than " + std::to_string(kMaxDepth) + " levels");
    count(line_of(mark), 1, 0);
    node.line = line_of(mark);
    stack_.push_back(Frame{std::move(node), anchor, nodes_, bytes_, false, {}, {}});
  }

  void close() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    // The frame's own node was counted when it opened.
    const std::size_t nodes = nodes_ - f.nodes_before + 1, bytes = bytes_ - f.bytes_before;
    nodes_ -= nodes;
    bytes_ -= bytes;
    add(std::move(f.node), f.anchor, nodes, bytes);
  }

  // Places a finished node into its parent (or as the root), remembering it
  // when it carries an anchor. `nodes` and `bytes` measure its whole subtree.
  void add(Node n, YAML::anchor_t anchor, std::size_t nodes, std::size_t bytes) {
    count(n.line, nodes, bytes);
    if (anchor != 0) {
      charge_copy(n.line, nodes, bytes);
      anchors_.insert_or_assign(anchor, Anchored{n, nodes, bytes});
    }
    if (stack_.empty()) {
      root_ = std::move(n);
      return;
    }
    Frame& f = stack_.back();
    if (f.node.kind == Kind::Sequence) {
      f.node.items.push_back(std::move(n));
    } else if (!f.has_key) {
      if (!n.is_scalar()) refuse(n.line, "a mapping key must be a scalar");
      const auto [it, fresh] = f.key_lines.try_emplace(n.text, n.line);
      if (!fresh)
        refuse(n.line, "mapping key " + quote(n.text) + " already defined at line " +
                           std::to_string(it->second));
      f.key = std::move(n.text);
      f.has_key = true;
    } else {
      f.node.entries.emplace_back(std::move(f.key), std::move(n));
      f.has_key = false;
    }
  }

  void count(int line, std::size_t nodes, std::size_t bytes) {
    nodes_ += nodes;
    bytes_ += bytes;
    if (nodes_ > kMaxNodes)
      refuse(line, "more than " + std::to_string(kMaxNodes) + " nodes (aliases expanded)");
  }

  // Copies made for anchors and aliases: bounded so that a few lines of nested
  // aliases cannot expand into gigabytes.
  void charge_copy(int line, std::size_t nodes, std::size_t bytes) {
    copied_bytes_ += bytes;
    if (nodes_ + nodes > kMaxNodes)
      refuse(line, "more than " + std::to_string(kMaxNodes) + " nodes (aliases expanded)");
    if (copied_bytes_ > copy_budget_) refuse(line, "aliases expand to too much text");
  }

  std::vector<Frame> stack_;
  std::unordered_map<YAML::anchor_t, Anchored> anchors_;
  Node root_;
  int documents_ = 0;
  std::size_t nodes_ = 0, bytes_ = 0, copied_bytes_ = 0;
  const std::size_t copy_budget_;
};

}  // namespace

Result<Node> parse(std::string_view text) {
  // yaml-cpp keeps positions in an int.
  if (text.size() >= static_cast<std::size_t>(INT_MAX)) return fail("yaml: document too large");
  try {
    std::ispanstream in(std::span<const char>(text.data(), text.size()));
    YAML::Parser parser(in);
    Builder builder(text.size());
    if (!parser.HandleNextDocument(builder)) return Node{};
    parser.HandleNextDocument(builder);  // refuses a second document
    return builder.take_root();
  } catch (const Refusal& r) {
    return fail(r.message);
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) return fail("yaml: " + e.msg);
    return fail("yaml: line " + std::to_string(line_of(e.mark)) + ": " + e.msg);
  } catch (const std::bad_alloc&) {
    return fail("yaml: out of memory");
  } catch (const std::exception& e) {
    return fail(std::string("yaml: ") + e.what());
  }
}

}  // namespace tarvo::yaml
