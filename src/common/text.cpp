/*
 * Holds the out-of-line text helpers. spaceAt recognizes one white-space character, Unicode ones
 * included, at the front of a text and spaceBefore one at its end; trimSpace and splitFields build
 * on them. Also here are LineScanner, which consumes its text line by line, and UTF-8 encoding.
 */
#include "common/text.hpp"

namespace tarvo {

namespace ascii {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    c = lower(c);
  return out;
}

}  // namespace ascii

std::size_t spaceAt(std::string_view s) {
  if (s.empty()) return 0;
  auto c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  // b yields 0 past the end, so a multibyte check on a short text fails instead of reading beyond
  // it.
  auto b = [&](std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0; };
  if (c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;  // NEL, NBSP
  if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;    // U+1680
  if (c == 0xE2 && b(1) == 0x80) {
    unsigned t = b(2);
    if ((t >= 0x80 && t <= 0x8A) || t == 0xA8 || t == 0xA9 || t == 0xAF) return 3;
  }
  if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

namespace {

// Length of the white-space character that ends s, or 0.
std::size_t spaceBefore(std::string_view s) {
  // Accepts a tail only when spaceAt uses all of it. For a text ending in E3 80 80, the 1- and
  // 2-byte tails start with continuation bytes and give 0, and the 3-byte tail gives 3.
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    std::size_t len = spaceAt(s.substr(s.size() - n));
    if (len == n) return n;
  }
  return 0;
}

}  // namespace

bool LineScanner::next(std::string_view& line) {
  if (rest_.empty()) return false;
  const std::size_t nl = rest_.find('\n');
  std::string_view l = rest_.substr(0, nl);
  // The check comes before the "\r" is dropped, so a "\r" counts toward kMaxLine; clearing rest_
  // makes every later call return false as well.
  if (l.size() >= kMaxLine) {
    rest_ = {};
    return false;
  }
  // After a final "\n", rest_ is empty, so the next call returns false instead of yielding an
  // empty line.
  rest_ = nl == std::string_view::npos ? std::string_view() : rest_.substr(nl + 1);
  if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
  line = l;
  return true;
}

std::string_view trimSpace(std::string_view s) {
  while (std::size_t n = spaceAt(s))
    s.remove_prefix(n);
  while (std::size_t n = spaceBefore(s))
    s.remove_suffix(n);
  return s;
}

std::vector<std::string_view> splitFields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    if (std::size_t n = spaceAt(s.substr(i))) {
      i += n;
      continue;
    }
    const std::size_t start = i;
    while (i < s.size() && spaceAt(s.substr(i)) == 0)
      ++i;
    out.push_back(s.substr(start, i - start));
  }
  return out;
}

namespace utf8 {

void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    // Example: U+00E9 gives 0xC3 (0xC0 | 3), then 0xA9 (0x80 | 0x29).
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace utf8

}  // namespace tarvo
