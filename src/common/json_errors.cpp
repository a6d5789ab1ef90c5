// Error texts of the binder: the syntax error message rebuilt from where the
// parser stopped, and the type error of a member of the wrong kind.
#include "common/json_errors.hpp"

#include <vector>

#include <cstring>

#include "common/json_bind.hpp"
#include "common/text.hpp"

namespace tarvo::json::detail {
namespace {

// 'x', '\n', '\x01': the character as a reader of the message would want it.
std::string quoteChar(char c) {
  switch (c) {
    case '\'':
      return "'\\''";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
  }
  // Bytes outside printable ASCII, DEL and UTF-8 bytes included, show as two lowercase hex digits:
  // byte 0xC3 gives '\xc3'.
  auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7F) return std::string{'\'', c, '\''};
  static constexpr char kHex[] = "0123456789abcdef";
  return std::string{'\'', '\\', 'x', kHex[u >> 4], kHex[u & 0xF], '\''};
}

// The three number kinds share one name; typeError adds the literal when the digits matter.
std::string_view kindName(const Node& n) {
  switch (n.kind) {
    case Node::Kind::kNull:
      return "null";
    case Node::Kind::kBoolean:
      return "bool";
    case Node::Kind::kInteger:
    case Node::Kind::kUinteger:
    case Node::Kind::kReal:
      return "number";
    case Node::Kind::kString:
      return "string";
    case Node::Kind::kArray:
      return "array";
    case Node::Kind::kObject:
      return "object";
  }
  return "value";
}

}  // namespace

// pos must index a byte of body, since every message quotes body[pos]. One pass over the text
// before pos tracks the open brackets, whether it is inside a string, the last significant
// character and the number or literal running into pos; the checks after the loop then pick the
// message, the innermost state first.
std::string syntaxMessage(std::string_view body, std::size_t pos) {
  auto invalid = [&](std::size_t at, std::string_view where) {
    return "invalid character " + quoteChar(body[at]) + " " + std::string(where);
  };
  struct Level {
    char open;
    bool afterColon;
  };
  std::vector<Level> levels;
  bool inString = false;
  bool highSurrogateBefore = false;  // the last escape was \uD800-\uDBFF and ends at pos
  char last = 0;  // last significant character outside strings ('"' ends a string)
  std::size_t token = std::string_view::npos;  // start of the number or literal touching pos
  for (std::size_t i = 0; i < pos; ++i) {
    char c = body[i];
    if (inString) {
      if (c == '\\') {
        bool unicode = i + 1 < pos && body[i + 1] == 'u';
        std::size_t len = unicode ? 6 : 2;
        if (i + len > pos) return invalid(pos, "in string escape code");
        highSurrogateBefore = unicode && i + len == pos && (body[i + 2] | 0x20) == 'd' &&
                              std::strchr("89abAB", body[i + 3]) != nullptr;
        i += len - 1;
      } else if (c == '"') {
        inString = false;
        last = '"';
      }
      continue;
    }
    // Digits, letters, signs and points run together as one token; any other character ends it.
    if (ascii::isAlnum(c) || c == '-' || c == '+' || c == '.') {
      if (token == std::string_view::npos) token = i;
      last = c;
      continue;
    }
    token = std::string_view::npos;
    switch (c) {
      case '"':
        inString = true;
        break;
      case '{':
      case '[':
        levels.push_back({c, false});
        break;
      case '}':
      case ']':
        if (!levels.empty()) levels.pop_back();
        break;
      case ':':
        if (!levels.empty()) levels.back().afterColon = true;
        break;
      case ',':
        if (!levels.empty()) levels.back().afterColon = false;
        break;
    }
    // The opening quote is left out, so last is '"' only after a string has closed.
    if (!isBlank(c) && c != '"') last = c;
  }

  if (inString)
    return invalid(pos, highSurrogateBefore ? "in string escape code" : "in string literal");
  // A letter token is taken as true, false or null by its first letter, and the next expected
  // letter is named: "trx" gives 'x' expecting 'u'. Number tokens are judged by their last byte:
  // "1." fails after the point, "1e" and "1e-" in the exponent, a lone "-" in the literal.
  if (token != std::string_view::npos) {
    std::string_view t = body.substr(token, pos - token);
    char l = t.back();
    if (ascii::isAlpha(t[0])) {
      std::string_view lit = t[0] == 't' ? "true" : t[0] == 'f' ? "false" : "null";
      if (t.size() < lit.size())
        return invalid(pos, "in literal " + std::string(lit) + " (expecting " +
                                quoteChar(lit[t.size()]) + ")");
    } else if (l == '.') {
      return invalid(pos, "after decimal point in numeric literal");
    } else if (l == 'e' || l == 'E' || l == '+' || (l == '-' && t.size() > 1)) {
      return invalid(pos, "in exponent of numeric literal");
    } else if (l == '-') {
      return invalid(pos, "in numeric literal");
    }
  }
  // After '{', or after a comma inside an object, only a key string may come.
  if (last == '{' || (last == ',' && !levels.empty() && levels.back().open == '{'))
    return invalid(pos, "looking for beginning of object key string");
  // Here a value is due. For "nul!" stopped at 'n', k reaches 3 and '!' is reported as expecting
  // 'l'.
  if (last == 0 || last == '[' || last == ':' || last == ',') {
    // The parser may report a bad literal at its first letter.
    for (std::string_view lit : {"true", "false", "null"}) {
      if (body[pos] != lit[0]) continue;
      std::size_t k = 0;
      while (k < lit.size() && pos + k < body.size() && body[pos + k] == lit[k])
        ++k;
      if (k < lit.size() && pos + k < body.size())
        return invalid(pos + k,
                       "in literal " + std::string(lit) + " (expecting " + quoteChar(lit[k]) + ")");
    }
    return invalid(pos, "looking for beginning of value");
  }
  // A value, or an object key, ended just before pos.
  if (levels.empty()) return invalid(pos, "after top-level value");
  // Inside an object, afterColon tells a finished value (expecting ',' or '}') from a finished key
  // (expecting ':').
  if (levels.back().open == '[') return invalid(pos, "after array element");
  return invalid(pos,
                 levels.back().afterColon ? "after object key:value pair" : "after object key");
}

// The path is walked from the innermost name up to the record, then joined in reverse. For
// example: "cannot unmarshal number 300 into field Item.count of type uint8".
Error typeError(const Node& n, const Path* path, const std::string& type, bool literal) {
  std::string msg = "cannot unmarshal ";
  msg += kindName(n);
  if (literal) {
    msg += ' ';
    msg += n.text;
  }
  if (path == nullptr) {
    msg += " into value";
  } else {
    std::vector<std::string_view> names;
    for (const Path* p = path; p != nullptr; p = p->parent)
      names.push_back(p->name);
    msg += " into field ";
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
      if (it != names.rbegin()) msg += '.';
      msg += *it;
    }
  }
  msg += " of type ";
  msg += type;
  return Error(std::move(msg));
}

}  // namespace tarvo::json::detail
