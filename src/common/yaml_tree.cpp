#include "common/yaml_tree.hpp"

#include "common/text.hpp"

#include <algorithm>
#include <span>
#include <unordered_map>

namespace tarvo::yaml {

const Node* Node::find(std::string_view key) const {
  if (kind != Kind::kMapping) return nullptr;
  for (const auto& [k, v] : entries)
    if (k == key) return &v;
  return nullptr;
}

Node* Node::find(std::string_view key) {
  return const_cast<Node*>(std::as_const(*this).find(key));
}

Node Node::ofBool(bool b) {
  Node n;
  n.kind = Kind::kBool;
  n.boolean = b;
  return n;
}

Node Node::ofInt(std::int64_t i) {
  Node n;
  n.kind = Kind::kInt;
  n.integer = i;
  return n;
}

Node Node::ofFloat(double d) {
  Node n;
  n.kind = Kind::kFloat;
  n.real = d;
  return n;
}

Node Node::ofText(std::string s) {
  Node n;
  n.kind = Kind::kText;
  n.text = std::move(s);
  return n;
}

Node Node::sequence(std::vector<Node> items) {
  Node n;
  n.kind = Kind::kSequence;
  n.items = std::move(items);
  return n;
}

Node Node::mapping(std::vector<std::pair<std::string, Node>> entries) {
  Node n;
  n.kind = Kind::kMapping;
  n.entries = std::move(entries);
  return n;
}

void foldKeys(Node& node) {
  if (node.kind == Node::Kind::kSequence) {
    for (Node& item : node.items)
      foldKeys(item);
    return;
  }
  if (node.kind != Node::Kind::kMapping) return;
  std::vector<std::pair<std::string, Node>> merged;
  merged.reserve(node.entries.size());
  std::unordered_map<std::string, std::size_t> at;
  for (auto& [key, value] : node.entries) {
    std::string k = key;
    std::ranges::transform(k, k.begin(),
                           [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
    foldKeys(value);
    if (auto it = at.find(k); it != at.end()) {
      merged[it->second].second = std::move(value);
    } else {
      at.emplace(k, merged.size());
      merged.emplace_back(std::move(k), std::move(value));
    }
  }
  node.entries = std::move(merged);
}

namespace {

// Code points of a key; a byte that is not part of valid UTF-8 stands for
// itself.
std::vector<char32_t> codePoints(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const std::size_t len = utf8::decode(s, i, cp);
    out.push_back(len != 0 ? cp : static_cast<unsigned char>(s[i]));
    i += len != 0 ? len : 1;
  }
  return out;
}

bool isDigit(char32_t c) {
  return c >= '0' && c <= '9';
}

// ASCII letters, and outside ASCII the alphabetic blocks; symbol, punctuation
// and private-use blocks are not letters. Keys of the settings files are
// ASCII, so this approximation only decides the order of exotic keys.
bool isLetter(char32_t c) {
  if (c < 0x80) return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
  if (c < 0xC0 || c == 0xD7 || c == 0xF7) return false;
  if (c >= 0x2000 && c <= 0x2BFF) return false;    // punctuation, symbols, arrows
  if (c >= 0x3000 && c <= 0x303F) return false;    // CJK punctuation
  if (c >= 0xD800 && c <= 0xF8FF) return false;    // surrogates, private use
  if (c >= 0xFE30 && c <= 0xFE4F) return false;    // CJK compatibility forms
  if (c >= 0xFF00 && c <= 0xFF20) return false;    // full-width punctuation
  if (c >= 0x1F000 && c <= 0x1FAFF) return false;  // emoji, pictographs
  return c < 0xF0000;
}

// -1, 0 or 1 as the decimal number in a is smaller, equal or larger than b.
int compareNumbers(std::span<const char32_t> a, std::span<const char32_t> b) {
  while (!a.empty() && a.front() == '0')
    a = a.subspan(1);
  while (!b.empty() && b.front() == '0')
    b = b.subspan(1);
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  return 0;
}

}  // namespace

bool naturalLess(std::string_view aText, std::string_view bText) {
  const std::vector<char32_t> a = codePoints(aText), b = codePoints(bText);
  std::size_t i = 0;
  bool afterDigit = false;
  while (i < a.size() && i < b.size() && a[i] == b[i])
    afterDigit = isDigit(a[i++]);
  if (i == a.size() || i == b.size()) return a.size() < b.size();
  const char32_t ca = a[i], cb = b[i];
  const bool la = isLetter(ca), lb = isLetter(cb);
  if (la && lb) return ca < cb;
  if (la != lb) return afterDigit ? la : lb;
  if (isDigit(ca) || isDigit(cb)) {
    // The whole numbers: the digit runs start where the shared digits before
    // the difference start, so "a105" sorts after "a16".
    std::size_t start = i;
    while (start > 0 && isDigit(a[start - 1]))
      --start;
    std::size_t endA = i, endB = i;
    while (endA < a.size() && isDigit(a[endA]))
      ++endA;
    while (endB < b.size() && isDigit(b[endB]))
      ++endB;
    const std::span<const char32_t> runA(a.data() + start, endA - start);
    const std::span<const char32_t> runB(b.data() + start, endB - start);
    if (const int c = compareNumbers(runA, runB); c != 0) return c < 0;
    if (runA.size() != runB.size()) return runA.size() < runB.size();
  }
  return ca < cb;
}

}  // namespace tarvo::yaml
