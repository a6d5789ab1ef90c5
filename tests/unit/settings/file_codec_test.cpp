// Lenient reading of settings trees into records, and records back into trees.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/yaml_tree.hpp"
#include "config/amqp.hpp"
#include "config/buffer.hpp"
#include "helper/settings_file_codec.hpp"
#include "matchers.hpp"

namespace {

using namespace tarvo;

// A record with a single field named "v" lets decodeSettings be driven one field kind at a time.
// fields() gives the name and member pointer the codec walks.
template <class T>
struct One {
  T v{};
  static constexpr auto fields() { return std::tuple{record::field("v", &One::v)}; }
};

// The text is parsed and its keys folded, as a settings file is before decoding. That is why "URL"
// and "Temp" later match the lower-case names.
yaml::Node tree(const std::string& text) {
  auto t = yaml::parse(text);
  EXPECT_THAT(t, tarvo::test::IsOk()) << text;
  yaml::foldKeys(*t);
  return *t;
}

// The field of kind T decoded from "v: <value>"; nullopt when decoding failed.
template <class T>
std::optional<T> decodeOne(const std::string& value) {
  // Any decoding error collapses to nullopt. Only whether the value converted, and to what, is
  // compared.
  auto r = helper::decodeSettings<One<T>>(tree("v: " + value));
  if (!r) return std::nullopt;
  return r->v;
}

template <class T>
struct Case {
  const char* value;
  // Only the value after "v: " varies per case. want is nullopt when the decode is expected to
  // fail.
  std::optional<T> want;  // nullopt: the value does not convert
};

template <class T>
void check(const std::vector<Case<T>>& cases) {
  for (const auto& c : cases)
    EXPECT_EQ(decodeOne<T>(c.value), c.want) << "v: " << c.value;
}

using Strings = std::vector<std::string>;

TEST(Decode, Text) {
  // Decoding into text is lenient and rewrites scalars into one spelling. true becomes "1", 1e20
  // becomes its full digits and 0x1F becomes "31". Only sequences and mappings fail.
  check<std::string>({{"abc", "abc"},
                      {"5672", "5672"},
                      {"\"5672\"", "5672"},
                      {"true", "1"},
                      {"false", "0"},
                      {"1.5", "1.5"},
                      {"-0.25", "-0.25"},
                      {"1e20", "100000000000000000000"},
                      {"0x1F", "31"},
                      {"'yes'", "yes"},
                      {"[a]", std::nullopt},
                      {"{a: 1}", std::nullopt}});
}

TEST(Decode, WholeNumber) {
  // Quoted numbers take base prefixes, and a leading 0 means octal, so "017" gives 15. That is why
  // "08" fails. Bare floats truncate toward zero while the quoted "2.5" fails. The empty string
  // gives 0. One past INT64_MAX and a trailing space both fail.
  check<std::int64_t>({{"42", 42},
                       {"\"42\"", 42},
                       {"\"0x1F\"", 31},
                       {"\"0X1f\"", 31},
                       {"\"017\"", 15},
                       {"\"0o17\"", 15},
                       {"\"0b101\"", 5},
                       {"\"-0x10\"", -16},
                       {"\"+7\"", 7},
                       {"\"0\"", 0},
                       {"2.9", 2},
                       {"-2.9", -2},
                       {"true", 1},
                       {"false", 0},
                       {"\"\"", 0},
                       {"\"9223372036854775807\"", INT64_MAX},
                       {"\"-9223372036854775808\"", INT64_MIN},
                       {"\"9223372036854775808\"", std::nullopt},
                       {"1e30", std::nullopt},
                       {"\"08\"", std::nullopt},
                       {"\"0x\"", std::nullopt},
                       {"\"12 \"", std::nullopt},
                       {"\"2.5\"", std::nullopt},
                       {"abc", std::nullopt},
                       {"[1]", std::nullopt}});
}

TEST(Decode, Real) {
  // Quoted numbers in exponent form parse, and the empty string gives 0.0. Non-numeric text and
  // mappings fail.
  check<double>({{"2.5", 2.5},
                 {"3", 3.0},
                 {"\"2.5\"", 2.5},
                 {"\"-1e3\"", -1000.0},
                 {"true", 1.0},
                 {"\"\"", 0.0},
                 {"\"x\"", std::nullopt},
                 {"{}", std::nullopt}});
}

TEST(Decode, Flag) {
  // Any nonzero number reads as true, including -1 and 0.5. Only the listed spellings of true and
  // false are taken, so "yes", "on" and the mixed "tRUE" fail.
  for (const char* t : {"\"1\"", "t", "T", "TRUE", "true", "True", "\"true\"", "2", "-1", "0.5"})
    EXPECT_EQ(decodeOne<bool>(t), true) << t;
  for (const char* f : {"\"0\"", "f", "F", "FALSE", "false", "False", "\"\"", "0", "0.0"})
    EXPECT_EQ(decodeOne<bool>(f), false) << f;
  for (const char* bad : {"yes", "on", "maybe", "\"tRUE\"", "[true]"})
    EXPECT_EQ(decodeOne<bool>(bad), std::nullopt) << bad;
}

TEST(Decode, ListOfText) {
  // A string is split on every comma without trimming, so "a, b," gives "a", " b", "". An empty
  // string or an empty mapping gives an empty list. A lone scalar gives a one-element list. A
  // non-empty mapping or a nested list fails.
  check<Strings>({{"[a, b]", Strings{"a", "b"}},
                  {"[1, true, 2.5]", Strings{"1", "1", "2.5"}},
                  {"[]", Strings{}},
                  {"\"a*,b*\"", Strings{"a*", "b*"}},
                  {"\"a, b,\"", Strings{"a", " b", ""}},
                  {"\"\"", Strings{}},
                  {"solo", Strings{"solo"}},
                  {"5", Strings{"5"}},
                  {"true", Strings{"1"}},
                  {"{}", Strings{}},
                  {"{a: 1}", std::nullopt},
                  {"[[a]]", std::nullopt}});
}

TEST(Decode, OptionalListAndMapPresence) {
  using Map = std::map<std::string, Strings>;
  auto list = [](const std::string& text) {
    auto r = helper::decodeSettings<config::BufferConfig>(tree(text));
    EXPECT_THAT(r, tarvo::test::IsOk());
    return *r;
  };
  // A null value and an empty mapping both read as absent. An explicit [] stays present but empty.
  EXPECT_EQ(list("namespace: x").WhiteListTagPatterns, std::nullopt);
  EXPECT_EQ(list("whitelist_tag_patterns:").WhiteListTagPatterns, std::nullopt);
  EXPECT_EQ(list("whitelist_tag_patterns: []").WhiteListTagPatterns, Strings{});
  EXPECT_EQ(list("whitelist_tag_patterns: \"a*,b*\"").WhiteListTagPatterns, (Strings{"a*", "b*"}));
  EXPECT_EQ(list("namespace: x").CategoryPatterns, std::nullopt);
  EXPECT_EQ(list("category_patterns: {}").CategoryPatterns, std::nullopt);
  // Map keys are folded to lower case, so Temp becomes temp. A scalar entry becomes a one-element
  // list, and the null entry "none" is dropped.
  EXPECT_EQ(list("category_patterns:\n  Temp: [t_*]\n  press: p_*\n  none:\n").CategoryPatterns,
            (Map{{"press", {"p_*"}}, {"temp", {"t_*"}}}));
}

TEST(Decode, KeysFoldedDottedPathsAndNulls) {
  // Here AMQP_HOST is written both in the nested form and as a dotted key. The null QUEUE leaves
  // Queue empty, "1" sets DebugMode, and the unknown "retries" is ignored.
  auto r = helper::decodeSettings<config::AMQPConfig>(
      tree("URL:\n  AMQP_HOST: h\n  amqp_port: 5672\nurl.amqp_user: u\nurl.amqp_host: stale\n"
           "QUEUE:\nDebugMode: 1\nretries: 3\n"));
  ASSERT_THAT(r, tarvo::test::IsOk());
  EXPECT_EQ(r->URL.AMQP_HOST, "h");  // the key written out in full wins over the dotted one
  EXPECT_EQ(r->URL.AMQP_PORT, "5672");
  EXPECT_EQ(r->URL.AMQP_USER, "u");
  EXPECT_EQ(r->Queue, "");
  EXPECT_TRUE(r->DebugMode);

  // A dotted key alone builds the nested record.
  auto d = helper::decodeSettings<config::AMQPConfig>(tree("url.amqp_vhost: /v\n"));
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->URL.AMQP_VHOST, "/v");
}

TEST(Decode, EveryFailureIsReported) {
  // Decoding does not stop at the first bad field. Every failure is gathered into one message, in
  // field order. A path carries an index such as [1] for list entries, and nested fields are
  // joined with a dot.
  auto r = helper::decodeSettings<config::BufferConfig>(
      tree("memorybuffer: lots\ndebugmode: maybe\ngrpc_port: 50100\n"
           "whitelist_tag_patterns: [a, [b]]\ncategory_patterns: [x]\n"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "decoding failed due to the following error(s):\n\n"
            "* 'memorybuffer': expected a whole number, found text \"lots\"\n"
            "* 'debugmode': expected a flag, found text \"maybe\"\n"
            "* 'whitelist_tag_patterns[1]': expected text, found a sequence\n"
            "* 'category_patterns': expected a mapping, found a sequence");

  auto nested = helper::decodeSettings<config::AMQPConfig>(tree("url:\n  amqp_port: {a: 1}\n"));
  ASSERT_FALSE(nested.has_value());
  EXPECT_NE(nested.error().message().find("* 'url.amqp_port': expected text, found a mapping"),
            std::string::npos);

  // A scalar where a nested record belongs fails at that record's own key.
  auto notRecord = helper::decodeSettings<config::AMQPConfig>(tree("url: broker\n"));
  ASSERT_FALSE(notRecord.has_value());
  EXPECT_NE(notRecord.error().message().find("'url': expected a mapping, found text \"broker\""),
            std::string::npos);
}

TEST(Encode, EveryFieldPresentWithItsKind) {
  // Encoding writes every field, defaults included, so the buffer record gives ten entries.
  config::BufferConfig b;
  b.GrpcPort = 50100;
  b.CategoryPatterns = std::map<std::string, Strings>{{"Temp", {"t_*"}}};
  yaml::Node t = helper::encodeSettings(b);
  ASSERT_EQ(t.kind, yaml::Node::Kind::kMapping);
  ASSERT_EQ(t.entries.size(), 10u);
  EXPECT_EQ(t.find("grpc_port")->kind, yaml::Node::Kind::kInt);
  EXPECT_EQ(t.find("grpc_port")->integer, 50100);
  EXPECT_EQ(t.find("debugmode")->kind, yaml::Node::Kind::kBool);
  EXPECT_EQ(t.find("namespace")->kind, yaml::Node::Kind::kText);
  // An absent list is written as an empty one; an absent map as an empty mapping.
  EXPECT_EQ(t.find("whitelist_tag_patterns")->kind, yaml::Node::Kind::kSequence);
  EXPECT_TRUE(t.find("whitelist_tag_patterns")->items.empty());
  // Map entries are written under lower-cased names, so the set "Temp" is found as "temp".
  ASSERT_NE(t.find("category_patterns")->find("temp"), nullptr);  // entry names in lower case

  yaml::Node a = helper::encodeSettings(config::AMQPConfig{});
  ASSERT_NE(a.find("url"), nullptr);
  // The nested url record is written out in full, with all six of its fields, even when empty.
  EXPECT_EQ(a.find("url")->entries.size(), 6u);
}

}  // namespace
