// Text helpers shared by every layer: ASCII letter case, trimming and UTF-8
// decoding. Header names, file keys, JSON member names and the like compare
// without regard to ASCII letter case only; nothing here depends on the locale.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo {

namespace ascii {

constexpr char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The text with ASCII capitals lowered; every other byte as it is.
std::string lower(std::string_view s);

// Equal without regard to ASCII letter case.
constexpr bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

constexpr bool istartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

constexpr bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

constexpr bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

constexpr bool isAlnum(char c) {
  return isDigit(c) || isAlpha(c);
}

// The text without leading and trailing bytes of `set` (ASCII white space by
// default: blank, tab, line feed, carriage return, vertical tab, form feed).
constexpr std::string_view trim(std::string_view s, std::string_view set = " \t\n\r\v\f") {
  const std::size_t b = s.find_first_not_of(set);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(set) - b + 1);
}

}  // namespace ascii

// The text between leading and trailing white space, Unicode spaces included
// (NEL, NO-BREAK SPACE, the U+2000 block, the line and paragraph separators,
// U+3000 and the like).
std::string_view trimSpace(std::string_view s);

// Length of the white-space character (of the set trimSpace removes) that
// starts s; 0 when s starts with anything else.
std::size_t spaceAt(std::string_view s);

// The pieces of s between runs of white space (the same set), in order; none
// for a text that is empty or blank.
std::vector<std::string_view> splitFields(std::string_view s);

namespace utf8 {

// Decodes the character starting at s[i]: its length (1 to 4), with the code
// point in `cp`; 0 when the byte there does not start a valid, shortest-form
// encoding of a Unicode scalar value (a stray continuation byte, an overlong
// form, a surrogate, beyond U+10FFFF or cut short).
inline std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  std::size_t len;
  char32_t min;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Appends the UTF-8 encoding of a code point.
void append(std::string& out, char32_t cp);

// The backslash escape that C, Go and YAML double-quoted texts share for the
// quote, the backslash, tab, line feed and carriage return; nullptr for every
// other character.
constexpr const char* commonEscape(char32_t c) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\t':
      return "\\t";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    default:
      return nullptr;
  }
}

// U+FFFD, written in place of bytes that are not valid UTF-8.
inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace utf8

// Reads a text line by line, as the service reads command output and small
// files: a line ends at "\n", a "\r" right before it is dropped, a last line
// without "\n" counts, nothing after a final "\n" does. A line of kMaxLine
// bytes or more (its "\n" not counted) ends the reading as if the text ended
// there.
//
//   LineScanner lines(output);
//   for (std::string_view line; lines.next(line);) ...
class LineScanner {
 public:
  static constexpr std::size_t kMaxLine = 64 * 1024;

  explicit LineScanner(std::string_view text) : rest_(text) {}

  // The next line into `line`; false at the end.
  bool next(std::string_view& line);

 private:
  std::string_view rest_;
};

}  // namespace tarvo
