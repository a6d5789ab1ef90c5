/*
 * Reads integers and reals from text with range checks. parseInt and parseDigits strip what
 * surrounds the digits and hand them to readDigits, which builds the magnitude and refuses
 * anything above a limit. parseReal relies on std::from_chars; when that reports out of range, it
 * asks tooLarge whether the text meant a huge or a tiny value.
 */
#include "common/number.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "common/text.hpp"

namespace tarvo::number {
namespace {

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // 99 is at least as large as any base, so readDigits rejects every non-digit through its v >=
  // base test.
  return 99;
}

// Digits of one base (with single "_" between them when allowed), into a
// magnitude no larger than `limit`.
std::optional<std::uint64_t> readDigits(std::string_view body, int base, std::uint64_t limit,
                                        bool underscores) {
  if (body.empty() || body.front() == '_' || body.back() == '_') return std::nullopt;
  std::uint64_t acc = 0;
  char prev = 0;
  for (char c : body) {
    if (c == '_') {
      if (!underscores || prev == '_') return std::nullopt;
      prev = c;
      continue;
    }
    prev = c;
    const int v = digitValue(c);
    if (v >= base) return std::nullopt;
    // The check comes before the multiply, so acc never wraps. With limit 2^63-1, the last digit 7
    // of 9223372036854775807 passes, since acc 922337203685477580 equals (limit-7)/10; a final 8
    // fails, since (limit-8)/10 is one less.
    if (acc > (limit - static_cast<std::uint64_t>(v)) / static_cast<std::uint64_t>(base))
      return std::nullopt;
    acc = acc * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(v);
  }
  return acc;
}

// For a decimal number outside the double range: true when it is too large
// (rather than too small). `s` was accepted by from_chars up to its end.
bool tooLarge(std::string_view s) {
  std::size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  // magnitude counts the digits before the point, or is minus the zeros right after it: "123"
  // gives 3 and "0.001" gives -2, so any value of 1 or more has a magnitude above 0.
  long long magnitude = 0;  // decimal position of the first significant digit
  bool seenNonzero = false, afterPoint = false;
  for (; i < s.size() && s[i] != 'e' && s[i] != 'E'; ++i) {
    if (s[i] == '.') {
      afterPoint = true;
    } else if (!seenNonzero) {
      if (s[i] != '0') {
        seenNonzero = true;
        if (!afterPoint) magnitude = 1;
      } else if (afterPoint) {
        --magnitude;
      }
    } else if (!afterPoint) {
      ++magnitude;
    }
  }
  if (i < s.size()) {
    ++i;
    const bool neg = i < s.size() && s[i] == '-';
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    long long exp = 0;
    // Stops reading once the exponent reaches a billion, which keeps it from overflowing and is
    // still far beyond the range of any double.
    for (; i < s.size() && exp < 1'000'000'000; ++i)
      exp = exp * 10 + (s[i] - '0');
    magnitude += neg ? -exp : exp;
  }
  return magnitude > 0;
}

}  // namespace

std::optional<std::int64_t> parseInt(std::string_view s, IntSyntax syntax) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (syntax.basePrefixes && s.size() >= 2 && s[0] == '0') {
    switch (ascii::lower(s[1])) {
      case 'x':
        base = 16;
        s.remove_prefix(2);
        break;
      case 'o':
        base = 8;
        s.remove_prefix(2);
        break;
      case 'b':
        base = 2;
        s.remove_prefix(2);
        break;
      default:
        base = 8;  // a leading zero means octal
        s.remove_prefix(1);
        break;
    }
  }
  constexpr std::uint64_t kMax = std::numeric_limits<std::int64_t>::max();
  // A negative number may go one past the largest positive one, so "-9223372036854775808" is
  // accepted and mapped to the minimum below.
  const auto magnitude = readDigits(s, base, neg ? kMax + 1 : kMax, syntax.underscores);
  if (!magnitude) return std::nullopt;
  if (!neg) return static_cast<std::int64_t>(*magnitude);
  return *magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min()
                                : -static_cast<std::int64_t>(*magnitude);
}

std::optional<std::uint64_t> parseDigits(std::string_view s, std::size_t maxDigits) {
  if (s.empty() || s.size() > maxDigits) return std::nullopt;
  for (char c : s)
    if (!ascii::isDigit(c)) return std::nullopt;
  return readDigits(s, 10, std::numeric_limits<std::uint64_t>::max(), false);
}

std::optional<double> parseReal(std::string_view s, bool saturate) {
  // from_chars takes no leading plus, so it is removed here; tooLarge still gets the whole text
  // and skips the sign itself.
  const std::string_view signless = !s.empty() && s[0] == '+' ? s.substr(1) : s;
  if (signless.empty()) return std::nullopt;
  double value = 0;
  const auto [ptr, ec] = std::from_chars(signless.data(), signless.data() + signless.size(), value);
  if (ptr != signless.data() + signless.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    if (!saturate) return std::nullopt;
    value = tooLarge(s) ? std::numeric_limits<double>::infinity() : 0.0;
    return s[0] == '-' ? -value : value;
  }
  if (ec != std::errc()) return std::nullopt;
  return value;
}

std::optional<std::int64_t> truncate(double v) {
  // Written as a negated range test so that NaN, for which both comparisons are false, is refused
  // too.
  if (!(v > -9223372036854775809.0 && v < 9223372036854775808.0)) return std::nullopt;
  return static_cast<std::int64_t>(std::trunc(v));
}

}  // namespace tarvo::number
