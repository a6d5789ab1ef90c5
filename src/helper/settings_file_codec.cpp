/*
 * Converts between settings trees and field values. normalize first drops null entries and
 * rebuilds dotted keys as nested mappings. The decode overloads then convert each value leniently
 * into its field's kind. One Decoder is passed through every decode call: its Scope objects
 * lengthen the path while a key or index is open, so each failure names its place. Failures pile
 * up instead of stopping the walk, and decodeFailure joins them into one error; the encode
 * overloads turn values back into nodes.
 */
#include "helper/settings_file_codec.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <type_traits>

#include "common/number.hpp"

namespace tarvo::helper::codec {
namespace {

using Kind = yaml::Node::Kind;

// How a value found in a file is named in a decoding failure.
std::string describe(const yaml::Node& n) {
  switch (n.kind) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return n.boolean ? "flag true" : "flag false";
    case Kind::kInt:
      return "whole number " + std::to_string(n.integer);
    case Kind::kFloat:
      // The real is shown as written in the file when that text is kept; otherwise std::to_string
      // prints six decimals, so 0.0000001 would read as 0.000000.
      return "real " + (n.text.empty() ? std::to_string(n.real) : n.text);
    case Kind::kText: {
      // Long texts are cut at 60 characters with "..." added, so one value cannot swamp the
      // report.
      constexpr std::size_t kShown = 60;
      std::string t = n.text.substr(0, kShown);
      if (n.text.size() > kShown) t += "...";
      return "text \"" + t + "\"";
    }
    case Kind::kSequence:
      return "a sequence";
    case Kind::kMapping:
      return "a mapping";
  }
  return "a value";
}

// Reals become text in plain decimal notation, shortest digits, no exponent.
std::string plainReal(double v) {
  // 512 bytes hold any double in fixed notation, since the largest has 309 integer digits. Without
  // a precision, to_chars gives the shortest digits that read back to the same value: 2.5 gives
  // "2.5" and 1e20 gives "100000000000000000000".
  char buf[512];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return std::to_string(v);
  return std::string(buf, end);
}

// A whole number or a real from any scalar that plainly holds one: numbers
// (reals cut toward zero for whole numbers), flags as 1 and 0, null and the
// empty text as 0, and texts in number syntax ("0x1F", "2.5").
template <class T>
std::optional<T> numberOf(const yaml::Node& n) {
  constexpr bool kWhole = std::is_integral_v<T>;
  switch (n.kind) {
    case Kind::kInt:
      return static_cast<T>(n.integer);
    case Kind::kFloat:
      if constexpr (kWhole)
        return number::truncate(n.real);
      else
        return n.real;
    case Kind::kBool:
      return n.boolean ? 1 : 0;
    case Kind::kNull:
      return 0;
    case Kind::kText:
      // A key left blank as "" reads as zero instead of failing.
      if (n.text.empty()) return 0;
      if constexpr (kWhole)
        return number::parseInt(n.text, {.basePrefixes = true});
      else
        return number::parseReal(n.text);
    // Sequences and mappings give no number; the caller reports them as a failure.
    default:
      return std::nullopt;
  }
}

// Rebuilds path[i..] below m as nested mappings and sets value at its end,
// unless a value is already there: keys written out in full win over dotted
// ones (the store writes the full form, so after one write that is the fresh
// value), and of two dotted keys for the same path the first wins.
void insertPath(yaml::Node& m, const std::vector<std::string>& path, std::size_t i,
                yaml::Node value) {
  // Example: with m holding a: {x: 1} and the dotted key a.b: 2, the path [a, b] finds a, recurses
  // into it and adds b: 2 beside x. If a already holds a scalar, the dotted value is dropped and
  // no failure is recorded.
  yaml::Node* existing = m.find(path[i]);
  if (i + 1 == path.size()) {
    if (existing == nullptr) {
      m.entries.emplace_back(path[i], std::move(value));
    } else if (existing->kind == Kind::kMapping && value.kind == Kind::kMapping) {
      for (auto& [k, v] : value.entries)
        insertPath(*existing, {k}, 0, std::move(v));
    }
    return;
  }
  if (existing == nullptr) {
    // The pointer is taken after emplace_back, because the push may move earlier entries.
    m.entries.emplace_back(path[i], yaml::Node::mapping());
    existing = &m.entries.back().second;
  }
  if (existing->kind == Kind::kMapping) insertPath(*existing, path, i + 1, std::move(value));
}

// Keeps empty pieces: "a,,b" gives [a, "", b], and an empty input gives one empty piece, so a
// caller that wants no pieces must test for empty first.
std::vector<std::string> splitAt(std::string_view s, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == sep) {
      parts.emplace_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

}  // namespace

// Remembers the path length for the destructor to cut back to; the dot is left out only at the
// root, so "url" then "amqp_host" gives "url.amqp_host".
Decoder::Scope::Scope(Decoder& d, std::string_view key) : d_(d), len_(d.path_.size()) {
  if (!d_.path_.empty()) d_.path_ += '.';
  d_.path_ += key;
}

// An index joins without a dot: "hosts" then 2 gives "hosts[2]".
Decoder::Scope::Scope(Decoder& d, std::size_t index) : d_(d), len_(d.path_.size()) {
  d_.path_ += '[' + std::to_string(index) + ']';
}

Decoder::Scope::~Scope() {
  d_.path_.resize(len_);
}

// Only records the failure; the caller goes on, so one report lists every bad value, e.g. "*
// 'url.port': expected a whole number, found a sequence".
void Decoder::fail(const yaml::Node& found, std::string_view want) {
  failures_.push_back("* '" + path_ + "': expected " + std::string(want) + ", found " +
                      describe(found));
}

yaml::Node normalize(const yaml::Node& tree) {
  // Sequence items are normalized in turn, so mappings inside lists are rebuilt too; null items
  // inside a sequence are kept.
  if (tree.kind == Kind::kSequence) {
    yaml::Node s = yaml::Node::sequence();
    s.line = tree.line;
    s.items.reserve(tree.items.size());
    for (const auto& item : tree.items)
      s.items.push_back(normalize(item));
    return s;
  }
  if (tree.kind != Kind::kMapping) return tree;
  yaml::Node m = yaml::Node::mapping();
  m.line = tree.line;
  m.entries.reserve(tree.entries.size());
  // Dotted entries are held back and applied after all plain keys, so a plain key wins whatever
  // order the file gives them.
  std::vector<const std::pair<std::string, yaml::Node>*> dotted;
  for (const auto& entry : tree.entries) {
    if (entry.second.kind == Kind::kNull) continue;
    if (entry.first.find('.') != std::string::npos) {
      dotted.push_back(&entry);
    } else {
      m.entries.emplace_back(entry.first, normalize(entry.second));
    }
  }
  for (const auto* entry : dotted)
    insertPath(m, splitAt(entry->first, '.'), 0, normalize(entry->second));
  return m;
}

void decode(const yaml::Node& n, std::string& out, Decoder& d) {
  switch (n.kind) {
    case Kind::kText:
      out = n.text;
      return;
    case Kind::kBool:
      out = n.boolean ? "1" : "0";
      return;
    case Kind::kInt:
      out = std::to_string(n.integer);
      return;
    case Kind::kFloat:
      // Plain decimal form, so 2.5 becomes "2.5" and never an exponent form.
      out = plainReal(n.real);
      return;
    case Kind::kNull:
      out.clear();
      return;
    default:
      d.fail(n, "text");
  }
}

void decode(const yaml::Node& n, std::int64_t& out, Decoder& d) {
  if (auto v = numberOf<std::int64_t>(n))
    out = *v;
  else
    d.fail(n, "a whole number");
}

void decode(const yaml::Node& n, double& out, Decoder& d) {
  if (auto v = numberOf<double>(n))
    out = *v;
  else
    d.fail(n, "a real");
}

void decode(const yaml::Node& n, bool& out, Decoder& d) {
  switch (n.kind) {
    case Kind::kBool:
      out = n.boolean;
      return;
    case Kind::kInt:
      // Any nonzero number is true, so 2 and 0.5 both read as true.
      out = n.integer != 0;
      return;
    case Kind::kFloat:
      out = n.real != 0;
      return;
    case Kind::kNull:
      out = false;
      return;
    case Kind::kText: {
      // Only these exact spellings count; "yes", "on" or " true" with a blank fall through to a
      // failure.
      static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
      static constexpr std::string_view kFalse[] = {"", "0", "f", "F", "FALSE", "false", "False"};
      for (auto t : kTrue)
        if (n.text == t) return void(out = true);
      for (auto f : kFalse)
        if (n.text == f) return void(out = false);
      break;
    }
    default:
      break;
  }
  d.fail(n, "a flag");
}

void decode(const yaml::Node& n, std::vector<std::string>& out, Decoder& d) {
  out.clear();
  switch (n.kind) {
    case Kind::kSequence:
      out.resize(n.items.size());
      for (std::size_t i = 0; i < n.items.size(); ++i) {
        // Each item is decoded as text under its index, so a mapping at item 3 is reported at
        // "key[3]".
        Decoder::Scope s(d, i);
        decode(n.items[i], out[i], d);
      }
      return;
    case Kind::kText:
      // One text stands for a comma-separated list, taken as it is.
      if (!n.text.empty()) out = splitAt(n.text, ',');
      return;
    case Kind::kMapping:
      // An empty mapping such as {} reads as an empty list; one with entries is a failure.
      if (n.entries.empty()) return;
      d.fail(n, "a list of text");
      return;
    case Kind::kNull:
      return;
    default:
      // Whole numbers, reals and flags become a one-element list: 5 gives ["5"].
      out.resize(1);
      decode(n, out[0], d);
  }
}

yaml::Node encode(const std::string& v) {
  return yaml::Node::ofText(v);
}
yaml::Node encode(std::int64_t v) {
  return yaml::Node::ofInt(v);
}
yaml::Node encode(double v) {
  return yaml::Node::ofFloat(v);
}
yaml::Node encode(bool v) {
  return yaml::Node::ofBool(v);
}

yaml::Node encode(const std::vector<std::string>& v) {
  yaml::Node s = yaml::Node::sequence();
  s.items.reserve(v.size());
  for (const auto& item : v)
    s.items.push_back(yaml::Node::ofText(item));
  return s;
}

Error decodeFailure(const std::vector<std::string>& failures) {
  std::string text = "decoding failed due to the following error(s):\n";
  for (const auto& line : failures)
    text += "\n" + line;
  return Error(std::move(text));
}

}  // namespace tarvo::helper::codec
