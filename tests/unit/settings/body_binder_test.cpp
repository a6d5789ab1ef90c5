// Strict binding of request bodies to settings records.
#include <gtest/gtest.h>

#include "config/amqp.hpp"
#include "config/buffer.hpp"
#include "helper/settings_body_binder.hpp"
#include "matchers.hpp"

namespace {

using namespace tarvo;
using Strings = std::vector<std::string>;

config::AMQPConfig amqp(const std::string& body) {
  auto r = helper::bindSettingsBody<config::AMQPConfig>(body);
  EXPECT_THAT(r, tarvo::test::IsOk()) << body;
  return r.value_or(config::AMQPConfig{});
}

config::BufferConfig buffer(const std::string& body) {
  auto r = helper::bindSettingsBody<config::BufferConfig>(body);
  EXPECT_THAT(r, tarvo::test::IsOk()) << body;
  return r.value_or(config::BufferConfig{});
}

// Keys bind only when they are spelled exactly as the file form writes them. "amqp_host" sets
// AMQP_HOST, but "AMQP_USER" inside url matches nothing and leaves the field empty. Unknown keys
// such as "unknown" are skipped rather than refused.
TEST(Bind, TakesKnownKeysAsWritten) {
  auto q = amqp("queue: q2");
  EXPECT_EQ(q.Queue, "q2");
  EXPECT_EQ(q.URL.AMQP_HOST, "");
  EXPECT_FALSE(q.DebugMode);

  // The JSON body is read as YAML flow syntax. The integer 5671 lands in a text field as "5671".
  auto j = amqp(R"({"url":{"amqp_host":"h","amqp_port":5671,"AMQP_USER":"ignored"},)"
                R"("debugmode":true,"gatewayuid":"g","unknown":[1]})");
  EXPECT_EQ(j.URL.AMQP_HOST, "h");
  EXPECT_EQ(j.URL.AMQP_PORT, "5671");
  EXPECT_EQ(j.URL.AMQP_USER, "");  // keys must match exactly
  EXPECT_TRUE(j.DebugMode);
  EXPECT_EQ(j.GatewayUID, "g");

  // A text field takes any scalar in its source spelling; nulls leave it empty.
  auto t = amqp(
      "url:\n  amqp_port: 0x1F\n  amqp_vhost: 1.50\n  amqp_user: ~\nqueue: yes\n"
      "pullrate: 'x'\n");
  // Text fields keep the scalar exactly as written. The hex "0x1F" is not turned into 31, "1.50"
  // keeps its trailing zero, and "yes" stays a word rather than becoming a flag.
  EXPECT_EQ(t.URL.AMQP_PORT, "0x1F");
  EXPECT_EQ(t.URL.AMQP_VHOST, "1.50");
  EXPECT_EQ(t.URL.AMQP_USER, "");
  EXPECT_EQ(t.Queue, "yes");
  EXPECT_EQ(t.PullRate, "x");
}

TEST(Bind, FlagWords) {
  // Each flag word is accepted in lower, capitalised and upper case. "~" (null) reads as false.
  for (const char* y : {"true", "True", "TRUE", "y", "Y", "yes", "Yes", "YES", "on", "On", "ON"})
    EXPECT_TRUE(amqp(std::string("debugmode: ") + y).DebugMode) << y;
  for (const char* n : {"false", "n", "N", "no", "No", "NO", "off", "Off", "OFF", "~"})
    EXPECT_FALSE(amqp(std::string("debugmode: ") + n).DebugMode) << n;
}

// Whole-number fields truncate floats toward zero, so 2.9 gives 2 and -3.9 gives -3. Hex 0x10
// gives 16. A null list entry becomes "". Map entries compare in key order, so "press" precedes
// "temp".
TEST(Bind, NumbersListsAndMaps) {
  auto b = buffer(
      "memorybuffer: 1024\npersistancebuffer: 2.9\nvaluethreshold: -3.9\ngrpc_port: 0x10\n"
      "whitelist_tag_patterns: [a*, 5, ~]\ncategory_patterns: {temp: [t_*], press: []}\n"
      "healthcheck: on\n");
  EXPECT_EQ(b.MemoryBuffer, 1024);
  EXPECT_EQ(b.PersistanceBuffer, 2);
  EXPECT_EQ(b.ValueThreshold, -3);
  EXPECT_EQ(b.GrpcPort, 16);
  EXPECT_EQ(b.WhiteListTagPatterns, (Strings{"a*", "5", ""}));
  EXPECT_EQ(b.CategoryPatterns, (std::map<std::string, Strings>{{"press", {}}, {"temp", {"t_*"}}}));
  EXPECT_TRUE(b.HealthCheck);

  // Lists and maps the body leaves out stay nullopt, while an explicit [] gives an empty vector. A
  // set-but-empty value can therefore be told apart from an absent one.
  auto absent = buffer("namespace: ns");
  EXPECT_EQ(absent.WhiteListTagPatterns, std::nullopt);
  EXPECT_EQ(absent.CategoryPatterns, std::nullopt);
  EXPECT_EQ(buffer("whitelist_tag_patterns: []").WhiteListTagPatterns, Strings{});

  // The members of a GET answer are not file keys: nothing binds.
  auto echoed = buffer(R"({"MemoryBuffer":1024,"GrpcPort":50100,"CategoryPatterns":null})");
  // The GET answer names fields in capitalised form, so none of its keys match and each is
  // skipped. MemoryBuffer and GrpcPort keep their default 0 instead of 1024 and 50100.
  EXPECT_EQ(echoed.MemoryBuffer, 0);
  EXPECT_EQ(echoed.GrpcPort, 0);
}

TEST(Bind, Failures) {
  struct Case {
    const char* body;
    // A trailing "..." marks errors whose detail after the prefix comes from the YAML reader and
    // is not pinned down here.
    const char* error;  // the whole text, or its start when it ends in "..."
  } cases[] = {
      {"", "invalid YAML: EOF"},
      {" \n# only a comment\n\n", "invalid YAML: EOF"},
      {"debugmode: maybe",
       "invalid YAML: yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `maybe` into a "
       "flag"},
      {"queue: q\ndebugmode: \"true\"",
       "invalid YAML: yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `true` into a "
       "flag"},
      {"url: broker",
       "invalid YAML: yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `broker` into a "
       "mapping"},
      {"queue: [a]\nurl:\n  amqp_host: {x: 1}\n",
       "invalid YAML: yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into text\n"
       "  line 3: cannot unmarshal !!map into text"},
      {"- queue: q",
       "invalid YAML: yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into a mapping"},
      {"hello",
       "invalid YAML: yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `hello` into a "
       "mapping"},
      {"~",
       "invalid YAML: yaml: unmarshal errors:\n  line 1: cannot unmarshal !!null into a mapping"},
      {"queue: [unclosed", "invalid YAML: yaml: line ..."},
      {"queue: a\nqueue: b", "invalid YAML: yaml: line 2..."},
  };
  for (const auto& c : cases) {
    auto r = helper::bindSettingsBody<config::AMQPConfig>(c.body);
    ASSERT_FALSE(r.has_value()) << c.body;
    std::string want = c.error;
    // The three dots are dropped and the rest must be a prefix of the message. Without that marker
    // the whole message must match.
    if (want.ends_with("..."))
      EXPECT_TRUE(r.error().message().starts_with(want.substr(0, want.size() - 3)))
          << c.body << " -> " << r.error().message();
    else
      EXPECT_EQ(r.error().message(), want) << c.body;
  }

  struct BufferCase {
    const char* body;
    const char* error;
  } bufferCases[] = {
      {"whitelist_tag_patterns: \"a*,b*\"",
       "invalid YAML: yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `a*,b*` into a "
       "list "
       "of text"},
      {"memorybuffer: \"1024\"",
       "invalid YAML: yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `1024` into a "
       "whole "
       "number"},
      {"memorybuffer: true",
       "invalid YAML: yaml: unmarshal errors:\n  line 1: cannot unmarshal !!bool `true` into a "
       "whole "
       "number"},
      {"grpc_port: 1e30",
       "invalid YAML: yaml: unmarshal errors:\n  line 1: cannot unmarshal !!float `1e30` into a "
       "whole "
       "number"},
      {"category_patterns: [a]",
       "invalid YAML: yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into a mapping"},
      {"category_patterns:\n  temp: t_*",
       "invalid YAML: yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `t_*` into a list "
       "of "
       "text"},
  };
  for (const auto& c : bufferCases) {
    auto r = helper::bindSettingsBody<config::BufferConfig>(c.body);
    ASSERT_FALSE(r.has_value()) << c.body;
    EXPECT_EQ(r.error().message(), c.error) << c.body;
  }
}

// Bodies are bound from the reader's events: aliases, unknown keys and what
// follows the document are read as a tree would be.
TEST(Bind, ReadsTheWholeDocument) {
  // Aliases resolve before binding. url takes the anchored mapping and pullrate the anchored
  // scalar "q1". The unknown key "base" only carries the anchor and binds nothing.
  auto aliased =
      amqp("base: &b {amqp_host: h, amqp_port: 1}\nurl: *b\nqueue: &q q1\npullrate: *q\n");
  EXPECT_EQ(aliased.URL.AMQP_HOST, "h");
  EXPECT_EQ(aliased.URL.AMQP_PORT, "1");
  EXPECT_EQ(aliased.PullRate, "q1");

  // Errors in the document itself take precedence over values of the wrong kind. These are a
  // second document, a duplicate key (even deep inside an unknown key) and a syntax error. When
  // only kind errors occur, each one is listed with its line, in document order.
  const std::pair<const char*, const char*> cases[] = {
      {"queue: a\n---\nqueue: b\n", "invalid YAML: yaml: line 2: a second document is not allowed"},
      {"other: {x: [1, {y: 1, y: 2}]}\nqueue: q\n",
       "invalid YAML: yaml: line 1: mapping key \"y\" already defined at line 1"},
      // A value of the wrong kind does not hide a broken document.
      {"debugmode: maybe\nqueue: [\n",
       "invalid YAML: yaml: line 3: did not find expected node content"},
      {"url: {amqp_host: [x], amqp_port: {p: 1}}\ndebugmode: 2\n",
       "invalid YAML: yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into text\n"
       "  line 1: cannot unmarshal !!map into text\n"
       "  line 2: cannot unmarshal !!int `2` into a flag"},
  };
  for (const auto& [body, error] : cases)
    EXPECT_THAT(helper::bindSettingsBody<config::AMQPConfig>(body), tarvo::test::FailsWith(error))
        << body;
}

TEST(Bind, HostileBodiesAreRefused) {
  // The value alone is kMaxSettingsBody bytes, so with the "queue: " prefix the body is over the
  // limit. It is refused with an "invalid YAML: " message.
  std::string huge = "queue: " + std::string(helper::kMaxSettingsBody, 'x');
  EXPECT_TRUE(helper::bindSettingsBody<config::AMQPConfig>(huge).error().message().starts_with(
      "invalid YAML: "));

  // A hundred thousand unclosed brackets nest far deeper than the reader accepts. This must come
  // back as an error, not exhaust the stack.
  std::string deep(100000, '[');
  auto r = helper::bindSettingsBody<config::AMQPConfig>("queue: " + deep);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("invalid YAML: ")) << r.error().message();

  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'k'; ++c)
    bomb += std::string(1, c) + ": &" + c + " [*" + char(c - 1) + ", *" + char(c - 1) + ", *" +
            char(c - 1) + ", *" + char(c - 1) + ", *" + char(c - 1) + ", *" + char(c - 1) + ", *" +
            char(c - 1) + ", *" + char(c - 1) + ", *" + char(c - 1) + ", *" + char(c - 1) + "]\n";
  auto b = helper::bindSettingsBody<config::AMQPConfig>(bomb);
  EXPECT_THAT(b, tarvo::test::FailsWith(
                     "invalid YAML: yaml: line 5: more than 50000 nodes (aliases expanded)"));
}

// The cap is inclusive and counts nodes with aliases expanded. Three nodes outside the entries
// leave room for exactly 49,997 list entries; one more is refused.
TEST(Bind, BodiesHoldAtMostFiftyThousandNodes) {
  // The body mapping, 2 nodes for each list entry, its key and its sequence.
  const auto body = [](int entries) {
    // The body is a JSON object with one list of integer 1s. Integers are allowed in a list of
    // text, so only the node count can make it fail.
    std::string text = "{\"whitelist_tag_patterns\": [";
    for (int i = 0; i < entries; ++i)
      text += i ? ",1" : "1";
    return text + "]}";
  };
  auto fits = helper::bindSettingsBody<config::BufferConfig>(body(50'000 - 3));
  ASSERT_THAT(fits, tarvo::test::IsOk());
  EXPECT_EQ(fits->WhiteListTagPatterns->size(), 50'000u - 3);
  EXPECT_THAT(helper::bindSettingsBody<config::BufferConfig>(body(50'000 - 2)),
              tarvo::test::FailsWith(
                  "invalid YAML: yaml: line 1: more than 50000 nodes (aliases expanded)"));
}

}  // namespace
