// The writer: the settings file layout that the sibling services read.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

#include "common/text.hpp"
#include "common/yaml_scalar.hpp"
#include "common/yaml_tree.hpp"

namespace tarvo::yaml {
namespace {

using Kind = Node::Kind;

constexpr int kIndent = 4;
constexpr std::size_t kMaxImplicitKey = 1000;

// Valid UTF-8 as code points; every byte that does not start a valid sequence
// becomes U+FFFD.
std::u32string decodeUtf8(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const std::size_t len = utf8::decode(s, i, cp);
    out.push_back(len != 0 ? cp : 0xFFFD);
    i += len != 0 ? len : 1;
  }
  return out;
}

// Characters only a double-quoted scalar can carry: controls other than tab
// and line feed (carriage return included: a reader folds it into a line
// break), DEL, the C1 range (U+0085 is a line break to older readers), the
// Unicode line and paragraph separators, the byte order mark and the
// non-characters U+FFFE/U+FFFF.
bool needsEscape(char32_t c) {
  return (c < 0x20 && c != '\t' && c != '\n') || (c >= 0x7F && c <= 0x9F) || c == 0x2028 ||
         c == 0x2029 || c == 0xFEFF || c == 0xFFFE || c == 0xFFFF;
}

bool plainIsSafe(std::string_view s) {
  static constexpr std::string_view kIndicators = "-?:,[]{}#&*!|>'\"%@`";
  const char first = s.front(), last = s.back();
  if (kIndicators.find(first) != std::string_view::npos) return false;
  if (first == ' ' || first == '\t' || last == ' ' || last == '\t' || last == ':') return false;
  if (s.starts_with("...")) return false;  // a document end marker at column 0
  for (std::string_view bad : {": ", ":\t", " #", "\t#"})
    if (s.find(bad) != std::string_view::npos) return false;
  return true;
}

std::string doubleQuoted(const std::u32string& cps) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "\"";
  for (char32_t c : cps) {
    if (const char* e = utf8::commonEscape(c)) {
      out += e;
      continue;
    }
    if (!needsEscape(c)) {
      utf8::append(out, c);
    } else if (c < 0x100) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4)
        out += kHex[(c >> shift) & 0xF];
    }
  }
  return out + '"';
}

std::string singleQuoted(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + '\'';
}

// A literal block: the header for after "key: " or "- ", then the lines
// indented by `contentIndent`. Only for texts with a line break and nothing
// that needs escaping.
std::string literalBlock(std::string_view s, int contentIndent) {
  std::size_t trailing = 0;
  while (trailing < s.size() && s[s.size() - 1 - trailing] == '\n')
    ++trailing;
  std::string out = "|";
  // The reader finds the indentation from the first line that is not empty; a
  // text whose first such line starts with a blank must state it. So must one
  // that starts with a tab: readers would take the tab for indentation.
  const std::size_t firstLine = s.find_first_not_of('\n');
  if (firstLine != std::string_view::npos && (s[firstLine] == ' ' || s[firstLine] == '\t'))
    out += std::to_string(kIndent);
  if (trailing == 0)
    out += '-';
  else if (trailing > 1 || trailing == s.size())  // keep them all; clip would drop them
    out += '+';
  out += '\n';
  const std::string pad(static_cast<std::size_t>(contentIndent), ' ');
  std::string_view rest = s;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    if (!line.empty()) out.append(pad).append(line);
    out += '\n';
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
  }
  return out;
}

// The text as a scalar. In a key (blockIndent < 0) a line break is escaped;
// elsewhere it makes a literal block whose lines stand at blockIndent.
std::string textScalar(std::string_view raw, int blockIndent) {
  const std::u32string cps = decodeUtf8(raw);
  if (std::ranges::any_of(cps, needsEscape)) return doubleQuoted(cps);
  std::string valid;
  for (char32_t c : cps)
    utf8::append(valid, c);
  if (valid.find('\n') != std::string::npos)
    return blockIndent < 0 ? doubleQuoted(cps) : literalBlock(valid, blockIndent);
  // A tab inside a plain or single-quoted text is refused or taken for white
  // space by some readers; escaped, every reader keeps it.
  if (detail::readsAsOtherKind(valid) || valid.find('\t') != std::string::npos)
    return doubleQuoted(cps);
  // YAML 1.1 readers take a plain "=" for the value key and "<<" for a merge.
  if (valid == "=" || valid == "<<") return singleQuoted(valid);
  if (plainIsSafe(valid)) return valid;
  return singleQuoted(valid);
}

// Shortest digits that read back to the same double, in the layout of the
// "%g" family: exponent form when the first significant digit's decimal
// exponent is below -4 or at least 6 ("1e+06", "1e-05"), plain otherwise.
std::string realScalar(double d) {
  if (std::isnan(d)) return ".nan";
  if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
  // Negative zero too: "-0" would read back as the integer 0 and then be
  // written "0".
  if (d == 0) return "0";
  char buf[64];
  const auto end = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific).ptr;
  const std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  const std::size_t eAt = sci.find('e');
  int exp = 0;
  std::from_chars(sci.data() + eAt + (sci[eAt + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  if (exp < -4 || exp >= 6) return std::string(sci);
  const bool neg = sci.front() == '-';
  std::string digits;
  for (char c : sci.substr(neg ? 1 : 0, eAt - (neg ? 1 : 0)))
    if (c != '.') digits += c;
  std::string out = neg ? "-" : "";
  if (exp < 0) {
    out += "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
  } else if (digits.size() <= static_cast<std::size_t>(exp) + 1) {
    out += digits + std::string(static_cast<std::size_t>(exp) + 1 - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(exp) + 1) + "." +
           digits.substr(static_cast<std::size_t>(exp) + 1);
  }
  return out;
}

std::string scalar(const Node& n, int blockIndent) {
  switch (n.kind) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return n.boolean ? "true" : "false";
    case Kind::kInt:
      return std::to_string(n.integer);
    case Kind::kFloat:
      return realScalar(n.real);
    default:
      return textScalar(n.text, blockIndent);
  }
}

// The tree as written: keys folded, nulls and mappings without entries left
// out of mappings (bottom up, so a mapping holding only those goes too), keys
// in natural order.
Node normalized(const Node& n) {
  if (n.kind == Kind::kSequence) {
    Node s = Node::sequence();
    s.items.reserve(n.items.size());
    for (const Node& item : n.items)
      s.items.push_back(normalized(item));
    return s;
  }
  if (n.kind != Kind::kMapping) return n;
  Node folded = Node::mapping(n.entries);
  foldKeys(folded);
  Node m = Node::mapping();
  for (auto& [key, value] : folded.entries) {
    Node v = normalized(value);
    if (v.kind == Kind::kNull || (v.kind == Kind::kMapping && v.entries.empty())) continue;
    m.entries.emplace_back(std::move(key), std::move(v));
  }
  std::ranges::stable_sort(
      m.entries, [](const auto& a, const auto& b) { return naturalLess(a.first, b.first); });
  return m;
}

class Writer {
 public:
  std::string out;

  void mapping(const Node& m, int indent, bool inlineFirst) {
    bool first = true;
    for (const auto& [key, value] : m.entries) {
      if (!(first && inlineFirst)) pad(indent);
      first = false;
      const std::string k = textScalar(key, -1);
      if (k.size() > kMaxImplicitKey) {
        // Readers look no further than 1024 characters for the ":" of a key;
        // a longer one is written as an explicit "? key" line.
        out += "? " + k + '\n';
        pad(indent);
      } else {
        out += k;
      }
      out += ':';
      valueAfterKey(value, indent);
    }
  }

  void sequence(const Node& s, int indent, bool inlineFirst) {
    bool first = true;
    for (const Node& item : s.items) {
      if (!(first && inlineFirst)) pad(indent);
      first = false;
      out += "- ";
      itemAfterDash(item, indent);
    }
  }

 private:
  void pad(int n) { out.append(static_cast<std::size_t>(n), ' '); }

  void valueAfterKey(const Node& v, int keyIndent) {
    if (v.kind == Kind::kMapping) {
      out += '\n';
      mapping(v, keyIndent + kIndent, false);
    } else if (v.kind == Kind::kSequence) {
      if (v.items.empty()) {
        out += " []\n";
      } else {
        out += '\n';
        sequence(v, keyIndent + kIndent, false);
      }
    } else {
      line(' ' + scalar(v, keyIndent + kIndent));
    }
  }

  // The item's content starts two columns right of its dash.
  void itemAfterDash(const Node& v, int dashIndent) {
    if (v.kind == Kind::kMapping) {
      if (v.entries.empty())
        out += "{}\n";
      else
        mapping(v, dashIndent + 2, true);
    } else if (v.kind == Kind::kSequence) {
      if (v.items.empty())
        out += "[]\n";
      else
        sequence(v, dashIndent + 2, true);
    } else {
      line(scalar(v, dashIndent + kIndent));
    }
  }

  // A scalar that is not a literal block ends its line here; a block brings
  // its own line breaks.
  void line(const std::string& s) {
    out += s;
    if (s.find('\n') == std::string::npos) out += '\n';
  }
};

}  // namespace

std::string emit(const Node& root) {
  const Node tree = normalized(root);
  Writer w;
  switch (tree.kind) {
    case Kind::kMapping:
      if (tree.entries.empty()) return "{}\n";
      w.mapping(tree, 0, false);
      return w.out;
    case Kind::kSequence:
      if (tree.items.empty()) return "[]\n";
      w.sequence(tree, 0, false);
      return w.out;
    default:
      return scalar(tree, -1) + '\n';
  }
}

}  // namespace tarvo::yaml
