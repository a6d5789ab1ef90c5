// Whole numbers and reals read from text, with range checks: the settings
// files, the YAML scalar rules and the HTTP headers all read numbers through
// these, so that each rule is written once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tarvo::number {

struct IntSyntax {
  // 0x/0X (hexadecimal), 0o/0O (octal), 0b/0B (binary), and a leading 0
  // before more digits (octal).
  bool basePrefixes = false;
  // Single "_" between digits ("1_000").
  bool underscores = false;
};

// An optional sign, then digits in the syntax given; empty when the text is
// anything else or the value lies outside the 64-bit signed range.
std::optional<std::int64_t> parseInt(std::string_view s, IntSyntax syntax = {});

// Plain decimal digits only, at most `maxDigits` of them (which keeps the
// value inside 64 bits for maxDigits <= 19).
std::optional<std::uint64_t> parseDigits(std::string_view s, std::size_t maxDigits = 19);

// A real in the C++ decimal syntax ("1.5", "-2e3", ".5", "inf", "nan") with an
// optional leading "+", the whole text used. A value beyond the double range
// is empty unless `saturate`, which makes it ±inf (too large) or ±0 (too small).
std::optional<double> parseReal(std::string_view s, bool saturate = false);

// A real cut toward zero, when the result fits in 64 signed bits.
std::optional<std::int64_t> truncate(double v);

}  // namespace tarvo::number
