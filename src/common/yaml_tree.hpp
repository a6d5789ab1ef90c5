// The settings tree: what one YAML document holds, with scalars kept as written
// so that resolving them to numbers, flags and nulls is ours and exact.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace tarvo::yaml {

struct Node {
  enum class Kind { kNull, kBool, kInt, kFloat, kText, kSequence, kMapping };

  Kind kind = Kind::kNull;
  bool boolean = false;
  std::int64_t integer = 0;
  double real = 0;
  // For Text the value; for every scalar read from a document also its source
  // text, so a text field can take any scalar "as written" (a null reads with
  // an empty text, whichever spelling it had).
  std::string text;
  // The scalar was not resolved by the plain rules: quoted, a block scalar, or
  // tagged !!str or with a tag of its own.
  bool quoted = false;
  std::vector<Node> items;                            // Sequence
  std::vector<std::pair<std::string, Node>> entries;  // Mapping, in source order
  int line = 0;  // 1-based source line; 0 for nodes built in memory

  bool isScalar() const { return kind != Kind::kSequence && kind != Kind::kMapping; }
  // Mapping entry by exact key; nullptr when absent or not a mapping.
  const Node* find(std::string_view key) const;
  Node* find(std::string_view key);

  static Node null() { return Node{}; }
  static Node ofBool(bool b);
  static Node ofInt(std::int64_t i);
  static Node ofFloat(double d);
  static Node ofText(std::string s);
  static Node sequence(std::vector<Node> items = {});
  static Node mapping(std::vector<std::pair<std::string, Node>> entries = {});
};

inline constexpr int kMaxDepth = 256;
inline constexpr std::size_t kMaxNodes = 1'000'000;

// What one document may cost. A node takes some 150 bytes of memory besides
// its text, so the node count bounds the memory of a tree.
struct Limits {
  // Nodes held at once: those of the tree, aliases expanded, and the copies
  // kept for anchors. Counted before each is made, so a refusal comes before
  // the memory is spent.
  std::size_t maxNodes = kMaxNodes;
};

// Parses one YAML document. An empty document gives a Null node; a second
// document is an error. A mapping that holds the same key twice is an error,
// and so is a key that is not a scalar. Plain scalars resolve by the core
// schema (yes/no/on/off stay text). Nesting deeper than kMaxDepth levels, more
// nodes than the limit allows and aliases that copy far more text than the
// document holds are refused. Messages name the line: "yaml: line 3: ...".
Result<Node> parse(std::string_view text);
Result<Node> parse(std::string_view text, const Limits& limits);

// Folds every mapping key to lower case (ASCII), at every depth, inside
// sequences too. Two keys that become equal merge into one entry at the place
// of the first, holding the value of the last: the later line of a file wins,
// as it would for a reader that assigns keys in order.
void foldKeys(Node& node);

// Writes a tree in the settings file layout: block style, 4-space indentation,
// lower-case keys in natural order, nulls and empty mappings left out together
// with their keys, scalars quoted only where the plain form would read back
// differently, a line break at the end. A root mapping left without entries is
// written "{}\n" (an empty file would read back as null, not as a mapping).
// Invalid UTF-8 in texts is written as U+FFFD.
std::string emit(const Node& root);

// The order of keys within a written mapping. At the first differing character:
// two letters compare by code point; a letter against another character sorts
// after it, unless the character the keys share just before is a digit, then
// before it; otherwise the digit runs there compare as whole numbers, counting
// the digits the keys share just before ("a2" < "a10", "a16" < "a105"), equal
// values putting the shorter run (fewer leading zeros) first, and two other
// characters compare by code point. A key that is a prefix of another sorts
// first. Letters are ASCII letters and, beyond ASCII, the alphabetic blocks.
bool naturalLess(std::string_view a, std::string_view b);

}  // namespace tarvo::yaml
