// How a scalar resolves to a null, a flag, a number or a text, by its tag and
// style: the rules of plain scalars are shared by the reader (which resolves)
// and the writer (which quotes whatever would not read back as the same text).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/error.hpp"

namespace tarvo::yaml::detail {

// "", "~", "null", "Null", "NULL".
bool isNullWord(std::string_view s);
// "true", "True", "TRUE", "false", "False", "FALSE" only.
std::optional<bool> parseBool(std::string_view s);
// Optional sign, then decimal digits, 0x/0o/0b digits or a leading 0 with octal
// digits; single "_" between digits. Empty when not an integer or out of the
// 64-bit signed range.
std::optional<std::int64_t> parseInt(std::string_view s);
// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)? and the .inf/.nan
// spellings. Magnitudes beyond the double range give ±inf, below it ±0.
std::optional<double> parseFloat(std::string_view s);

// What a plain scalar means, by the schema above; Text when nothing else fits.
struct Plain {
  enum class Kind { kNull, kBool, kInt, kFloat, kText } kind = Kind::kText;
  bool boolean = false;
  std::int64_t integer = 0;
  double real = 0;
};
Plain resolvePlain(std::string_view s);

// What a scalar of a document means, by its tag (empty: none) and style:
// untagged plain ones by resolvePlain; quoted ones, "!", !!str and the tags
// unknown here are text, and `quoted` says so; !!int, !!float (which also
// takes whole numbers), !!bool and !!null by the rule of their kind, failing
// when the text does not fit it: "cannot decode \"x\" as !!int".
struct Scalar {
  Plain value;
  bool quoted = false;
};
Result<Scalar> resolveScalar(std::string_view tag, std::string_view text, bool plain);

// True when a text written plain would be taken for something else by this
// reader or by the readers of the services that share the files: anything
// resolvePlain does not keep as Text, the older yes/no/on/off/y/n flags,
// colon-separated base-60 numbers, timestamps, and numbers with "_" anywhere.
bool readsAsOtherKind(std::string_view s);

}  // namespace tarvo::yaml::detail
