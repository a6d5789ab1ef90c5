#include "common/json_write.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "common/text.hpp"

namespace tarvo::json {
namespace {

// Bytes written as they are inside a string: ASCII from the blank up (DEL
// included), except the quote, the backslash and the three characters that could
// open markup.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c <= 0x7F; ++c)
    t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = false;
  return t;
}();

// Eight bytes at once: true when none of them needs a second look (all are
// ASCII from the blank up, and none is '"', '\\', '<', '>' or '&').
bool plainWord(const unsigned char* p) {
  constexpr std::uint64_t kOnes = 0x0101010101010101, kHigh = 0x8080808080808080;
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  const auto zero = [&](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  const auto equal = [&](unsigned char c) { return zero(w ^ (kOnes * c)); };
  const std::uint64_t belowBlank = (w - kOnes * 0x20) & ~w & kHigh;
  return ((w & kHigh) | belowBlank | equal('"') | equal('\\') | equal('<') | equal('>') |
          equal('&')) == 0;
}

// The inside of a string: its characters escaped, no quotes.
void writeEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  while (i < n) {
    if (i + 8 <= n && plainWord(p + i)) {
      i += 8;
      continue;
    }
    unsigned char c = p[i];
    if (kPlain[c]) {
      ++i;
      continue;
    }
    char32_t cp = 0;
    std::size_t len = c >= 0x80 ? utf8::decode(s, i, cp) : 0;
    // U+2028 and U+2029 end lines in script text: escape them.
    bool separator = len == 3 && c == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] & 0xFE) == 0xA8;
    if (len != 0 && !separator) {
      i += len;
      continue;
    }
    out.append(s.data() + run, i - run);
    if (separator) {
      out.append(p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029");
      i += 3;
    } else if (c >= 0x80) {
      out.append(utf8::kReplacement);
      ++i;
    } else {
      if (const char* e = utf8::commonEscape(c)) {
        out.append(e);
      } else {
        const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, sizeof esc);
      }
      ++i;
    }
    run = i;
  }
  out.append(s.data() + run, n - run);
}

void writeString(std::string& out, std::string_view s) {
  out.push_back('"');
  writeEscaped(out, s);
  out.push_back('"');
}

void writeDouble(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out.append("null");
    return;
  }
  char buf[64];
  double a = std::fabs(d);
  if (a == 0 || (a >= 1e-6 && a < 1e21)) {
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    out.append(buf, r.ptr);
    return;
  }
  // Shortest digits with an exponent; the exponent loses its zero padding
  // ("1e-07" becomes "1e-7").
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view s(buf, r.ptr);
  std::size_t e = s.find('e');
  out.append(s.substr(0, e + 2));  // mantissa, "e" and the sign
  std::string_view exp = s.substr(e + 2);
  while (exp.size() > 1 && exp.front() == '0')
    exp.remove_prefix(1);
  out.append(exp);
}

void writeValue(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      out.append("null");
      break;
    case boost::json::kind::bool_:
      out.append(v.get_bool() ? "true" : "false");
      break;
    case boost::json::kind::int64:
      appendInt(out, v.get_int64());
      break;
    case boost::json::kind::uint64:
      appendUint(out, v.get_uint64());
      break;
    case boost::json::kind::double_:
      writeDouble(out, v.get_double());
      break;
    case boost::json::kind::string:
      writeString(out, v.get_string());
      break;
    case boost::json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        writeValue(out, e);
      }
      out.push_back(']');
      break;
    }
    case boost::json::kind::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& m : v.get_object()) {
        if (!first) out.push_back(',');
        first = false;
        writeString(out, m.key());
        out.push_back(':');
        writeValue(out, m.value());
      }
      out.push_back('}');
      break;
    }
  }
}

}  // namespace

void appendString(std::string& out, std::string_view s) {
  writeString(out, s);
}

void appendEscaped(std::string& out, std::string_view s) {
  writeEscaped(out, s);
}

std::size_t escapeCut(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s.size();
  const auto continuation = [&](std::size_t i) {
    return (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80;
  };
  // A character that the cut would split starts at most three bytes before it
  // and is followed only by continuation bytes up to the cut.
  if (!continuation(max)) return max;
  for (std::size_t k = 1; k <= 3 && k < max; ++k)
    if (!continuation(max - k)) return max - k;
  // Four continuation bytes in a row belong to no character: each is written on
  // its own, wherever the cut falls.
  return max;
}

void appendDouble(std::string& out, double d) {
  writeDouble(out, d);
}

void appendInt(std::string& out, std::int64_t i) {
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, i).ptr);
}

void appendUint(std::string& out, std::uint64_t i) {
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, i).ptr);
}

void serializeTo(std::string& out, const boost::json::value& v) {
  writeValue(out, v);
}

std::string serialize(const boost::json::value& v) {
  std::string out;
  writeValue(out, v);
  return out;
}

}  // namespace tarvo::json
