/*
 * Checks the reader `parse` and the in-place key fold `foldKeys`. Most scalar cases go through
 * `valueOf`, which reads a one-line mapping and returns the Node under "v". A Node's `kind`
 * chooses which of `integer`, `real`, `boolean` or `text` the tests compare. Errors are compared
 * as full messages of the form "yaml: line N: ...". Other tests cover key order and line numbers,
 * empty documents, aliases, the limits on nesting, on node count (`maxNodes`) and on
 * alias-expanded text, and long scalars.
 */
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "common/yaml_tree.hpp"
#include "matchers.hpp"

namespace tarvo::yaml {
namespace {

using Kind = Node::Kind;

// The value under "v" of a one-line document.
Node valueOf(const std::string& yamlValue) {
  // The value is written after "v: " so that every table row is read as a block mapping value. An
  // empty `yamlValue` gives "v: \n", which the table expects to be null.
  auto doc = parse("v: " + yamlValue + "\n");
  // This helper returns a value, so EXPECT is used instead of ASSERT. A failed parse is recorded
  // here, and the caller then sees a default Node.
  EXPECT_THAT(doc, tarvo::test::IsOk()) << yamlValue;
  // A missing document or key yields `Node{}` instead of a dereference of nothing. The caller's
  // kind assertion then reports the row.
  if (!doc || !doc->find("v")) return Node{};
  return *doc->find("v");
}

// One row of the scalar table: the text after "v: ", the kind it must resolve to, and the expected
// value for that kind.
struct KindCase {
  const char* yaml;
  Kind kind;
  // Being a double, an integer row is exact only up to 2^53. The int64 ends are therefore checked
  // separately in IntegersSpanSixtyFourBits.
  double number = 0;           // Int, Float and Bool (1/0) values
  const char* text = nullptr;  // Text value; for other kinds unchecked
  // This is the expected `Node::quoted`. In the table it is true for quoted texts, literal blocks
  // and texts tagged `!!str` or `!own`. It is false for every non-text, even a quoted source such
  // as `!!int "7"`.
  bool quoted = false;
};

class ScalarKinds : public ::testing::TestWithParam<KindCase> {};

// The kind is asserted first because the value fields only mean something for the matching kind.
TEST_P(ScalarKinds, ResolveByTheCoreSchema) {
  const KindCase& c = GetParam();
  const Node n = valueOf(c.yaml);
  ASSERT_EQ(n.kind, c.kind) << c.yaml;
  EXPECT_EQ(n.quoted, c.quoted) << c.yaml;
  switch (c.kind) {
    case Kind::kInt:
      EXPECT_EQ(n.integer, static_cast<std::int64_t>(c.number)) << c.yaml;
      break;
    case Kind::kBool:
      EXPECT_EQ(n.boolean, c.number != 0) << c.yaml;
      break;
    case Kind::kFloat:
      // NaN never compares equal to itself, so a NaN row is checked with `isnan` on both sides.
      if (std::isnan(c.number))
        EXPECT_TRUE(std::isnan(n.real)) << c.yaml;
      else
        EXPECT_EQ(n.real, c.number) << c.yaml;
      break;
    case Kind::kText:
      // `c.text` is a `const char*` compared with a `std::string`, so the contents are compared.
      // It is null only in non-text rows, which never reach this case.
      EXPECT_EQ(n.text, c.text) << c.yaml;
      break;
    // Null rows check only `kind` and `quoted`.
    default:
      break;
  }
}

constexpr double kInf = std::numeric_limits<double>::infinity();

// Worked rows: "017" is octal 15, but "09" is not octal and resolves to the real 9. A decimal
// integer past int64 becomes a real, while a hex one stays text. "1e400" overflows to infinity.
// Booleans resolve only in lower, capitalised or upper spelling. "yes", "off" and "n" stay texts.
// A tag forces the kind. In the literal block, the first line's two-space indent is removed and
// the extra space of "   b" is kept.
INSTANTIATE_TEST_SUITE_P(
    Table, ScalarKinds,
    ::testing::Values(
        KindCase{"5672", Kind::kInt, 5672}, KindCase{"\"5672\"", Kind::kText, 0, "5672", true},
        KindCase{"'5672'", Kind::kText, 0, "5672", true}, KindCase{"0x1F", Kind::kInt, 31},
        KindCase{"-0x10", Kind::kInt, -16}, KindCase{"0o17", Kind::kInt, 15},
        KindCase{"017", Kind::kInt, 15}, KindCase{"0777", Kind::kInt, 511},
        KindCase{"0b101", Kind::kInt, 5}, KindCase{"+12", Kind::kInt, 12},
        KindCase{"1_000", Kind::kInt, 1000}, KindCase{"1__0", Kind::kText, 0, "1__0"},
        KindCase{"1_", Kind::kText, 0, "1_"}, KindCase{"0x", Kind::kText, 0, "0x"},
        // Beyond 64 bits a decimal integer is a real; a hex one stays text.
        KindCase{"9223372036854775808", Kind::kFloat, 9223372036854775808.0},
        KindCase{"0x10000000000000000", Kind::kText, 0, "0x10000000000000000"},
        KindCase{"09", Kind::kFloat, 9},  // not octal, so a real
        KindCase{"1e3", Kind::kFloat, 1000}, KindCase{".5", Kind::kFloat, 0.5},
        KindCase{"5.", Kind::kFloat, 5}, KindCase{"-1.5E-3", Kind::kFloat, -0.0015},
        KindCase{"1e400", Kind::kFloat, kInf}, KindCase{"-1e-400", Kind::kFloat, -0.0},
        KindCase{".inf", Kind::kFloat, kInf}, KindCase{"+.INF", Kind::kFloat, kInf},
        KindCase{"-.Inf", Kind::kFloat, -kInf}, KindCase{".NaN", Kind::kFloat, std::nan("")},
        KindCase{"-.nan", Kind::kText, 0, "-.nan"}, KindCase{"1.2.3", Kind::kText, 0, "1.2.3"},
        KindCase{"true", Kind::kBool, 1}, KindCase{"True", Kind::kBool, 1},
        KindCase{"FALSE", Kind::kBool, 0}, KindCase{"tRUE", Kind::kText, 0, "tRUE"},
        KindCase{"yes", Kind::kText, 0, "yes"}, KindCase{"off", Kind::kText, 0, "off"},
        KindCase{"n", Kind::kText, 0, "n"}, KindCase{"~", Kind::kNull},
        KindCase{"null", Kind::kNull}, KindCase{"NULL", Kind::kNull}, KindCase{"", Kind::kNull},
        KindCase{"\"null\"", Kind::kText, 0, "null", true},
        KindCase{"2024-01-02", Kind::kText, 0, "2024-01-02"},
        KindCase{"1:20", Kind::kText, 0, "1:20"}, KindCase{"a b  c", Kind::kText, 0, "a b  c"},
        KindCase{"!!str 5", Kind::kText, 0, "5", true}, KindCase{"!!int \"7\"", Kind::kInt, 7},
        KindCase{"!!float 1", Kind::kFloat, 1}, KindCase{"!!bool \"true\"", Kind::kBool, 1},
        KindCase{"!!null \"\"", Kind::kNull}, KindCase{"!own 12", Kind::kText, 0, "12", true},
        KindCase{"|\n  a\n   b\n", Kind::kText, 0, "a\n b\n", true},
        KindCase{"\"tab\\there\\u00e9\"", Kind::kText, 0, "tab\there\xC3\xA9", true}));

// The int64 bounds are read as integers. "-0x8000000000000000" applies the sign to 2^63 and gives
// the minimum. Unsigned 0x8000000000000000 is past the maximum, so it stays text like other
// out-of-range hex.
TEST(YamlRead, IntegersSpanSixtyFourBits) {
  EXPECT_EQ(valueOf("9223372036854775807").integer, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(valueOf("-9223372036854775808").integer, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(valueOf("-0x8000000000000000").integer, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(valueOf("0x8000000000000000").kind, Kind::kText);
}

// `text` keeps the source spelling even when the kind is int or bool. A null read from "~",
// however, has empty text.
TEST(YamlRead, ScalarsKeepTheirSourceText) {
  EXPECT_EQ(valueOf("0x1F").text, "0x1F");
  EXPECT_EQ(valueOf("1_000").text, "1_000");
  EXPECT_EQ(valueOf("True").text, "True");
  EXPECT_EQ(valueOf("~").text, "");
}

TEST(YamlRead, MappingsKeepSourceOrderAndLines) {
  auto doc = parse("zeta: 1\nalpha:\n  - x\n  - {b: 2, a: 1}\nmid: m\n");
  ASSERT_THAT(doc, tarvo::test::IsOk());
  ASSERT_EQ(doc->kind, Kind::kMapping);
  ASSERT_EQ(doc->entries.size(), 3u);
  EXPECT_EQ(doc->entries[0].first, "zeta");
  EXPECT_EQ(doc->entries[1].first, "alpha");
  EXPECT_EQ(doc->entries[2].first, "mid");
  EXPECT_EQ(doc->find("mid")->line, 5);
  const Node& seq = *doc->find("alpha");
  ASSERT_EQ(seq.kind, Kind::kSequence);
  ASSERT_EQ(seq.items.size(), 2u);
  EXPECT_EQ(seq.items[1].entries[0].first, "b");
  EXPECT_EQ(seq.items[1].line, 4);
}

// Blank lines, a comment only, a lone start marker and start plus end markers all parse
// successfully to a null root.
TEST(YamlRead, EmptyAndCommentOnlyDocumentsAreNull) {
  for (const char* text : {"", "\n\n", "# only a comment\n", "---\n", "--- # c\n...\n"}) {
    auto doc = parse(text);
    ASSERT_THAT(doc, tarvo::test::IsOk()) << text;
    EXPECT_EQ(doc->kind, Kind::kNull) << text;
  }
}

// An alias yields a copy of what its anchor marked. A mapping alias gives a mapping with the same
// entries, and a scalar alias gives the same text.
TEST(YamlRead, AliasesCopyTheAnchoredNode) {
  auto doc = parse("base: &b {host: h, port: 1}\ncopy: *b\nname: &n x\nagain: *n\n");
  ASSERT_THAT(doc, tarvo::test::IsOk());
  const Node* copy = doc->find("copy");
  ASSERT_TRUE(copy && copy->kind == Kind::kMapping);
  EXPECT_EQ(copy->find("host")->text, "h");
  EXPECT_EQ(doc->find("again")->text, "x");
}

// `message` is the whole expected error text, compared exactly, including the 1-based line of the
// offending token.
struct ErrorCase {
  const char* yaml;
  const char* message;
};

class ReadErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ReadErrors, NameTheLine) {
  auto doc = parse(GetParam().yaml);
  // This is asserted before `error()` is called, since a successful result has no error to read.
  ASSERT_FALSE(doc) << GetParam().yaml;
  EXPECT_EQ(doc.error().message(), GetParam().message);
}

// Duplicate-key messages name both lines. Keys are compared as texts after quotes are removed, so
// 1 and '1' collide. A non-scalar key is refused, including an alias that names a mapping. A
// second document, an undecodable explicit tag and an invalid UTF-8 byte each fail with the line
// named.
INSTANTIATE_TEST_SUITE_P(
    Table, ReadErrors,
    ::testing::Values(
        ErrorCase{"amqp:\n  queue: a\n  host: h\n  queue: b\n",
                  "yaml: line 4: mapping key \"queue\" already defined at line 2"},
        // Keys are texts: a quoted and a plain spelling of one key collide.
        ErrorCase{"- a: 1\n  \"a\": 2\n",
                  "yaml: line 2: mapping key \"a\" already defined at line 1"},
        ErrorCase{"1: x\n'1': y\n", "yaml: line 2: mapping key \"1\" already defined at line 1"},
        ErrorCase{"? [a]\n: 1\n", "yaml: line 1: a mapping key must be a scalar"},
        ErrorCase{"a: b: c\n", "yaml: line 1: mapping values are not allowed in this context"},
        ErrorCase{"a:\n  - x\n  y: 1\n", "yaml: line 3: did not find expected '-' indicator"},
        ErrorCase{"a: 1\nb: \"open", "yaml: line 2: found unexpected end of stream"},
        ErrorCase{"a: *nowhere\n", "yaml: line 1: the referenced anchor is not defined"},
        ErrorCase{"&a [*a]\n", "yaml: line 1: alias refers to a node that contains it"},
        ErrorCase{"a: 1\n---\nb: 2\n", "yaml: line 2: a second document is not allowed"},
        ErrorCase{"v: !!int abc\n", "yaml: line 1: cannot decode \"abc\" as !!int"},
        ErrorCase{"v: !!bool yes\n", "yaml: line 1: cannot decode \"yes\" as !!bool"},
        ErrorCase{"v: !!float 1.2.3\n", "yaml: line 1: cannot decode \"1.2.3\" as !!float"},
        ErrorCase{"v:\n  - !!null x\n", "yaml: line 2: cannot decode \"x\" as !!null"},
        // The most recent anchor of a name is the one an alias means.
        ErrorCase{"- &a 1\n- &a [*a]\n", "yaml: line 2: alias refers to a node that contains it"},
        ErrorCase{"m: &m {k: v}\n*m : x\n", "yaml: line 2: a mapping key must be a scalar"},
        ErrorCase{"a: 1\nb: \xff\n", "yaml: line 2: invalid leading UTF-8 octet"}));

// The duplicate check compares exact spelling. Case is folded only by `foldKeys`, and only when it
// is called.
TEST(YamlRead, KeysDifferingInCaseAreNotDuplicates) {
  auto doc = parse("Queue: a\nqueue: b\n");
  ASSERT_THAT(doc, tarvo::test::IsOk());
  EXPECT_EQ(doc->entries.size(), 2u);
}

// Exactly `kMaxDepth` nested flow sequences are accepted and one more is refused. The expected
// message spells out 256, so it must change together with `kMaxDepth`.
TEST(YamlRead, NestingIsBounded) {
  const auto flow = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse(flow(kMaxDepth)));
  auto deep = parse(flow(kMaxDepth + 1));
  EXPECT_THAT(deep, tarvo::test::FailsWith("yaml: line 1: nesting deeper than 256 levels"));

  // Far beyond any limit, unbalanced and in block style: a clean error, no crash.
  EXPECT_FALSE(parse(std::string(20'000, '[')));
  // 20,000 unclosed openers fail with an error instead of exhausting the stack. Only the failure
  // is checked, not which limit is met first.
  EXPECT_FALSE(parse(std::string(20'000, '{')));
  // Each line adds two spaces of indent, giving 400 nested block mappings, far past the 256-level
  // limit. Only the message prefix is checked.
  std::string block;
  for (int i = 0; i < 400; ++i)
    block += std::string(2 * i, ' ') + "k:\n";
  auto nested = parse(block);
  ASSERT_FALSE(nested);
  EXPECT_NE(nested.error().message().find("nesting deeper than"), std::string::npos);
}

// l0 holds 10 nulls and each later line holds ten aliases of the one before, so lN expands to
// 10^(N+1) nulls. The count passes the default 1000000 limit by l5.
TEST(YamlRead, AliasBombsAreRefused) {
  // Nine levels of ten aliases each: a billion nodes from a few hundred bytes.
  std::string laughs = "l0: &l0 [~, ~, ~, ~, ~, ~, ~, ~, ~, ~]\n";
  for (int i = 1; i <= 9; ++i) {
    laughs += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [";
    for (int k = 0; k < 10; ++k)
      laughs += (k ? ", *l" : "*l") + std::to_string(i - 1);
    laughs += "]\n";
  }
  auto nodes = parse(laughs);
  ASSERT_FALSE(nodes);
  EXPECT_NE(nodes.error().message().find("more than 1000000 nodes"), std::string::npos)
      << nodes.error().message();

  // Few nodes, but each a copy of a long text.
  std::string wide = "t: &t " + std::string(100'000, 'x') + "\nl: [";
  for (int k = 0; k < 200; ++k)
    wide += "*t, ";
  wide += "*t]\n";
  auto text = parse(wide);
  ASSERT_FALSE(text);
  EXPECT_NE(text.error().message().find("aliases expand to too much text"), std::string::npos)
      << text.error().message();
}

// 100 nulls plus the sequence make 101 nodes. 101 is accepted and 100 refused, so `maxNodes` is an
// inclusive maximum.
TEST(YamlRead, NodeLimitCountsAnchorCopiesBeforeMakingThem) {
  std::string items = "[~";
  for (int i = 1; i < 100; ++i)
    items += ", ~";
  items += "]";  // 101 nodes
  EXPECT_THAT(parse(items, {.maxNodes = 101}), tarvo::test::IsOk());
  EXPECT_THAT(parse(items, {.maxNodes = 100}),
              tarvo::test::FailsWith("yaml: line 1: more than 100 nodes (aliases expanded)"));

  // Nested anchors, never used: each keeps a copy of all it holds, 200 copies
  // of 1,000 nulls from 6 KB of text.
  std::string nested;
  for (int i = 0; i < 200; ++i)
    nested += "&a" + std::to_string(i) + " [";
  // After the first null, 999 three-space slots are reserved; the loop below turns each slot into
  // ", ~", giving 1,000 nulls in the innermost list.
  nested += "~" + std::string(999 * 3, ' ');
  for (std::size_t at = nested.size() - 999 * 3; at < nested.size(); at += 3)
    nested.replace(at, 3, ", ~");
  nested += std::string(200, ']');
  // Each of the 200 anchors keeps its own copy of the 1,000 nulls under it, about 200,000 counted
  // nodes even with no alias. That passes 50,000 and is refused.
  auto refused = parse(nested, {.maxNodes = 50'000});
  EXPECT_THAT(refused,
              tarvo::test::FailsWith("yaml: line 1: more than 50000 nodes (aliases expanded)"));
  // Under the default limit the same text reads successfully, so the default lies above these
  // roughly 200,000 nodes.
  EXPECT_THAT(parse(nested), tarvo::test::IsOk());
}

TEST(YamlRead, LongScalarsAreRead) {
  // A single plain scalar of 1 MiB is read whole.
  auto big = parse("v: " + std::string(1 << 20, 'y') + "\n");
  ASSERT_THAT(big, tarvo::test::IsOk());
  EXPECT_EQ(big->find("v")->text.size(), 1u << 20);
}

// `foldKeys` lower-cases keys in nested mappings and in mappings inside sequence items. For keys
// that fold alike, the last value stays at the first spelling's place. Trace: URL, List, Queue,
// other, QUEUE becomes url, list, queue="last", other. The reader's check is case-sensitive, so
// these keys are legal input.
TEST(YamlFold, LowerCasesKeysAtEveryDepthAndKeepsTheLastOfEqualKeys) {
  auto doc = parse(
      "URL:\n  AMQP_Host: h\nList:\n  - Name: a\n    NAME: b\n"
      "Queue: first\nother: o\nQUEUE: last\n");
  ASSERT_THAT(doc, tarvo::test::IsOk());
  foldKeys(*doc);
  ASSERT_EQ(doc->entries.size(), 4u);
  EXPECT_EQ(doc->entries[0].first, "url");
  EXPECT_EQ(doc->entries[1].first, "list");
  EXPECT_EQ(doc->entries[2].first, "queue");  // at the place of the first spelling
  EXPECT_EQ(doc->entries[2].second.text, "last");
  EXPECT_EQ(doc->entries[3].first, "other");
  EXPECT_EQ(doc->find("url")->find("amqp_host")->text, "h");
  const Node& item = doc->find("list")->items.at(0);
  ASSERT_EQ(item.entries.size(), 1u);
  EXPECT_EQ(item.find("name")->text, "b");
}

}  // namespace
}  // namespace tarvo::yaml
