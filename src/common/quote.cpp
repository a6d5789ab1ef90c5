/*
 * Quotes text for messages. quote walks the text one UTF-8 character at a time, keeping printable
 * characters as their own bytes and turning the rest into escapes. printable decides what counts
 * as printable, and appendHex writes the hexadecimal forms.
 */
#include "common/quote.hpp"

#include <cstdint>
#include <cstdio>

#include "common/text.hpp"

namespace tarvo {
namespace {

// Characters outside ASCII that do not print: controls, separators other than
// the plain blank, invisible format characters, private use and non-characters.
bool printable(char32_t c) {
  if (c < 0x80) return c >= 0x20 && c != 0x7F;
  struct Range {
    char32_t lo, hi;
  };
  static constexpr Range kHidden[] = {
      {0x80, 0xA0},       {0xAD, 0xAD},       {0x600, 0x605},      {0x61C, 0x61C},
      {0x6DD, 0x6DD},     {0x70F, 0x70F},     {0x1680, 0x1680},    {0x180E, 0x180E},
      {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x2064},    {0x2066, 0x206F},
      {0x3000, 0x3000},   {0xE000, 0xF8FF},   {0xFDD0, 0xFDEF},    {0xFEFF, 0xFEFF},
      {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x1BCA0, 0x1BCA3},  {0x1D173, 0x1D17A},
      {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  // Catches the last two code points of every plane, such as 0xFFFE and 0x1FFFF.
  if ((c & 0xFFFE) == 0xFFFE) return false;
  for (const Range& r : kHidden)
    if (c >= r.lo && c <= r.hi) return false;
  return true;
}

void appendHex(std::string& out, std::string_view prefix, std::uint32_t v, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*x", digits, v);
  out += prefix;
  out += buf;
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    std::size_t len = utf8::decode(s, i, cp);
    // An invalid byte becomes \xNN and only that one byte is skipped, so decoding starts again at
    // the next byte; a lone 0xFF becomes \xff.
    if (len == 0) {
      appendHex(out, "\\x", static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    if (const char* e = utf8::commonEscape(cp)) {
      out += e;
      i += len;
      continue;
    }
    switch (cp) {
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (printable(cp))
          out.append(s.substr(i, len));
        else if (cp < 0x80)
          appendHex(out, "\\x", cp, 2);
        else if (cp < 0x10000)
          appendHex(out, "\\u", cp, 4);
        else
          appendHex(out, "\\U", cp, 8);
    }
    i += len;
  }
  out += '"';
  return out;
}

}  // namespace tarvo
