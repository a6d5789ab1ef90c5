// Binding request bodies into records: first value only, case-insensitive names,
// the reader's error texts, and hostile input.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "common/json.hpp"
#include "matchers.hpp"

namespace tarvo {
namespace {

struct Inner {
  int Level = 0;
  std::string Note;
  static constexpr auto fields() {
    return std::tuple{record::field("level", &Inner::Level), record::field("note", &Inner::Note)};
  }
};

struct Creds {
  std::string Username;
  std::string Password;
  bool RememberMe = false;
  int Port = 80;  // a default that null and missing members must leave alone
  double Ratio = 0;
  std::uint8_t Small = 0;
  std::vector<std::string> Tags;
  std::optional<Inner> Extra;
  std::map<std::string, int> Counts;
  boost::json::value Any;
  static constexpr auto fields() {
    return std::tuple{record::field("username", &Creds::Username),
                      record::field("password", &Creds::Password),
                      record::field("rememberme", &Creds::RememberMe),
                      record::field("port", &Creds::Port),
                      record::field("ratio", &Creds::Ratio),
                      record::field("small", &Creds::Small),
                      record::field("tags", &Creds::Tags),
                      record::field("extra", &Creds::Extra),
                      record::field("counts", &Creds::Counts),
                      record::field("any", &Creds::Any)};
  }
};

std::string nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// Each body binds, and the record then holds at least the members given.
TEST(JsonBind, Accepts) {
  struct Case {
    const char* name;
    std::string body;
    const char* members;
  } cases[] = {
      {"garbage after the first value", R"({"username":"a"} trailing {)", R"({"username":"a"})"},
      {"second value ignored", R"({"username":"a"}{"username":"b"})", R"({"username":"a"})"},
      {"blanks around", " \r\n\t{\"username\":\"a\"}\n", R"({"username":"a"})"},
      {"names in any letter case", R"({"USERNAME":"a","PassWord":"b","RememberMe":true})",
       R"({"username":"a","password":"b","rememberme":true})"},
      {"last spelling wins", R"({"username":"a","Username":"b","username":"c"})",
       R"({"username":"c"})"},
      {"unknown members ignored", R"({"x":{"y":[1,{"z":null}],"w":"v"},"username":"a","q":7})",
       R"({"username":"a"})"},
      {"missing members keep defaults", "{}", R"({"port":80,"rememberme":false,"username":""})"},
      {"null body keeps defaults", "null", R"({"port":80})"},
      {"null members keep defaults", R"({"port":null,"username":null,"extra":null})",
       R"({"port":80,"username":"","extra":null})"},
      {"numbers", R"({"port":-5,"small":255,"ratio":2})", R"({"port":-5,"small":255,"ratio":2.0})"},
      {"fractions and exponents", R"({"ratio":1.5e3})", R"({"ratio":1500.0})"},
      {"nested record", R"({"extra":{"LEVEL":3,"note":"n"}})",
       R"({"extra":{"level":3,"note":"n"}})"},
      {"list with null element", R"({"tags":["a",null,"c"]})", R"({"tags":["a","","c"]})"},
      {"map, last duplicate wins", R"({"counts":{"b":2,"a":1,"b":3}})",
       R"({"counts":{"a":1,"b":3}})"},
      {"any value", R"({"any":{"k":[true,null,1.5,"s",{}]}})",
       R"({"any":{"k":[true,null,1.5,"s",{}]}})"},
      {"escaped member name", R"({"user\u004Eame":"a"})", R"({"username":"a"})"},
      {"escapes decoded", R"({"username":"\u003c\u00e9\ud83d\ude00\n"})",
       "{\"username\":\"<\xC3\xA9\xF0\x9F\x98\x80\\n\"}"},
      {"invalid UTF-8 replaced", "{\"username\":\"a\xFF\xC0\"}",
       "{\"username\":\"a\xEF\xBF\xBD\xEF\xBF\xBD\"}"},
      {"deepest nesting allowed", R"({"any":)" + nested(json::kMaxDepth - 1) + "}",
       R"({"port":80})"},
  };
  for (const Case& c : cases) {
    Result<Creds> got = json::bind<Creds>(c.body);
    ASSERT_THAT(got, tarvo::test::IsOk()) << c.name;
    boost::json::value v = json::toValue(*got);
    boost::json::value members = boost::json::parse(c.members);
    for (const auto& [k, want] : members.as_object())
      EXPECT_EQ(v.at(k), want) << c.name << ": member " << std::string(k);
  }
}

TEST(JsonBind, Refuses) {
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      // The reader's own texts.
      {"", "EOF"},
      {" \r\n\t ", "EOF"},
      {"{", "unexpected EOF"},
      {R"({"username":"a")", "unexpected EOF"},
      {R"({"ratio":1.5e)", "unexpected EOF"},
      {R"({"port":"x",)", "unexpected EOF"},  // syntax is checked before kinds
      {"x", "invalid character 'x' looking for beginning of value"},
      {R"([1,])", "invalid character ']' looking for beginning of value"},
      {R"({,})", "invalid character ',' looking for beginning of object key string"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {R"({"username" "a"})", "invalid character '\"' after object key"},
      {R"({"username":"a" "b"})", "invalid character '\"' after object key:value pair"},
      {R"({"tags":["a" "b"]})", "invalid character '\"' after array element"},
      {R"({"port":tru})", "invalid character '}' in literal true (expecting 'e')"},
      {R"({"port":nul1})", "invalid character '1' in literal null (expecting 'l')"},
      {R"({"ratio":1.})", "invalid character '}' after decimal point in numeric literal"},
      {R"({"ratio":1e})", "invalid character '}' in exponent of numeric literal"},
      {R"({"ratio":-})", "invalid character '}' in numeric literal"},
      {"{\"username\":\"a\x01\"}", "invalid character '\\x01' in string literal"},
      {R"({"username":"\q"})", "invalid character 'q' in string escape code"},
      {"\xEF\xBB\xBF{}", "invalid character '\\xef' looking for beginning of value"},
      {"1e999999999999", "number out of range"},
      // Wrong kinds.
      {R"({"rememberme":"yes"})",
       "cannot unmarshal string into field Creds.rememberme of type bool"},
      {R"({"Username":5})", "cannot unmarshal number into field Creds.username of type string"},
      {R"({"port":1.5})", "cannot unmarshal number 1.5 into field Creds.port of type int32"},
      {R"({"port":1e2})", "cannot unmarshal number 1e2 into field Creds.port of type int32"},
      {R"({"port":2147483648})",
       "cannot unmarshal number 2147483648 into field Creds.port of type int32"},
      {R"({"small":-1})", "cannot unmarshal number -1 into field Creds.small of type uint8"},
      {R"({"ratio":1e400})", "cannot unmarshal number 1e400 into field Creds.ratio of type double"},
      {R"({"ratio":"1"})", "cannot unmarshal string into field Creds.ratio of type double"},
      {R"({"tags":"a"})", "cannot unmarshal string into field Creds.tags of type list of string"},
      {R"({"tags":[1]})", "cannot unmarshal number into field Creds.tags of type string"},
      {R"({"extra":[]})", "cannot unmarshal array into field Creds.extra of type Inner"},
      {R"({"extra":{"level":"3"}})",
       "cannot unmarshal string into field Creds.extra.level of type int32"},
      {R"({"counts":{"a":true}})", "cannot unmarshal bool into field Creds.counts of type int32"},
      {"[]", "cannot unmarshal array into value of type Creds"},
      {R"("str")", "cannot unmarshal string into value of type Creds"},
      {"true", "cannot unmarshal bool into value of type Creds"},
      // Hostile nesting, at the top and inside an ignored member.
      {nested(100000), "exceeded max depth"},
      {R"({"x":)" + nested(json::kMaxDepth) + "}", "exceeded max depth"},
      {R"({"port":)" + std::string(5000, '9') + "}", "cannot unmarshal number " +
                                                         std::string(5000, '9') +
                                                         " into field Creds.port of type int32"},
  };
  for (const Case& c : cases) {
    Result<Creds> got = json::bind<Creds>(c.body);
    ASSERT_FALSE(got) << c.body.substr(0, 60);
    EXPECT_EQ(got.error().message(), c.error) << c.body.substr(0, 60);
  }
}

// Only what the record reads is kept while parsing: unknown members and the
// contents of values of the wrong kind cost no memory, however large.
TEST(JsonBind, ParserKeepsOnlyWhatBinds) {
  auto doc = json::detail::parseFirst(
      R"({"x":[1,[2]],"username":"a","PORT":[1,{"a":2}],"extra":{"q":[1],"level":2},"y":"z"})",
      json::detail::schemaOf<Creds>());
  ASSERT_THAT(doc, tarvo::test::IsOk());
  EXPECT_EQ(doc->names, (std::vector<std::string>{"username", "PORT", "extra"}));
  ASSERT_EQ(doc->items.size(), 3u);
  EXPECT_EQ(doc->items[1].kind, json::detail::Node::Kind::kArray);
  EXPECT_TRUE(doc->items[1].items.empty());
  EXPECT_EQ(doc->items[2].names, (std::vector<std::string>{"level"}));
}

TEST(JsonBind, ListOfRecordsNamesTheRecordInErrors) {
  auto got = json::bind<std::vector<Creds>>(R"([{"username":"a"},{"rememberme":1}])");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "cannot unmarshal number into field Creds.rememberme of type bool");
  auto ok = json::bind<std::vector<Creds>>(R"([{"username":"a"},{"Username":"b"}])");
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[1].Username, "b");
}

TEST(JsonBind, AnyValueKeepsMemberOrder) {
  auto got = json::bind<boost::json::value>(R"({"b":1,"a":[2,{"c":null}],"b":3} x)");
  ASSERT_THAT(got, tarvo::test::IsOk());
  EXPECT_EQ(json::serialize(*got), R"({"b":3,"a":[2,{"c":null}]})");
}

TEST(JsonBind, BareString) {
  struct Case {
    const char* body;
    bool ok;
    const char* want;  // the string, or the error text
  } cases[] = {
      {R"("host.example")", true, "host.example"},
      {R"( "a" junk)", true, "a"},
      {R"("")", true, ""},
      {"null", true, ""},
      {R"("\u2028<")", true, "\xE2\x80\xA8<"},
      {"", false, "EOF"},
      {R"("abc)", false, "unexpected EOF"},
      {R"({"host":"x"})", false, "cannot unmarshal object into value of type string"},
      {"5", false, "cannot unmarshal number into value of type string"},
      {"[\"a\"]", false, "cannot unmarshal array into value of type string"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = json::bindString(c.body);
    ASSERT_EQ(got.has_value(), c.ok) << c.body;
    EXPECT_EQ(c.ok ? *got : got.error().message(), c.want) << c.body;
  }
}

}  // namespace
}  // namespace tarvo
