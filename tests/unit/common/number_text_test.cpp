// The number parser shared by the YAML scalars, the settings decoder and the
// Range header, and the ASCII and Unicode text helpers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "common/number.hpp"
#include "common/text.hpp"

namespace tarvo {
namespace {

// kPlain takes decimal digits with an optional sign. kPrefixes adds 0x, 0o, 0b and a leading 0 for
// octal. kYaml also allows single underscores between digits.
TEST(Number, WholeNumbers) {
  constexpr number::IntSyntax kYaml{.basePrefixes = true, .underscores = true};
  constexpr number::IntSyntax kPrefixes{.basePrefixes = true};
  constexpr number::IntSyntax kPlain{};
  struct Case {
    const char* text;
    number::IntSyntax syntax;
    std::optional<std::int64_t> want;
  };
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  for (const Case& c : {
           // "017" is 15 under kPrefixes but 17 under kPlain, and "08" is refused because 8 is no
           // octal digit. Each int64 bound is accepted exactly and refused one step beyond, so the
           // negative side reaches one further than the positive.
           Case{"42", kPlain, 42},
           Case{"-42", kPlain, -42},
           Case{"+7", kPlain, 7},
           Case{"0x1F", kPlain, std::nullopt},
           Case{"0x1F", kPrefixes, 31},
           Case{"0X1f", kPrefixes, 31},
           Case{"0o17", kPrefixes, 15},
           Case{"0b101", kPrefixes, 5},
           Case{"017", kPrefixes, 15},
           Case{"017", kPlain, 17},
           Case{"08", kPrefixes, std::nullopt},
           Case{"0", kPrefixes, 0},
           Case{"0x", kPrefixes, std::nullopt},
           Case{"1_000", kYaml, 1000},
           Case{"1_000", kPrefixes, std::nullopt},
           Case{"1__0", kYaml, std::nullopt},
           Case{"_1", kYaml, std::nullopt},
           Case{"1_", kYaml, std::nullopt},
           Case{"9223372036854775807", kPlain, kMax},
           Case{"9223372036854775808", kPlain, std::nullopt},
           Case{"-9223372036854775808", kPlain, kMin},
           Case{"-9223372036854775809", kPlain, std::nullopt},
           Case{"", kPlain, std::nullopt},
           Case{"-", kPlain, std::nullopt},
           Case{" 1", kPlain, std::nullopt},
           Case{"1.0", kYaml, std::nullopt},
       }) {
    EXPECT_EQ(number::parseInt(c.text, c.syntax), c.want) << c.text;
  }
}

TEST(Number, DigitsAndReals) {
  EXPECT_EQ(number::parseDigits("0123"), 123u);
  EXPECT_EQ(number::parseDigits("9999999999999999999"), 9999999999999999999u);
  // 10^19 still fits in 64 unsigned bits, so the refusal comes from the count of twenty digits,
  // not from overflow.
  EXPECT_EQ(number::parseDigits("10000000000000000000"), std::nullopt);  // 20 digits
  EXPECT_EQ(number::parseDigits("+1"), std::nullopt);
  EXPECT_EQ(number::parseDigits(""), std::nullopt);

  EXPECT_EQ(number::parseReal("+1.5"), 1.5);
  EXPECT_EQ(number::parseReal("-2e3"), -2000);
  // The whole text must be a number; a trailing letter refuses it.
  EXPECT_EQ(number::parseReal("1.5x"), std::nullopt);
  // Out-of-range reals are refused by default. With the second argument true, overflow gives an
  // infinity of the number's sign and underflow gives 0.
  EXPECT_EQ(number::parseReal("1e999"), std::nullopt);
  EXPECT_EQ(number::parseReal("1e999", true), std::numeric_limits<double>::infinity());
  EXPECT_EQ(number::parseReal("-1e999", true), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(number::parseReal("1e-999", true), 0.0);

  // Truncation goes toward zero, so -2.9 gives -2. 9.3e18 exceeds the int64 maximum of about
  // 9.22e18 and NaN has no integer value, so both give none.
  EXPECT_EQ(number::truncate(-2.9), -2);
  EXPECT_EQ(number::truncate(9.3e18), std::nullopt);
  EXPECT_EQ(number::truncate(std::nan("")), std::nullopt);
}

TEST(Text, AsciiAndUnicode) {
  EXPECT_TRUE(ascii::iequals("Content-TYPE", "content-type"));
  EXPECT_FALSE(ascii::iequals("\xC3\x84", "\xC3\xA4"));  // only ASCII letters fold
  EXPECT_TRUE(ascii::istartsWith("BEARER x", "Bearer "));
  // Only ASCII letters are lowered, so the multibyte sequence passes unchanged.
  EXPECT_EQ(ascii::lower("AbC-\xC3\x84"), "abc-\xC3\x84");
  // ascii::trim removes ASCII blanks only, tab, CR and LF included, and keeps the inner space.
  EXPECT_EQ(ascii::trim(" \t x y \r\n"), "x y");
  EXPECT_EQ(trimSpace("\xE2\x80\x83 v\xC2\xA0"), "v");  // EM SPACE, NBSP
  using Fields = std::vector<std::string_view>;
  // splitFields splits on ASCII and Unicode blanks alike and yields no empty fields, whatever the
  // blanks at either end.
  EXPECT_EQ(splitFields("  eth0\t0100A8C0  \n x\xC2\xA0y\xE3\x80\x80 "),
            (Fields{"eth0", "0100A8C0", "x", "y"}));
  EXPECT_EQ(splitFields(" \t\n"), Fields{});
  EXPECT_EQ(splitFields("\xC3\xA4\xE2\x82\xAC"), Fields{"\xC3\xA4\xE2\x82\xAC"});  // not blanks

  char32_t cp = 0;
  // decode returns the length in bytes of the sequence at the given offset, here 3, and stores its
  // code point. Every malformed or cut-short sequence in the loop below gives 0.
  EXPECT_EQ(utf8::decode("\xE2\x82\xAC", 0, cp), 3u);
  EXPECT_EQ(cp, U'\u20AC');
  for (const char* bad : {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\x80"})
    EXPECT_EQ(utf8::decode(bad, 0, cp), 0u) << bad;
}

}  // namespace
}  // namespace tarvo
