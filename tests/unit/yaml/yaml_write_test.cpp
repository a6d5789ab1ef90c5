/*
 * Checks the writer `emit` byte for byte, mostly by writing {v: value} and comparing the text
 * after "v:". Tables show when a text is written plain, single-quoted, double-quoted with escapes,
 * or as a literal block, so that readers do not take it for a number, flag, null, timestamp or
 * YAML syntax. Other tests show key lower-casing with the last equal key kept, the sorted
 * four-space-indented layout, dropped nulls and empty mappings, empty roots, and the key order
 * `naturalLess` gives.
 */
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "common/yaml_tree.hpp"

namespace tarvo::yaml {
namespace {

using Entries = std::vector<std::pair<std::string, Node>>;

// `written` starts with the space or block header that follows "v:", so block scalars can carry
// their own line breaks.
struct ScalarCase {
  Node value;
  std::string written;  // what follows "v:"
};

class WrittenScalars : public ::testing::TestWithParam<ScalarCase> {};

TEST_P(WrittenScalars, TakeTheirExactForm) {
  const ScalarCase& c = GetParam();
  // The key sits at column 0, so the body lines of a literal block come out indented four spaces.
  EXPECT_EQ(emit(Node::mapping({{"v", c.value}})), "v:" + c.written + "\n");
}

Node text(const char* s) {
  return Node::ofText(s);
}
constexpr double kInf = std::numeric_limits<double>::infinity();

// Integers are written in decimal. Reals use an exponent only beyond the range 0.0001 to 123456
// shown here (1e6 gives "1e+06"), with as many digits as needed: 1234567 gives "1.234567e+06".
// Negative zero is written "0". Infinities and NaN use the YAML spellings.
INSTANTIATE_TEST_SUITE_P(
    Numbers, WrittenScalars,
    ::testing::Values(
        ScalarCase{Node::ofInt(0), " 0"}, ScalarCase{Node::ofInt(-5672), " -5672"},
        ScalarCase{Node::ofInt(std::numeric_limits<std::int64_t>::min()), " -9223372036854775808"},
        ScalarCase{Node::ofFloat(0.5), " 0.5"}, ScalarCase{Node::ofFloat(100), " 100"},
        ScalarCase{Node::ofFloat(123456), " 123456"}, ScalarCase{Node::ofFloat(1e6), " 1e+06"},
        ScalarCase{Node::ofFloat(1234567), " 1.234567e+06"},
        ScalarCase{Node::ofFloat(1e-5), " 1e-05"}, ScalarCase{Node::ofFloat(0.0001), " 0.0001"},
        ScalarCase{Node::ofFloat(3.14), " 3.14"}, ScalarCase{Node::ofFloat(0.1), " 0.1"},
        ScalarCase{Node::ofFloat(-2.5e-7), " -2.5e-07"},
        ScalarCase{Node::ofFloat(1.5e300), " 1.5e+300"},
        ScalarCase{Node::ofFloat(5e-324), " 5e-324"}, ScalarCase{Node::ofFloat(-0.0), " 0"},
        ScalarCase{Node::ofFloat(kInf), " .inf"}, ScalarCase{Node::ofFloat(-kInf), " -.inf"},
        ScalarCase{Node::ofFloat(std::nan("")), " .nan"}, ScalarCase{Node::ofBool(true), " true"},
        ScalarCase{Node::ofBool(false), " false"}, ScalarCase{Node::sequence(), " []"}));

// Texts that a core or YAML 1.1 reader would resolve as a number, bool, null, sexagesimal or
// timestamp get double quotes. This includes 1.1 spellings such as yes, Off, y, N, underscores and
// binary. It also covers a decimal too long for int64, which would otherwise read back as a real.
INSTANTIATE_TEST_SUITE_P(
    TextsThatWouldReadAsSomethingElse, WrittenScalars,
    ::testing::Values(
        ScalarCase{text("5672"), " \"5672\""}, ScalarCase{text(""), " \"\""},
        ScalarCase{text("0x1F"), " \"0x1F\""}, ScalarCase{text("1e3"), " \"1e3\""},
        ScalarCase{text("-.inf"), " \"-.inf\""}, ScalarCase{text("~"), " \"~\""},
        ScalarCase{text("Null"), " \"Null\""}, ScalarCase{text("true"), " \"true\""},
        ScalarCase{text("yes"), " \"yes\""}, ScalarCase{text("Off"), " \"Off\""},
        ScalarCase{text("y"), " \"y\""}, ScalarCase{text("N"), " \"N\""},
        ScalarCase{text("1:20"), " \"1:20\""}, ScalarCase{text("190:20:30"), " \"190:20:30\""},
        ScalarCase{text("2024-01-02"), " \"2024-01-02\""},
        ScalarCase{text("2001-12-14t21:59:43.10-05:00"), " \"2001-12-14t21:59:43.10-05:00\""},
        ScalarCase{text("2001-12-14 21:59:43.10 Z"), " \"2001-12-14 21:59:43.10 Z\""},
        ScalarCase{text("1_000.5"), " \"1_000.5\""}, ScalarCase{text("0b101"), " \"0b101\""},
        ScalarCase{text("-0b1_0"), " \"-0b1_0\""},
        ScalarCase{text("99999999999999999999999"), " \"99999999999999999999999\""}));

// These stay plain. ":" and "#" without an adjoining space start neither a value nor a comment.
// "12:60" is not sexagesimal, since each group after a colon must be below 60. "yesno" and "1.2.3"
// match no type.
INSTANTIATE_TEST_SUITE_P(
    PlainTexts, WrittenScalars,
    ::testing::Values(ScalarCase{text("amqp"), " amqp"},
                      ScalarCase{text("hello world"), " hello world"},
                      ScalarCase{text("it's"), " it's"}, ScalarCase{text("a:b"), " a:b"},
                      ScalarCase{text("a#b"), " a#b"}, ScalarCase{text("t_*"), " t_*"},
                      ScalarCase{text("1.2.3"), " 1.2.3"}, ScalarCase{text("12:60"), " 12:60"},
                      ScalarCase{text("yesno"), " yesno"},
                      ScalarCase{text("amqps://h:5671/v"), " amqps://h:5671/v"},
                      ScalarCase{text("\xC3\xA9t\xC3\xA9 \xE6\x97\xA5"),
                                 " \xC3\xA9t\xC3\xA9 \xE6\x97\xA5"},
                      // Invalid UTF-8 is written as U+FFFD.
                      ScalarCase{text("a\xFF"
                                      "b"),
                                 " a\xEF\xBF\xBD"
                                 "b"}));

// Single quotes keep leading or trailing spaces, which plain style would drop. They also cover
// texts that start with an indicator or contain ": " or " #". An embedded single quote is doubled:
// 'q' becomes '''q'''.
INSTANTIATE_TEST_SUITE_P(
    SingleQuoted, WrittenScalars,
    ::testing::Values(ScalarCase{text(" lead"), " ' lead'"},
                      ScalarCase{text("trail "), " 'trail '"},
                      // YAML 1.1 readers take these two plain for the value and merge keys.
                      ScalarCase{text("="), " '='"}, ScalarCase{text("<<"), " '<<'"},
                      ScalarCase{text("- x"), " '- x'"}, ScalarCase{text("-x"), " '-x'"},
                      ScalarCase{text("a: b"), " 'a: b'"}, ScalarCase{text("a #b"), " 'a #b'"},
                      ScalarCase{text("key:"), " 'key:'"}, ScalarCase{text("#x"), " '#x'"},
                      ScalarCase{text("&a"), " '&a'"}, ScalarCase{text("*a"), " '*a'"},
                      ScalarCase{text("!x"), " '!x'"}, ScalarCase{text("|x"), " '|x'"},
                      ScalarCase{text(">x"), " '>x'"}, ScalarCase{text("%x"), " '%x'"},
                      ScalarCase{text("@x"), " '@x'"}, ScalarCase{text("`x"), " '`x'"},
                      ScalarCase{text("[a]"), " '[a]'"}, ScalarCase{text("{a}"), " '{a}'"},
                      ScalarCase{text("?x"), " '?x'"}, ScalarCase{text(",x"), " ',x'"},
                      ScalarCase{text(":x"), " ':x'"}, ScalarCase{text("\"x\""), " '\"x\"'"},
                      ScalarCase{text("'q'"), " '''q'''"}, ScalarCase{text("...x"), " '...x'"}));

// Control characters force double quotes with escapes. This covers C0 codes, CR (so "a\r\nb" is
// not a literal block), DEL, the C1 next-line character, line separator and byte-order mark.
// Quotes and backslashes inside are escaped as well.
INSTANTIATE_TEST_SUITE_P(
    DoubleQuotedForControls, WrittenScalars,
    ::testing::Values(ScalarCase{text("a\x01"
                                      "b"),
                                 " \"a\\x01b\""},
                      ScalarCase{text("a\rb"), " \"a\\rb\""},
                      ScalarCase{text("a\r\nb\t\"\\"), " \"a\\r\\nb\\t\\\"\\\\\""},
                      ScalarCase{text("x\x7F"), " \"x\\x7F\""},
                      // A tab, which some readers refuse in a plain text.
                      ScalarCase{text("\tx"), " \"\\tx\""}, ScalarCase{text("a\tb"), " \"a\\tb\""},
                      ScalarCase{text("\xC2\x85"), " \"\\x85\""},
                      ScalarCase{text("a\xE2\x80\xA8"
                                      "b"),
                                 " \"a\\u2028b\""},
                      ScalarCase{text("\xEF\xBB\xBFx"), " \"\\uFEFFx\""}));

// Text with line breaks becomes a literal block. No final break gives "|-", one gives "|", and
// more give "|+" with the extra lines. A first line starting with space, tab or a break adds the
// indent indicator 4, so the reader does not take those characters as indentation. Inside a block
// a tab and a leading "#" stay literal.
INSTANTIATE_TEST_SUITE_P(LiteralBlocks, WrittenScalars,
                         ::testing::Values(ScalarCase{text("a\nb"), " |-\n    a\n    b"},
                                           ScalarCase{text("a\n"), " |\n    a"},
                                           ScalarCase{text("a\n\n"), " |+\n    a\n"},
                                           ScalarCase{text("a\n\nb"), " |-\n    a\n\n    b"},
                                           ScalarCase{text(" a\nb"), " |4-\n     a\n    b"},
                                           ScalarCase{text("\n  a\n"), " |4\n\n      a"},
                                           ScalarCase{text("\n"), " |+\n"},
                                           ScalarCase{text("\tx\ny"), " |4-\n    \tx\n    y"},
                                           ScalarCase{text("tab\tin\n#not a comment"),
                                                      " |-\n    tab\tin\n    #not a comment"}));

// Queue and QUEUE both fold to "queue" and the later value b wins. Keys are quoted like texts: the
// numeric key gets double quotes, "a: b" single quotes, and the newline an escape, since a key is
// never a literal block. Output order follows `naturalLess` on the folded keys.
TEST(YamlWrite, KeysAreLowerCasedQuotedLikeTextsAndTheLastEqualKeyWins) {
  EXPECT_EQ(emit(Node::mapping({{"Queue", text("a")},
                                {"5672", text("p")},
                                {"a: b", text("c")},
                                {"QUEUE", text("b")},
                                {"two\nlines", text("d")}})),
            "\"5672\": p\n'a: b': c\nqueue: b\n\"two\\nlines\": d\n");
}

// Keys are folded and sorted, and a nested mapping goes on the next lines indented four spaces.
// Numeric-looking texts ("0.5", "10", "5671") are quoted and empty text is written "". A text
// containing ": " is single-quoted, while "/" stays plain.
TEST(YamlWrite, SettingsFileLayout) {
  const Node url = Node::mapping({{"amqp_protocol", text("amqps")},
                                  {"amqp_host", text("broker.local")},
                                  {"amqp_port", text("5671")},
                                  {"amqp_user", text("")},
                                  {"amqp_password", text("s3cret: x")},
                                  {"amqp_vhost", text("/")}});
  const Node root = Node::mapping({{"url", url},
                                   {"DebugMode", Node::ofBool(false)},
                                   {"queue", text("q1")},
                                   {"queuewidth", text("10")},
                                   {"gatewayuid", text("NOT_INITIALIZED")},
                                   {"pullrate", text("0.5")},
                                   {"retries", Node::ofInt(3)}});
  EXPECT_EQ(emit(root),
            "debugmode: false\n"
            "gatewayuid: NOT_INITIALIZED\n"
            "pullrate: \"0.5\"\n"
            "queue: q1\n"
            "queuewidth: \"10\"\n"
            "retries: 3\n"
            "url:\n"
            "    amqp_host: broker.local\n"
            "    amqp_password: 's3cret: x'\n"
            "    amqp_port: \"5671\"\n"
            "    amqp_protocol: amqps\n"
            "    amqp_user: \"\"\n"
            "    amqp_vhost: /\n");
}

// Inside mappings, entries whose value is null or an empty mapping are left out. A mapping left
// with no entries is dropped as well, as only_nulls shows. In sequences, null is written "null"
// and an empty mapping "{}". Empty sequences stay "[]". A mapping item starts on its dash line
// with later keys aligned two past the dash. The doc block body sits four columns past its key, at
// column 10.
TEST(YamlWrite, SequencesNullsAndEmptyMappings) {
  const Node root = Node::mapping({
      {"whitelist_tag_patterns", Node::sequence({text("a*"), text("5"), Node::null()})},
      {"empty_list", Node::sequence()},
      {"note", Node::null()},
      {"nothing", Node::mapping()},
      {"only_nulls", Node::mapping({{"x", Node::null()}, {"y", Node::mapping()}})},
      {"category_patterns", Node::mapping({{"temp", Node::sequence({text("t_*")})},
                                           {"press", Node::sequence({text("p1"), text("p2")})}})},
      {"nodes", Node::sequence({Node::mapping({{"name", text("n1")},
                                               {"id", Node::ofInt(7)},
                                               {"tags", Node::sequence({text("x")})},
                                               {"opts", Node::mapping({{"k", text("v")}})},
                                               {"doc", text("l1\nl2\n")}}),
                                Node::mapping(),
                                Node::sequence({text("inner"), Node::sequence({Node::ofInt(1)}),
                                                Node::mapping({{"a", Node::ofInt(1)},
                                                               {"b", Node::ofInt(2)}})}),
                                Node::sequence(), text("tail\nline")})},
  });
  EXPECT_EQ(emit(root),
            "category_patterns:\n"
            "    press:\n"
            "        - p1\n"
            "        - p2\n"
            "    temp:\n"
            "        - t_*\n"
            "empty_list: []\n"
            "nodes:\n"
            "    - doc: |\n"
            "          l1\n"
            "          l2\n"
            "      id: 7\n"
            "      name: n1\n"
            "      opts:\n"
            "          k: v\n"
            "      tags:\n"
            "          - x\n"
            "    - {}\n"
            "    - - inner\n"
            "      - - 1\n"
            "      - a: 1\n"
            "        b: 2\n"
            "    - []\n"
            "    - |-\n"
            "        tail\n"
            "        line\n"
            "whitelist_tag_patterns:\n"
            "    - a*\n"
            "    - \"5\"\n"
            "    - null\n");
}

// A root mapping with nothing left to write, even one holding only null entries, is written "{}".
TEST(YamlWrite, RootsWithoutEntries) {
  EXPECT_EQ(emit(Node::mapping()), "{}\n");
  EXPECT_EQ(emit(Node::mapping({{"a", Node::null()}})), "{}\n");
  EXPECT_EQ(emit(Node::sequence()), "[]\n");
}

struct OrderCase {
  const char* smaller;
  const char* larger;
};

class NaturalOrder : public ::testing::TestWithParam<OrderCase> {};

// The comparison is checked both ways, so a row also fails if the pair compares as equal or in
// reverse.
TEST_P(NaturalOrder, ComparesBothWays) {
  const auto& [a, b] = GetParam();
  EXPECT_TRUE(naturalLess(a, b)) << a << " < " << b;
  EXPECT_FALSE(naturalLess(b, a)) << b << " < " << a;
}

// Digit runs compare by value: a9b sorts before a10 because 9 < 10. Equal values put the shorter
// run first, so a5 sorts before a05. "B" sorts before "a". Written keys are lower-cased before
// sorting, so case order only matters for direct callers.
INSTANTIATE_TEST_SUITE_P(
    Table, NaturalOrder,
    ::testing::Values(OrderCase{"a", "b"}, OrderCase{"a2", "a10"}, OrderCase{"a", "a1"},
                      OrderCase{"amqp_host", "amqp_password"},
                      OrderCase{"amqp_password", "amqp_port"},
                      OrderCase{"amqp_port", "amqp_protocol"}, OrderCase{"debugmode", "gatewayuid"},
                      OrderCase{"gatewayuid", "pullrate"}, OrderCase{"pullrate", "queue"},
                      OrderCase{"queue", "queuewidth"}, OrderCase{"queuewidth", "url"},
                      OrderCase{"grpc_port", "grpc_urls"},
                      // A letter against another character: the other first...
                      OrderCase{"x_1", "xa"}, OrderCase{"node-2", "nodea"},
                      // ...unless a digit comes just before.
                      OrderCase{"1a", "1_"}, OrderCase{"v2beta", "v2_x"},
                      // Digit runs are whole numbers; equal values: shorter run first.
                      OrderCase{"a16", "a105"}, OrderCase{"a9b", "a10"}, OrderCase{"a5", "a05"},
                      OrderCase{"a_", "a0"}, OrderCase{"B", "a"}, OrderCase{"item9", "item10"},
                      OrderCase{"z\xC3\xA9", "z\xC3\xBA"}));

// No key may be less than itself, including the empty key and multi-byte text. Sorting with
// `naturalLess` relies on that.
TEST(YamlWrite, NaturalOrderIsIrreflexive) {
  for (const char* k : {"", "a", "a10", "\xC3\xA9"})
    EXPECT_FALSE(naturalLess(k, k)) << k;
}

}  // namespace
}  // namespace tarvo::yaml
