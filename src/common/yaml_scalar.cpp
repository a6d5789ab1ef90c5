#include "common/yaml_scalar.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

namespace tarvo::yaml::detail {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

bool one_of(std::string_view s, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words)
    if (s == w) return true;
  return false;
}

// Digits of one base with single "_" between them, into a magnitude no larger
// than `limit`.
std::optional<std::uint64_t> read_digits(std::string_view body, int base, std::uint64_t limit) {
  if (body.empty() || body.front() == '_' || body.back() == '_') return std::nullopt;
  std::uint64_t acc = 0;
  char prev = 0;
  for (char c : body) {
    if (c == '_') {
      if (prev == '_') return std::nullopt;
      prev = c;
      continue;
    }
    prev = c;
    const int v = digit_value(c);
    if (v >= base) return std::nullopt;
    if (acc > (limit - static_cast<std::uint64_t>(v)) / static_cast<std::uint64_t>(base))
      return std::nullopt;
    acc = acc * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(v);
  }
  return acc;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool float_syntax(std::string_view s) {
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t from = i;
    while (i < s.size() && is_digit(s[i]))
      ++i;
    return i - from;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  } else {
    if (digits() == 0) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      digits();
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

// For a decimal number outside the double range: true when it is too large
// (rather than too small). `s` has float syntax.
bool too_large(std::string_view s) {
  std::size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  long long magnitude = 0;  // decimal position of the first significant digit
  bool seen_nonzero = false, after_point = false;
  for (; i < s.size() && s[i] != 'e' && s[i] != 'E'; ++i) {
    if (s[i] == '.') {
      after_point = true;
    } else if (!seen_nonzero) {
      if (s[i] != '0') {
        seen_nonzero = true;
        if (!after_point) magnitude = 1;
      } else if (after_point) {
        --magnitude;
      }
    } else if (!after_point) {
      ++magnitude;
    }
  }
  if (i < s.size()) {
    ++i;
    const bool neg = s[i] == '-';
    if (s[i] == '+' || s[i] == '-') ++i;
    long long exp = 0;
    for (; i < s.size() && exp < 1'000'000'000; ++i)
      exp = exp * 10 + (s[i] - '0');
    magnitude += neg ? -exp : exp;
  }
  return magnitude > 0;
}

// Matches by hand, as std::regex recurses per character on long texts.
struct Cursor {
  std::string_view s;
  std::size_t i = 0;
  bool done() const { return i == s.size(); }
  bool take(char c) {
    if (i < s.size() && s[i] == c) return ++i, true;
    return false;
  }
  bool take_sign() { return take('+') || take('-'); }
  // Between min and max digits (and, if allowed, "_" after the first digit).
  bool digits(std::size_t min, std::size_t max, bool underscores = false) {
    std::size_t n = 0;
    while (i < s.size() && n < max && (is_digit(s[i]) || (underscores && n > 0 && s[i] == '_')))
      ++i, ++n;
    return n >= min;
  }
};

// [-+]?[0-9][0-9_]*(:[0-5]?[0-9])+(\.[0-9_]*)?
bool base60(std::string_view s) {
  Cursor c{s};
  c.take_sign();
  if (!c.digits(1, std::string_view::npos, true)) return false;
  int groups = 0;
  while (c.take(':')) {
    const std::size_t from = c.i;
    if (!c.digits(1, 2)) return false;
    if (c.i - from == 2 && s[from] > '5') return false;
    ++groups;
  }
  if (groups == 0) return false;
  if (c.take('.'))
    while (c.take('_') || c.digits(1, 1)) {
    }
  return c.done();
}

// YYYY-M-D, optionally followed by a time of day and a zone:
// [0-9]{4}-[0-9]{1,2}-[0-9]{1,2}(([Tt]|[ \t]+)[0-9]{1,2}:[0-9]{2}:[0-9]{2}(\.[0-9]*)?
// ([ \t]*(Z|[-+][0-9]{1,2}(:[0-9]{2})?))?)?
bool timestamp(std::string_view s) {
  Cursor c{s};
  if (!(c.digits(4, 4) && c.take('-') && c.digits(1, 2) && c.take('-') && c.digits(1, 2)))
    return false;
  if (c.done()) return true;
  if (!c.take('T') && !c.take('t')) {
    if (!c.take(' ') && !c.take('\t')) return false;
    while (c.take(' ') || c.take('\t')) {
    }
  }
  if (!(c.digits(1, 2) && c.take(':') && c.digits(2, 2) && c.take(':') && c.digits(2, 2)))
    return false;
  if (c.take('.')) c.digits(0, std::string_view::npos);
  if (c.done()) return true;
  while (c.take(' ') || c.take('\t')) {
  }
  if (c.take('Z')) return c.done();
  if (!c.take_sign() || !c.digits(1, 2)) return false;
  if (c.take(':') && !c.digits(2, 2)) return false;
  return c.done();
}

}  // namespace

bool is_null_word(std::string_view s) {
  return one_of(s, {"", "~", "null", "Null", "NULL"});
}

std::optional<bool> parse_bool(std::string_view s) {
  if (one_of(s, {"true", "True", "TRUE"})) return true;
  if (one_of(s, {"false", "False", "FALSE"})) return false;
  return std::nullopt;
}

std::optional<std::int64_t> parse_int(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() >= 2 && s[0] == '0') {
    switch (s[1]) {
      case 'x':
      case 'X':
        base = 16;
        s.remove_prefix(2);
        break;
      case 'o':
      case 'O':
        base = 8;
        s.remove_prefix(2);
        break;
      case 'b':
      case 'B':
        base = 2;
        s.remove_prefix(2);
        break;
      default:
        base = 8;
        s.remove_prefix(1);
        break;  // a leading zero means octal
    }
  }
  constexpr std::uint64_t max = std::numeric_limits<std::int64_t>::max();
  const auto magnitude = read_digits(s, base, neg ? max + 1 : max);
  if (!magnitude) return std::nullopt;
  if (!neg) return static_cast<std::int64_t>(*magnitude);
  return *magnitude == max + 1 ? std::numeric_limits<std::int64_t>::min()
                               : -static_cast<std::int64_t>(*magnitude);
}

std::optional<double> parse_float(std::string_view s) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  if (one_of(s, {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"})) return inf;
  if (one_of(s, {"-.inf", "-.Inf", "-.INF"})) return -inf;
  if (one_of(s, {".nan", ".NaN", ".NAN"})) return std::numeric_limits<double>::quiet_NaN();
  if (!float_syntax(s)) return std::nullopt;
  std::string_view digits = s[0] == '+' ? s.substr(1) : s;
  double value = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc::result_out_of_range) {
    const bool neg = s[0] == '-';
    value = too_large(s) ? inf : 0.0;
    return neg ? -value : value;
  }
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  return value;
}

Plain resolve_plain(std::string_view s) {
  Plain p;
  if (is_null_word(s)) {
    p.kind = Plain::Kind::Null;
  } else if (auto b = parse_bool(s)) {
    p.kind = Plain::Kind::Bool;
    p.boolean = *b;
  } else if (auto i = parse_int(s)) {
    p.kind = Plain::Kind::Int;
    p.integer = *i;
  } else if (auto d = parse_float(s)) {
    p.kind = Plain::Kind::Float;
    p.real = *d;
  }
  return p;
}

bool reads_as_other_kind(std::string_view s) {
  if (resolve_plain(s).kind != Plain::Kind::Text) return true;
  if (one_of(s, {"y", "Y", "yes", "Yes", "YES", "n", "N", "no", "No", "NO", "on", "On", "ON", "off",
                 "Off", "OFF"}))
    return true;
  const char first = s.front();  // not empty: the empty text resolves to null
  if (!is_digit(first) && first != '+' && first != '-' && first != '.') return false;
  if (s.find('_') != std::string_view::npos) {
    std::string stripped;
    for (char c : s)
      if (c != '_') stripped += c;
    if (!stripped.empty() && resolve_plain(stripped).kind != Plain::Kind::Text) return true;
  }
  return base60(s) || timestamp(s);
}

}  // namespace tarvo::yaml::detail
