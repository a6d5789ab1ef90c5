/*
 * Decides what a YAML scalar means, for both reading and writing. resolvePlain tries null words,
 * then flags, then integers via number::parseInt, then floats, and leaves Text when none fits.
 * resolveScalar applies those rules to untagged plain scalars and, for a core tag, only that tag's
 * rule, failing with a message when the text does not fit. readsAsOtherKind, used when writing,
 * reuses resolvePlain and adds hand-written matchers for older forms (yes/no flags, base-60,
 * binary, timestamps), so such texts get quoted. The matchers share Cursor, which advances an
 * index over a string_view and never reads past its end.
 */
#include "common/yaml_scalar.hpp"

#include <limits>
#include <string>

#include "common/number.hpp"
#include "common/quote.hpp"
#include "common/text.hpp"

namespace tarvo::yaml::detail {
namespace {

using ascii::isDigit;

// resolveScalar strips this prefix to get the core tag's own name, such as "int" or "bool".
constexpr std::string_view kCoreTag = "tag:yaml.org,2002:";

bool oneOf(std::string_view s, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words)
    if (s == w) return true;
  return false;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool floatSyntax(std::string_view s) {
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t from = i;
    while (i < s.size() && isDigit(s[i]))
      ++i;
    return i - from;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  // A leading dot needs a digit after it, so ".5" matches and "." or "+." do not; otherwise a
  // whole part is required and its fraction may be empty, as in "1.".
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
  // Any character left over, such as the second dot of "1.2.3", rejects the text.
  return i == s.size();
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
  bool takeSign() { return take('+') || take('-'); }
  // Between min and max digits (and, if allowed, "_" after the first digit).
  bool digits(std::size_t min, std::size_t max, bool underscores = false) {
    std::size_t n = 0;
    // The n > 0 test keeps "_" out of the first place; underscores count toward n, so max bounds
    // digits and underscores together.
    while (i < s.size() && n < max && (isDigit(s[i]) || (underscores && n > 0 && s[i] == '_')))
      ++i, ++n;
    return n >= min;
  }
};

// [-+]?[0-9][0-9_]*(:[0-5]?[0-9])+(\.[0-9_]*)?
bool base60(std::string_view s) {
  Cursor c{s};
  c.takeSign();
  if (!c.digits(1, std::string_view::npos, true)) return false;
  int groups = 0;
  while (c.take(':')) {
    const std::size_t from = c.i;
    if (!c.digits(1, 2)) return false;
    // A two-digit group must not start above 5: "1:59" passes, "1:60" fails; a one-digit group
    // such as "1:7" passes.
    if (c.i - from == 2 && s[from] > '5') return false;
    ++groups;
  }
  if (groups == 0) return false;
  // The fraction may mix digits and underscores in any order, or be empty, as in "1:30.".
  if (c.take('.'))
    while (c.take('_') || c.digits(1, 1)) {
    }
  return c.done();
}

// YAML 1.1 binary integers: [-+]?0b[0-1_]+
bool binary(std::string_view s) {
  Cursor c{s};
  c.takeSign();
  if (!c.take('0') || !c.take('b')) return false;
  bool any = false;
  // At least one 0, 1 or "_" must follow "0b", so "0b" alone fails, and "0b12" fails at done().
  while (c.take('0') || c.take('1') || c.take('_'))
    any = true;
  return any && c.done();
}

// YYYY-M-D, optionally followed by a time of day and a zone:
// [0-9]{4}-[0-9]{1,2}-[0-9]{1,2}(([Tt]|[ \t]+)[0-9]{1,2}:[0-9]{2}:[0-9]{2}(\.[0-9]*)?
// ([ \t]*(Z|[-+][0-9]{1,2}(:[0-9]{2})?))?)?
bool timestamp(std::string_view s) {
  Cursor c{s};
  if (!(c.digits(4, 4) && c.take('-') && c.digits(1, 2) && c.take('-') && c.digits(1, 2)))
    return false;
  // A bare date with no time of day is already a timestamp.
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
  // The zone is "Z" or a signed one- or two-digit hour, optionally with ":" and two minute digits.
  if (!c.takeSign() || !c.digits(1, 2)) return false;
  if (c.take(':') && !c.digits(2, 2)) return false;
  return c.done();
}

}  // namespace

bool isNullWord(std::string_view s) {
  return oneOf(s, {"", "~", "null", "Null", "NULL"});
}

std::optional<bool> parseBool(std::string_view s) {
  if (oneOf(s, {"true", "True", "TRUE"})) return true;
  if (oneOf(s, {"false", "False", "FALSE"})) return false;
  return std::nullopt;
}

std::optional<std::int64_t> parseInt(std::string_view s) {
  return number::parseInt(s, {.basePrefixes = true, .underscores = true});
}

std::optional<double> parseFloat(std::string_view s) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  if (oneOf(s, {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"})) return kInf;
  if (oneOf(s, {"-.inf", "-.Inf", "-.INF"})) return -kInf;
  if (oneOf(s, {".nan", ".NaN", ".NAN"})) return std::numeric_limits<double>::quiet_NaN();
  if (!floatSyntax(s)) return std::nullopt;
  // Only texts matching the pattern reach parseReal, so words such as "inf" without the leading
  // dot resolve to nothing here.
  return number::parseReal(s, /*saturate=*/true);
}

Plain resolvePlain(std::string_view s) {
  Plain p;
  // Most settings texts start with a letter that begins no null, flag or
  // number, or are longer than any null or flag word and start as no number.
  const std::string_view starts = s.size() <= 5 ? "0123456789+-.~nNtTfF" : "0123456789+-.";
  // No null, flag or number starts with a character outside starts, so such texts stay Text
  // without running the parsers; the empty text passes on to isNullWord.
  if (!s.empty() && starts.find(s.front()) == std::string_view::npos) return p;
  if (isNullWord(s)) {
    p.kind = Plain::Kind::kNull;
  } else if (auto b = parseBool(s)) {
    p.kind = Plain::Kind::kBool;
    p.boolean = *b;
  } else if (auto i = parseInt(s)) {
    p.kind = Plain::Kind::kInt;
    p.integer = *i;
  } else if (auto d = parseFloat(s)) {
    p.kind = Plain::Kind::kFloat;
    p.real = *d;
  }
  return p;
}

Result<Scalar> resolveScalar(std::string_view tag, std::string_view text, bool plain) {
  Scalar s;
  // Untagged quoted scalars keep the default Text value and only set quoted.
  if (tag.empty()) {
    if (plain)
      s.value = resolvePlain(text);
    else
      s.quoted = true;
    return s;
  }
  // Tags without the core prefix leave core empty and fall through to the text branch.
  const std::string_view core = tag.starts_with(kCoreTag) ? tag.substr(kCoreTag.size()) : "";
  Plain& p = s.value;
  if (core == "int") {
    const auto i = parseInt(text);
    if (!i) return fail("cannot decode " + quote(text) + " as !!int");
    p.kind = Plain::Kind::kInt;
    p.integer = *i;
  } else if (core == "float") {
    auto d = parseFloat(text);
    // Forms only parseInt accepts, such as "0x1F" or "1_000", fail floatSyntax, so !!float retries
    // them as integers and converts.
    if (!d)
      if (const auto i = parseInt(text)) d = static_cast<double>(*i);
    if (!d) return fail("cannot decode " + quote(text) + " as !!float");
    p.kind = Plain::Kind::kFloat;
    p.real = *d;
  } else if (core == "bool") {
    const auto b = parseBool(text);
    if (!b) return fail("cannot decode " + quote(text) + " as !!bool");
    p.kind = Plain::Kind::kBool;
    p.boolean = *b;
  } else if (core == "null") {
    if (!isNullWord(text)) return fail("cannot decode " + quote(text) + " as !!null");
    p.kind = Plain::Kind::kNull;
  } else {
    // "!", !!str and tags we do not know: text.
    s.quoted = true;
  }
  return s;
}

bool readsAsOtherKind(std::string_view s) {
  if (resolvePlain(s).kind != Plain::Kind::kText) return true;
  if (oneOf(s, {"y", "Y", "yes", "Yes", "YES", "n", "N", "no", "No", "NO", "on", "On", "ON", "off",
                "Off", "OFF"}))
    return true;
  const char first = s.front();  // not empty: the empty text resolves to null
  if (!isDigit(first) && first != '+' && first != '-' && first != '.') return false;
  // Underscore runs that parseInt rejects still look numeric to other readers: "1__2" strips to
  // "12", an int, so it is reported.
  if (s.find('_') != std::string_view::npos) {
    std::string stripped;
    for (char c : s)
      if (c != '_') stripped += c;
    if (!stripped.empty() && resolvePlain(stripped).kind != Plain::Kind::kText) return true;
  }
  // Only the older forms remain, each tried by its own matcher.
  return base60(s) || timestamp(s) || binary(s);
}

}  // namespace tarvo::yaml::detail
