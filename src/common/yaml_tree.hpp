// The settings tree: what one YAML document holds, with scalars kept as written
// so that resolving them to numbers, flags and nulls is ours and exact.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace tarvo::yaml {

struct Node {
  enum class Kind { Null, Bool, Int, Float, Text, Sequence, Mapping };

  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t integer = 0;
  double real = 0;
  // For Text the value; for every scalar read from a document also its source
  // text, so a text field can take any scalar "as written".
  std::string text;
  bool quoted = false;  // scalar was quoted or a block scalar in its source
  std::vector<Node> items;                            // Sequence
  std::vector<std::pair<std::string, Node>> entries;  // Mapping, in source order
  int line = 0;  // 1-based source line; 0 for nodes built in memory

  bool is_scalar() const { return kind != Kind::Sequence && kind != Kind::Mapping; }
  // Mapping entry by exact key; nullptr when absent or not a mapping.
  const Node* find(std::string_view key) const;
  Node* find(std::string_view key);

  static Node null() { return Node{}; }
  static Node of_bool(bool b);
  static Node of_int(std::int64_t i);
  static Node of_float(double d);
  static Node of_text(std::string s);
  static Node sequence(std::vector<Node> items = {});
  static Node mapping(std::vector<std::pair<std::string, Node>> entries = {});
};

// Parses one YAML document. An empty document gives a Null node. A mapping that
// holds the same key twice is an error. Messages name the line:
// "yaml: line 3: ...".
Result<Node> parse(std::string_view text);

// Folds every mapping key to lower case, at every depth.
void fold_keys(Node& node);

// Writes a tree in the settings file layout: block style, 4-space indentation,
// lower-case keys in natural order, nulls and empty mappings left out, scalars
// quoted only where the plain form would read back differently.
std::string emit(const Node& root);

}  // namespace tarvo::yaml
