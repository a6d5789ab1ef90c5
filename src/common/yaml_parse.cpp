// The settings tree, built from the reader's events (yaml_reader.hpp), which
// apply every rule of what a document may hold.
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "common/yaml_reader.hpp"
#include "common/yaml_tree.hpp"

namespace tarvo::yaml {
namespace {

Node scalar(const Event& ev) {
  Node n;
  n.kind = ev.kind;
  n.line = ev.line;
  n.boolean = ev.boolean;
  n.integer = ev.integer;
  n.real = ev.real;
  n.quoted = ev.quoted;
  n.text = ev.text;
  return n;
}

}  // namespace

Result<Node> parse(std::string_view text) {
  return parse(text, Limits{});
}

Result<Node> parse(std::string_view text, const Limits& limits) {
  Reader reader(text, limits);
  // The collections being built, each with the key its next value goes under.
  std::vector<std::pair<Node, std::string>> open;
  Node root;
  try {
    for (;;) {
      auto ev = reader.next();
      if (!ev) return fail(std::move(ev.error()));
      if (*ev == nullptr) return root;
      const Event& e = **ev;
      if (e.isKey) {
        open.back().second = e.text;
        continue;
      }
      Node n;
      if (e.isStart()) {
        Node c = e.type == Event::Type::kMappingStart ? Node::mapping() : Node::sequence();
        c.line = e.line;
        open.emplace_back(std::move(c), std::string());
        continue;
      }
      if (e.isEnd()) {
        n = std::move(open.back().first);
        open.pop_back();
      } else {
        n = scalar(e);
      }
      if (open.empty()) {
        root = std::move(n);
      } else if (Node& parent = open.back().first; parent.kind == Node::Kind::kSequence) {
        parent.items.push_back(std::move(n));
      } else {
        parent.entries.emplace_back(std::move(open.back().second), std::move(n));
      }
    }
  } catch (const std::bad_alloc&) {
    return fail("yaml: out of memory");
  }
}

}  // namespace tarvo::yaml
