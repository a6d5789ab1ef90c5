// Generated settings trees and their comparison, for the properties of the YAML
// writer: whatever tree it is given, reading its output gives the same tree
// back (keys folded, nulls and empty mappings dropped, numbers by value).
// Header-only, so that the fuzz targets can build trees the same way.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/yaml_tree.hpp"

namespace tarvo::yaml::testing {

using Kind = Node::Kind;

// Pieces that texts and keys are made of: everything that tends to break a
// writer's quoting.
inline const std::vector<std::string> kPieces = {"a",
                                                 "b",
                                                 "key",
                                                 "x",
                                                 "Q",
                                                 "5672",
                                                 "0",
                                                 "1",
                                                 "-1",
                                                 "0x1F",
                                                 "0b",
                                                 "+",
                                                 "0o17",
                                                 "017",
                                                 "1_000",
                                                 "1e3",
                                                 ".5",
                                                 ".inf",
                                                 "-.Inf",
                                                 ".nan",
                                                 "true",
                                                 "False",
                                                 "yes",
                                                 "No",
                                                 "on",
                                                 "OFF",
                                                 "y",
                                                 "n",
                                                 "~",
                                                 "null",
                                                 "NULL",
                                                 "2024-01-02",
                                                 "2001-12-14 21:59:43.10 -5",
                                                 "1:20",
                                                 "190:20:30",
                                                 "-",
                                                 "?",
                                                 ":",
                                                 ",",
                                                 "[",
                                                 "]",
                                                 "{",
                                                 "}",
                                                 "#",
                                                 "&",
                                                 "*",
                                                 "!",
                                                 "|",
                                                 ">",
                                                 "'",
                                                 "\"",
                                                 "%",
                                                 "@",
                                                 "`",
                                                 "\\",
                                                 ": ",
                                                 " #",
                                                 "#",
                                                 " ",
                                                 "  ",
                                                 "\t",
                                                 "\n",
                                                 "\n\n",
                                                 "\r",
                                                 "\r\n",
                                                 "---",
                                                 "...",
                                                 "<<",
                                                 "=",
                                                 "_",
                                                 "\xC3\xA9",
                                                 "\xE6\x97\xA5\xE6\x9C\xAC",
                                                 "\xF0\x9F\x98\x80",
                                                 "\x01",
                                                 "\x1B",
                                                 "\x7F",
                                                 "\xC2\x85",
                                                 "\xC2\xA0",
                                                 "\xE2\x80\xA8",
                                                 "\xEF\xBB\xBF",
                                                 "\xEF\xBF\xBE"};

// Random choices from a seed.
class SeededChoices {
 public:
  // std::mt19937 yields the same sequence for a seed everywhere, but the distributions used below
  // are implementation-defined, so a seed reproduces a tree only on one standard library.
  explicit SeededChoices(unsigned seed) : rng_(seed) {}
  // n must be at least 1; pick(1) always gives 0.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  // Each mt19937 call gives 32 bits, so two calls joined fill the 64.
  std::uint64_t bits() { return static_cast<std::uint64_t>(rng_()) << 32 | rng_(); }
  // The value lies from -1 up to, but not including, 1.
  double unit() { return std::uniform_real_distribution<double>(-1, 1)(rng_); }

 private:
  std::mt19937 rng_;
};

// Builds trees from a source of choices: `int pick(n)` in [0, n), `bits()`, and
// `unit()` in [-1, 1].
template <class Choices = SeededChoices>
class Generator {
 public:
  explicit Generator(unsigned seed) : c_(seed) {}
  // Takes a ready source of choices in place of a seed.
  explicit Generator(Choices choices) : c_(std::move(choices)) {}

  // With 20 outcomes, 1 in 20 trees is a bare scalar or nested value, 1 in 20 is a sequence, and
  // the other 18 are mappings.
  Node tree() {
    const int r = pick(20);
    if (r == 0) return value(2);
    if (r == 1) return sequence(1);
    return mapping(1);
  }

 private:
  int pick(int n) { return c_.pick(n); }

  // Gives 0 to maxPieces pieces, so a text may be empty; text(5) can join up to five pieces.
  std::string text(int maxPieces) {
    std::string s;
    for (int i = pick(maxPieces + 1); i > 0; --i)
      s += kPieces[pick(kPieces.size())];
    return s;
  }

  // Ten of the twelve cases are edge values; cases 10 and 11 both fall to default.
  double real() {
    switch (pick(12)) {
      case 0:
        return 0.0;
      case 1:
        // Negative zero compares equal to 0.0, so difference() accepts either sign back.
        return -0.0;
      case 2:
        return std::numeric_limits<double>::infinity();
      case 3:
        return -std::numeric_limits<double>::infinity();
      case 4:
        return std::numeric_limits<double>::quiet_NaN();
      case 5:
        return std::numeric_limits<double>::max();
      case 6:
        return std::numeric_limits<double>::denorm_min();
      case 7:
        return std::numeric_limits<double>::min();
      case 8:
        // Whole numbers from -1,000,000 to 999,999, which a writer might print without a fraction.
        return static_cast<double>(pick(2'000'000) - 1'000'000);  // integral values
      case 9: {
        double d;
        do
          d = std::bit_cast<double>(c_.bits());
        while (std::isnan(d));
        return d;
      }
      default:
        // Exponents run from -20 to 19, so magnitudes range from below 1e-20 to almost 1e19.
        return c_.unit() * std::pow(10.0, pick(40) - 20);
    }
  }

  std::int64_t integer() {
    switch (pick(5)) {
      case 0:
        return std::numeric_limits<std::int64_t>::min();
      case 1:
        return std::numeric_limits<std::int64_t>::max();
      case 2:
        return static_cast<std::int64_t>(c_.bits());
      default:
        // Two of five picks land here, in -10000 to 10000.
        return pick(20001) - 10000;
    }
  }

  // Of 20 outcomes, 0–6 give text, 7–8 an integer, 9–10 a float, 11 a bool, 12–13 null, 14–16 a
  // sequence and 17–19 a mapping. From depth 4, only the first 14 outcomes are drawn, so nesting
  // stops: mapping(1) → value(1) → mapping(2) → … → value(4) is always a scalar.
  Node value(int depth) {
    const int r = pick(depth < 4 ? 20 : 14);
    if (r < 7) return Node::ofText(text(5));
    if (r < 9) return Node::ofInt(integer());
    if (r < 11) return Node::ofFloat(real());
    if (r < 12) return Node::ofBool(pick(2) == 1);
    if (r < 14) return Node::null();
    if (r < 17) return sequence(depth + 1);
    return mapping(depth + 1);
  }

  Node sequence(int depth) {
    Node s = Node::sequence();
    // 0 to 4 items, so empty sequences occur.
    for (int i = pick(5); i > 0; --i)
      s.items.push_back(value(depth));
    return s;
  }

  Node mapping(int depth) {
    Node m = Node::mapping();
    // 0 to 5 entries; an empty mapping is dropped by expected() when it is a mapping value.
    for (int i = pick(6); i > 0; --i) {
      // One key in three is free text of up to three pieces, which may be empty. The rest start
      // with one of ten plain characters followed by at most one piece. Keys may repeat within a
      // mapping.
      std::string key = pick(3) == 0 ? text(3) : std::string(1, "abcABC_019"[pick(10)]) + text(1);
      m.entries.emplace_back(std::move(key), value(depth));
    }
    return m;
  }

  Choices c_;
};

// What the writer is meant to preserve of a tree.
inline Node expected(const Node& n) {
  // Sequence items are kept even when null or empty; only mapping entries are dropped.
  if (n.kind == Kind::kSequence) {
    Node s = Node::sequence();
    for (const Node& item : n.items)
      s.items.push_back(expected(item));
    return s;
  }
  // Scalars are expected back unchanged; difference() then compares numbers by value.
  if (n.kind != Kind::kMapping) return n;
  Node folded = n;
  // Keys are folded before entries are filtered, so the filtering sees the folded entries.
  foldKeys(folded);
  Node m = Node::mapping();
  for (auto& [k, v] : folded.entries) {
    Node e = expected(v);
    // This check runs after recursion, so a mapping whose entries all drop becomes empty and is
    // dropped as well: {a: {b: null}} gives {}.
    if (e.kind == Kind::kNull || (e.kind == Kind::kMapping && e.entries.empty())) continue;
    m.entries.emplace_back(k, std::move(e));
  }
  return m;
}

inline bool isNumber(const Node& n) {
  return n.kind == Kind::kInt || n.kind == Kind::kFloat;
}
inline double number(const Node& n) {
  // Integers beyond 2^53 lose precision here; difference() compares two integers without this
  // conversion.
  return n.kind == Kind::kInt ? double(n.integer) : n.real;
}

// Empty when equal; else where and how they differ.
inline std::string difference(const Node& want, const Node& got, const std::string& at) {
  // An integer and a float match by value: Int 3 equals Float 3.0.
  if (isNumber(want) && isNumber(got)) {
    if (want.kind == Kind::kInt && got.kind == Kind::kInt)
      return want.integer == got.integer ? "" : at + ": integer differs";
    const double w = number(want), g = number(got);
    // Any NaN matches any NaN, and 0.0 matches -0.0.
    return w == g || (std::isnan(w) && std::isnan(g)) ? "" : at + ": number differs";
  }
  if (want.kind != got.kind) return at + ": kind differs";
  switch (want.kind) {
    case Kind::kBool:
      return want.boolean == got.boolean ? "" : at + ": flag differs";
    case Kind::kText:
      return want.text == got.text ? "" : at + ": text differs, got [" + got.text + "]";
    case Kind::kSequence:
      if (want.items.size() != got.items.size()) return at + ": sequence length differs";
      // The first differing path is returned, such as "/2/key: kind differs".
      for (std::size_t i = 0; i < want.items.size(); ++i)
        if (auto d = difference(want.items[i], got.items[i], at + "/" + std::to_string(i));
            !d.empty())
          return d;
      return "";
    case Kind::kMapping:
      // Entry order does not matter: each wanted key is looked up through find().
      if (want.entries.size() != got.entries.size()) return at + ": mapping size differs";
      for (const auto& [k, v] : want.entries) {
        const Node* g = got.find(k);
        if (!g) return at + ": key [" + k + "] missing";
        if (auto d = difference(v, *g, at + "/" + k); !d.empty()) return d;
      }
      return "";
    // Null and any other kind without content are equal once the kinds match.
    default:
      return "";
  }
}

}  // namespace tarvo::yaml::testing
