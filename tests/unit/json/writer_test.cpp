// The JSON writer, record encoding, the answer envelope and the standard log line.
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/envelope.hpp"
#include "common/json.hpp"
#include "common/log.hpp"

namespace tarvo {
namespace {

struct Inner {
  int Level = 0;
  std::string Note;
  static constexpr auto fields() {
    return std::tuple{record::field("level", &Inner::Level), record::field("note", &Inner::Note)};
  }
};

// Members deliberately out of alphabetical order: they must come out as declared.
struct Outer {
  std::string Name;
  std::int64_t Id = 0;
  std::uint64_t Big = 0;
  double Ratio = 0;
  bool On = false;
  std::vector<int> Empty;
  std::optional<std::vector<std::string>> Missing;
  std::optional<Inner> Nested;
  std::vector<Inner> Items;
  std::map<std::string, std::string> Labels;
  boost::json::value Raw;
  static constexpr auto fields() {
    return std::tuple{
        record::field("zname", &Outer::Name),      record::field("ID", &Outer::Id),
        record::field("big", &Outer::Big),         record::field("ratio", &Outer::Ratio),
        record::field("on", &Outer::On),           record::field("empty", &Outer::Empty),
        record::field("missing", &Outer::Missing), record::field("nested", &Outer::Nested),
        record::field("items", &Outer::Items),     record::field("labels", &Outer::Labels),
        record::field("raw", &Outer::Raw)};
  }
};

std::string written(std::string_view s) {
  return json::serialize(boost::json::string_view(s));
}

TEST(JsonWriter, EscapesStrings) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::string in;
    std::string out;  // without the enclosing quotes
  } cases[] = {
      {"plain", "abc", "abc"},
      {"markup", "<a href=\"x\">&</a>", R"(\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e)"},
      {"line separators",
       "a\xE2\x80\xA8"
       "b\xE2\x80\xA9",
       R"(a\u2028b\u2029)"},
      {"controls", std::string("\n\r\t\b\f\x01\x1f\x7f\0", 9),
       std::string(R"(\n\r\t\u0008\u000c\u0001\u001f)") + "\x7f" + R"(\u0000)"},
      {"quote and backslash", "\"\\", R"(\"\\)"},
      {"valid multibyte", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"range limits", "\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF",
       "\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF"},
      {"lone continuation byte",
       "a\x80"
       "b",
       "a" + fffd + "b"},
      {"truncated sequence",
       "\xE2\x82"
       "A",
       fffd + fffd + "A"},
      {"truncated at the end", "x\xF0\x9F\x98", "x" + fffd + fffd + fffd},
      {"overlong two bytes", "\xC0\xAF", fffd + fffd},
      {"overlong three bytes", "\xE0\x80\xAF", fffd + fffd + fffd},
      {"surrogate in UTF-8", "\xED\xA0\x80", fffd + fffd + fffd},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
      {"never valid byte", "\xFF<", fffd + R"(\u003c)"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(written(c.in), "\"" + c.out + "\"") << c.name;
}

// Long texts are scanned eight bytes at a time: a byte to escape is found at
// any place within such a stretch.
TEST(JsonWriter, EscapesAnywhereInLongStrings) {
  const std::pair<std::string, std::string> pieces[] = {{"<", R"(\u003c)"},
                                                        {">", R"(\u003e)"},
                                                        {"&", R"(\u0026)"},
                                                        {"\"", R"(\")"},
                                                        {"\\", R"(\\)"},
                                                        {"\x01", R"(\u0001)"},
                                                        {"\x7f", "\x7f"},
                                                        {" ", " "},
                                                        {"\xE2\x80\xA8", R"(\u2028)"},
                                                        {"\xC3\xA9", "\xC3\xA9"},
                                                        {"\xFF", "\xEF\xBF\xBD"}};
  for (const auto& [in, out] : pieces)
    for (std::size_t at = 0; at <= 20; ++at) {
      const std::string before(at, 'a'), after(20 - at, 'z');
      EXPECT_EQ(written(before + in + after), "\"" + before + out + after + "\"") << at;
    }
}

// A string streamed in pieces cut where escapeCut allows gives exactly the
// bytes of the whole, wherever the cuts fall among sequences valid and not.
TEST(JsonWriter, EscapesInPiecesAsAWhole) {
  const std::string text =
      "a\xE2\x80\xA8<\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\x80\x80\x80\x80\x80"
      "\xE2\x82"
      "A\xF0\x9F\x98\xC0\xAF\xED\xA0\x80\xF4\x90\x80\x80\xFF\x01\"\\z\xE2\x80\xA9\xF0\x9F";
  const std::string whole = written(text);
  for (std::size_t max = 4; max <= text.size(); ++max) {
    std::string out = "\"";
    std::string_view rest = text;
    while (!rest.empty()) {
      const std::size_t n = json::escapeCut(rest, max);
      ASSERT_GE(n, 1u);
      ASSERT_LE(n, max);
      json::appendEscaped(out, rest.substr(0, n));
      rest.remove_prefix(n);
    }
    EXPECT_EQ(out + "\"", whole) << "pieces of at most " << max;
  }
}

TEST(JsonWriter, WritesNumbers) {
  struct Case {
    boost::json::value in;
    const char* out;
  } cases[] = {
      {0.5, "0.5"},
      {100.0, "100"},
      {-2.25, "-2.25"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {-1.25e-10, "-1.25e-10"},
      {5e-324, "5e-324"},
      {0.0, "0"},
      {-0.0, "-0"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(json::serialize(c.in), c.out);
}

TEST(JsonWriter, KeepsObjectOrderAndEscapesKeys) {
  boost::json::object o;
  o["z"] = 1;
  o["a<"] = boost::json::array{true, nullptr, "x"};
  o["m"] = boost::json::object{};
  EXPECT_EQ(json::serialize(o), R"({"z":1,"a\u003c":[true,null,"x"],"m":{}})");
}

TEST(JsonWriter, WritesRecords) {
  Outer v;
  v.Name = "n&";
  v.Id = -3;
  v.Big = 18446744073709551615ull;
  v.Ratio = 0.25;
  v.On = true;
  v.Nested = Inner{7, "deep"};
  v.Items = {{1, "a"}, {2, ""}};
  v.Labels = {{"b", "2"}, {"a", "1"}, {"B", "0"}};
  v.Raw = boost::json::object{{"k", 1}};
  EXPECT_EQ(json::write(v),
            R"({"zname":"n\u0026","ID":-3,"big":18446744073709551615,"ratio":0.25,"on":true,)"
            R"("empty":[],"missing":null,"nested":{"level":7,"note":"deep"},)"
            R"("items":[{"level":1,"note":"a"},{"level":2,"note":""}],)"
            R"("labels":{"B":"0","a":"1","b":"2"},"raw":{"k":1}})");

  Outer blank;
  blank.Missing.emplace();
  EXPECT_EQ(json::write(blank),
            R"({"zname":"","ID":0,"big":0,"ratio":0,"on":false,"empty":[],"missing":[],)"
            R"("nested":null,"items":[],"labels":{},"raw":null})");
}

TEST(Envelope, WrapsMessagesAndErrors) {
  http::Response res;
  http::replyMessage(res, 200, json::toValue(Inner{1, "<b>"}));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(res.body, R"({"message":{"level":1,"note":"\u003cb\u003e"}})");

  http::replyError(res, 400, "invalid JSON: EOF & more");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, R"({"error":"invalid JSON: EOF \u0026 more"})");
  EXPECT_EQ(res.headers.size(), 1u);

  http::replyMessage(res, 200, nullptr);
  EXPECT_EQ(res.body, R"({"message":null})");
}

TEST(Envelope, EmptyReplyCarriesNoContentType) {
  http::Response res;
  http::replyMessage(res, 500, "x");
  res.setHeader("X-Other", "1");
  http::replyEmpty(res, 200);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "");
  EXPECT_FALSE(res.header("Content-Type"));
  EXPECT_EQ(res.header("X-Other"), "1");
}

TEST(Log, WritesOneStampedLineToStandardError) {
  std::FILE* tmp = std::tmpfile();
  ASSERT_NE(tmp, nullptr);
  int saved = ::dup(STDERR_FILENO);
  ::dup2(::fileno(tmp), STDERR_FILENO);
  log::line("User not found");
  log::line("second");
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);

  std::string out(256, '\0');
  std::size_t n = ::pread(::fileno(tmp), out.data(), out.size(), 0);
  std::fclose(tmp);
  out.resize(n);
  // "YYYY/MM/DD HH:MM:SS <message>\n", twice.
  auto stamped = [](std::string_view line, std::string_view message) {
    static constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
    if (line.size() != kShape.size() + message.size() + 1 || line.back() != '\n') return false;
    for (std::size_t i = 0; i < kShape.size(); ++i)
      if (kShape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(line[i]))
                           : line[i] != kShape[i])
        return false;
    return line.substr(kShape.size(), message.size()) == message;
  };
  std::size_t first = out.find('\n') + 1;
  EXPECT_TRUE(stamped(std::string_view(out).substr(0, first), "User not found")) << out;
  EXPECT_TRUE(stamped(std::string_view(out).substr(first), "second")) << out;
}

// The stamp is local time, not UTC: under a zone fourteen hours east of UTC the two
// always differ.
TEST(Log, StampsInLocalTime) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  ::setenv("TZ", "XYZ-14", 1);
  ::tzset();
  auto expected = [] {
    std::time_t t = std::time(nullptr) + 14 * 3600;
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[32];
    return std::string(buf, std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm));
  };
  std::string before = expected();
  std::string got = log::timestamp();
  std::string after = expected();
  if (old)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
  EXPECT_TRUE(got == before || got == after) << got << " vs " << before;
}

}  // namespace
}  // namespace tarvo
