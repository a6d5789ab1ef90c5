/*
 * Writes boost::json values as compact JSON text, and reads a request body into a Node tree that
 * keeps only what a Schema reads. Writing recurses through write_value. It hands strings to
 * write_string, which escapes quotes, control bytes, markup characters and line separators and
 * replaces bad UTF-8, and it hands doubles to write_double. Reading runs boost::json's
 * basic_parser with Builder as its event handler, and each event asks next() whether the value now
 * starting is kept. When parsing fails, parse_first maps the error code and stop offset to a
 * message, rescanning the body in syntax_message to place the bad byte in the grammar. to_boost
 * turns a kept tree back into a boost::json value, and type_error words a mismatch between a Node
 * and a target type.
 */
#include "common/json.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>

#include <boost/json/basic_parser_impl.hpp>

namespace tarvo::json {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Length of the valid UTF-8 sequence of 2 to 4 bytes starting at p, or 0 when
// the byte at p does not start one (stray continuation byte, overlong form,
// surrogate, beyond U+10FFFF, cut short). Bytes of an invalid sequence are then
// taken one at a time.
std::size_t utf8_sequence(const unsigned char* p, std::size_t n) {
  // True when byte i exists and lies in [lo, hi]; the defaults are the plain continuation range
  // 80–BF. Running past n makes it false, so a sequence cut short yields 0.
  auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < n && p[i] >= lo && p[i] <= hi;
  };
  unsigned char c = p[0];
  // C0 and C1 are not accepted as leads because they could only encode code points below 0x80,
  // which is an overlong form.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    // After E0 the second byte must be at least A0 to rule out overlong forms, and after ED at
    // most 9F to rule out surrogates; for example, ED A0 80 gives 0.
    bool second = c == 0xE0 ? cont(1, 0xA0) : c == 0xED ? cont(1, 0x80, 0x9F) : cont(1);
    return second && cont(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    // F0 needs a second byte of at least 90 (no overlong form) and F4 one of at most 8F (nothing
    // above U+10FFFF); leads F5–FF fall through to 0.
    bool second = c == 0xF0 ? cont(1, 0x90) : c == 0xF4 ? cont(1, 0x80, 0x8F) : cont(1);
    return second && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

// Bytes written as they are inside a string: ASCII from the blank up (DEL
// included), except the quote, the backslash and the three characters that could
// open markup.
constexpr std::array<bool, 256> kPlain = [] {
  // The table is value-initialized, so control bytes and every byte from 0x80 up stay false and
  // take the slow path in write_string.
  std::array<bool, 256> t{};
  for (int c = 0x20; c <= 0x7F; ++c)
    t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = false;
  return t;
}();

void write_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (kPlain[c]) {
      ++i;
      continue;
    }
    // ASCII bytes that are not plain get len 0 and go to the escape switch; high bytes get the
    // length of a valid sequence, or 0.
    std::size_t len = c >= 0x80 ? utf8_sequence(p + i, n - i) : 0;
    // U+2028 and U+2029 end lines in script text: escape them.
    bool separator = len == 3 && c == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] & 0xFE) == 0xA8;
    // A valid multibyte sequence stays raw UTF-8 inside the pending run.
    if (len != 0 && !separator) {
      i += len;
      continue;
    }
    // Flush the pending run before writing the replacement text for byte i.
    out.append(s.data() + run, i - run);
    if (separator) {
      // The third byte tells the two apart: A8 is U+2028 and A9 is U+2029, and the mask in
      // separator matches both.
      out.append(p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029");
      i += 3;
    } else if (c >= 0x80) {
      // Only the single byte that starts no valid sequence is replaced, and the following bytes
      // are examined afresh, so E2 41 yields U+FFFD and then 'A'.
      out.append(kReplacement);
      ++i;
    } else {
      switch (c) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        default: {
          const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          out.append(esc, sizeof esc);
        }
      }
      ++i;
    }
    // The next pending run starts just after the rewritten bytes.
    run = i;
  }
  // Flush what remains, which is all of s when nothing needed rewriting.
  out.append(s.data() + run, n - run);
  out.push_back('"');
}

// Appends d as JSON text. Non-finite values have no JSON form, so they are written as null. Zero,
// and magnitudes in [1e-6, 1e21), use plain decimals, e.g. 0.5 gives "0.5" and 1e20 gives
// "100000000000000000000"; other values use exponent form. to_chars without a precision gives the
// shortest digits that read back to the same double.
void write_double(std::string& out, double d) {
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
  // In scientific form to_chars always puts a sign after 'e', so e + 2 lands just past it; for
  // "1e+21" this appends "1e+".
  out.append(s.substr(0, e + 2));  // mantissa, "e" and the sign
  std::string_view exp = s.substr(e + 2);
  // Leading zeros are dropped, but at least one digit stays, so "07" becomes "7".
  while (exp.size() > 1 && exp.front() == '0')
    exp.remove_prefix(1);
  out.append(exp);
}

// Appends the compact JSON text of v, with no whitespace, recursing into arrays and objects;
// object keys go through write_string like any other string, and members keep the object's own
// order.
void write_value(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      out.append("null");
      break;
    case boost::json::kind::bool_:
      out.append(v.get_bool() ? "true" : "false");
      break;
    case boost::json::kind::int64: {
      char buf[24];
      // 24 bytes hold any 64-bit value, at most a sign plus 19 digits or 20 unsigned digits, so
      // to_chars cannot run out of room here.
      out.append(buf, std::to_chars(buf, buf + sizeof buf, v.get_int64()).ptr);
      break;
    }
    case boost::json::kind::uint64: {
      char buf[24];
      out.append(buf, std::to_chars(buf, buf + sizeof buf, v.get_uint64()).ptr);
      break;
    }
    case boost::json::kind::double_:
      write_double(out, v.get_double());
      break;
    case boost::json::kind::string:
      write_string(out, v.get_string());
      break;
    case boost::json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        write_value(out, e);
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
        write_string(out, m.key());
        out.push_back(':');
        write_value(out, m.value());
      }
      out.push_back('}');
      break;
    }
  }
}

// Text of a request body as a string: invalid UTF-8 bytes become U+FFFD.
std::string sanitized(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t i = 0;
  // Fast path: the leading all-ASCII prefix is found first and copied in one append.
  while (i < s.size() && p[i] < 0x80)
    ++i;
  std::string out;
  // The output is at least as long as the input, since each bad byte grows to three, so reserving
  // s.size() covers the valid case.
  out.reserve(s.size());
  out.append(s.data(), i);
  while (i < s.size()) {
    if (p[i] < 0x80) {
      out.push_back(s[i++]);
    } else if (std::size_t len = utf8_sequence(p + i, s.size() - i); len != 0) {
      // A valid multibyte sequence is copied whole; otherwise only its first byte becomes U+FFFD
      // and scanning resumes at the next byte. Example: "a" C3 A9 FF keeps "a" and the two-byte é,
      // then replaces FF.
      out.append(s.data() + i, len);
      i += len;
    } else {
      out.append(kReplacement);
      ++i;
    }
  }
  return out;
}

using detail::Node;
using detail::Schema;

// Builds the Node tree from the parser's events, keeping only what the target's
// schema reads (see Schema). The parser keeps its own stack of open containers,
// bounded by the depth limit; `open` mirrors the kept ones.
class Builder {
 public:
  // basic_parser reads these limits from its handler; the all-ones value bounds array, object,
  // string and key sizes only by size_t.
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  explicit Builder(const Schema* schema) : schema_(schema) {}

  // The finished tree, meaningful only after the parser has closed the top-level value; callers
  // move from it.
  Node& root() { return root_; }

  bool on_document_begin(boost::json::error_code&) { return true; }
  bool on_document_end(boost::json::error_code&) { return true; }
  bool on_array_begin(boost::json::error_code&) { return begin(Node::Kind::array); }
  bool on_array_end(std::size_t, boost::json::error_code&) { return end(); }
  bool on_object_begin(boost::json::error_code&) { return begin(Node::Kind::object); }
  bool on_object_end(std::size_t, boost::json::error_code&) { return end(); }
  bool on_string_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    return part(s);
  }
  // A string may arrive in pieces: part() gathered the earlier pieces in text_, and s completes
  // it. A dropped string still makes a Node, which scalar() discards, and text_ is cleared either
  // way so that the next token starts empty.
  bool on_string(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    Node n;
    n.kind = Node::Kind::string;
    if (wanted()) {
      text_.append(s.data(), s.size());
      n.text = sanitized(text_);
    }
    text_.clear();
    return scalar(std::move(n));
  }
  // Key pieces are gathered only when the enclosing object's contents are read; keys inside a
  // dropped container are skipped.
  bool on_key_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    if (keys_wanted()) text_.append(s.data(), s.size());
    return true;
  }
  // Keys are sanitized like string values before key() matches them against record fields.
  bool on_key(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    if (keys_wanted()) {
      text_.append(s.data(), s.size());
      key(sanitized(text_));
    }
    text_.clear();
    return true;
  }
  // Numbers split across buffers are gathered like strings, so that number() can keep the literal
  // text.
  bool on_number_part(boost::json::string_view s, boost::json::error_code&) { return part(s); }
  bool on_int64(std::int64_t v, boost::json::string_view s, boost::json::error_code&) {
    Node n;
    n.kind = Node::Kind::integer;
    n.integer = v;
    return number(std::move(n), s);
  }
  bool on_uint64(std::uint64_t v, boost::json::string_view s, boost::json::error_code&) {
    Node n;
    n.kind = Node::Kind::uinteger;
    n.uinteger = v;
    return number(std::move(n), s);
  }
  bool on_double(double v, boost::json::string_view s, boost::json::error_code&) {
    Node n;
    n.kind = Node::Kind::real;
    n.real = v;
    return number(std::move(n), s);
  }
  bool on_bool(bool v, boost::json::error_code&) {
    Node n;
    n.kind = Node::Kind::boolean;
    n.boolean = v;
    return scalar(std::move(n));
  }
  // null is stored as a default-constructed Node.
  bool on_null(boost::json::error_code&) { return scalar(Node{}); }
  // Comments carry no data and are ignored.
  bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }

 private:
  // Whether the value now starting is kept, and with which schema.
  std::pair<bool, const Schema*> next() const {
    // Inside a dropped container every value is dropped too.
    if (dropping_ != 0) return {false, nullptr};
    // The top-level value is always kept and read with the target's schema.
    if (open_.empty()) return {true, schema_};
    const auto& [parent, inside] = open_.back();
    // nullptr marks a kept container whose contents the schema does not read, such as an array
    // where a record was expected.
    if (inside == nullptr) return {false, nullptr};
    switch (inside->shape) {
      // An any schema reads everything below it with itself.
      case Schema::Shape::any:
        return {true, inside};
      case Schema::Shape::record:
        // A record member is kept only when the last key matched a field; key() sets member_.
        return {member_ != nullptr, member_};
      default:
        // Lists and maps read every element with the element schema.
        return {true, inside->element};
    }
  }
  bool wanted() const { return next().first; }
  // Called only for keys, so open_ is not empty: when dropping_ is zero, the object holding the
  // key was kept and is open_.back().
  bool keys_wanted() const { return dropping_ == 0 && open_.back().second != nullptr; }

  // After a key: records keep the member only when a field takes it.
  void key(std::string name) {
    // inside is non-null here, because key() runs only after keys_wanted() passed.
    auto& [node, inside] = open_.back();
    if (inside->shape == Schema::Shape::record) {
      member_ = nullptr;
      // Exact spelling is tried over all fields first, then an ASCII case-insensitive pass, and
      // the first field in order wins. With fields "id" and "ID", the key "ID" picks "ID", while
      // "Id" picks "id".
      for (bool exact : {true, false}) {
        for (const auto& [field, schema] : inside->fields) {
          if (exact ? field == name : detail::iequals_ascii(field, name)) {
            member_ = schema;
            break;
          }
        }
        if (member_ != nullptr) break;
      }
      // An unmatched key is not stored, and next() then drops its value, so a record's names and
      // items stay paired by index.
      if (member_ == nullptr) return;
    }
    // Maps and any-objects keep every key, just as next() keeps every one of their values.
    node.names.push_back(std::move(name));
  }

  // A dropped container only adds a level to dropping_; each begin is paired with one end from the
  // parser, which undoes it.
  bool begin(Node::Kind k) {
    auto [keep, schema] = next();
    if (!keep) {
      ++dropping_;
      return true;
    }
    // The contents are read only where the schema expects this kind of container.
    using S = Schema::Shape;
    S shape = schema->shape;
    bool fits = shape == S::any || (k == Node::Kind::array && shape == S::list) ||
                (k == Node::Kind::object && (shape == S::map || shape == S::record));
    // A container that does not fit is still opened and stored, empty, so the tree shows its kind
    // (e.g. an object where a list was expected) while its contents are dropped.
    open_.emplace_back(Node{}, fits ? schema : nullptr);
    open_.back().first.kind = k;
    return true;
  }
  bool end() {
    // Closing a dropped container just leaves one level of dropping.
    if (dropping_ != 0) {
      --dropping_;
      return true;
    }
    // Move the node out before pop_back, then attach it to its parent or make it the root.
    Node n = std::move(open_.back().first);
    open_.pop_back();
    add(std::move(n));
    return true;
  }
  bool part(boost::json::string_view s) {
    if (wanted()) text_.append(s.data(), s.size());
    return true;
  }
  // last is the final piece of the literal, and text_ holds the earlier ones. Kept numbers keep
  // their spelling, so "1.50" stays "1.50" in text though real holds 1.5.
  bool number(Node&& n, boost::json::string_view last) {
    if (wanted()) {
      text_.append(last.data(), last.size());
      n.text = text_;
    }
    text_.clear();
    return scalar(std::move(n));
  }
  bool scalar(Node&& n) {
    if (wanted()) add(std::move(n));
    return true;
  }
  // With no open container, the value is the top-level one.
  void add(Node&& n) {
    if (open_.empty())
      root_ = std::move(n);
    else
      open_.back().first.items.push_back(std::move(n));
  }

  // Schema of the top-level value; nested schemas are reached through its element and fields.
  const Schema* schema_;
  Node root_;
  // Open containers that are kept, each with the schema of its contents
  // (nullptr: the contents are dropped).
  std::vector<std::pair<Node, const Schema*>> open_;
  const Schema* member_ = nullptr;  // schema of the record member after the last key
  std::size_t dropping_ = 0;        // depth inside a dropped value
  std::string text_;                // string, key or number literal so far
};

// The four whitespace bytes JSON allows between tokens.
bool blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// 'x', '\n', '\x01': the character as a reader of the message would want it.
std::string quote_char(char c) {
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
  auto u = static_cast<unsigned char>(c);
  // Printable ASCII is shown as itself; every other byte, including those from 0x80 up, is shown
  // as \xNN, e.g. 0x01 gives '\x01'.
  if (u >= 0x20 && u < 0x7F) return std::string{'\'', c, '\''};
  static constexpr char kHex[] = "0123456789abcdef";
  return std::string{'\'', '\\', 'x', kHex[u >> 4], kHex[u & 0xF], '\''};
}

// "invalid character 'x' <where>" for a syntax error at pos. The text before pos
// is valid so far; scanning it again tells where in the grammar pos lies.
std::string syntax_message(std::string_view body, std::size_t pos) {
  auto invalid = [&](std::size_t at, std::string_view where) {
    return "invalid character " + quote_char(body[at]) + " " + std::string(where);
  };
  // One entry per bracket still open before pos; inside an object, after_colon tells whether the
  // current member has passed its colon.
  struct Level {
    char open;
    bool after_colon;
  };
  std::vector<Level> levels;
  bool in_string = false;
  bool high_surrogate_before = false;  // the last escape was \uD800-\uDBFF and ends at pos
  char last = 0;  // last significant character outside strings ('"' ends a string)
  std::size_t token = std::string_view::npos;  // start of the number or literal touching pos
  // Rescans only the bytes before pos, tracking string state, bracket nesting, the current token
  // and the last significant character, which together place pos in the grammar.
  for (std::size_t i = 0; i < pos; ++i) {
    char c = body[i];
    if (in_string) {
      if (c == '\\') {
        bool unicode = i + 1 < pos && body[i + 1] == 'u';
        std::size_t len = unicode ? 6 : 2;
        if (i + len > pos) return invalid(pos, "in string escape code");
        high_surrogate_before = unicode && i + len == pos && (body[i + 2] | 0x20) == 'd' &&
                                std::strchr("89abAB", body[i + 3]) != nullptr;
        i += len - 1;
      } else if (c == '"') {
        in_string = false;
        last = '"';
      }
      continue;
    }
    // A run of letters, digits, signs and dots forms one token, either a number or
    // true/false/null, starting where the run began.
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '+' || c == '.') {
      if (token == std::string_view::npos) token = i;
      last = c;
      continue;
    }
    // Any other byte ends the current token.
    token = std::string_view::npos;
    switch (c) {
      case '"':
        in_string = true;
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
        if (!levels.empty()) levels.back().after_colon = true;
        break;
      case ',':
        if (!levels.empty()) levels.back().after_colon = false;
        break;
    }
    // '"' is recorded in last only when a string closes, in the branch above.
    if (!blank(c) && c != '"') last = c;
  }

  // pos lies inside a string, either in its text or right after a high-surrogate escape.
  if (in_string)
    return invalid(pos, high_surrogate_before ? "in string escape code" : "in string literal");
  // pos continues a number or literal that began before it.
  if (token != std::string_view::npos) {
    std::string_view t = body.substr(token, pos - token);
    char l = t.back();
    // A literal is told apart by its first letter. A shorter prefix means the byte at pos is not
    // the next letter: in "[tx]", t is "t" and the message expects 'r'.
    if (std::isalpha(static_cast<unsigned char>(t[0]))) {
      std::string_view lit = t[0] == 't' ? "true" : t[0] == 'f' ? "false" : "null";
      if (t.size() < lit.size())
        return invalid(pos, "in literal " + std::string(lit) + " (expecting " +
                                quote_char(lit[t.size()]) + ")");
    } else if (l == '.') {
      return invalid(pos, "after decimal point in numeric literal");
    } else if (l == 'e' || l == 'E' || l == '+' || (l == '-' && t.size() > 1)) {
      return invalid(pos, "in exponent of numeric literal");
    } else if (l == '-') {
      return invalid(pos, "in numeric literal");
    }
  }
  // After '{', or after a comma inside an object, only a key string may follow.
  if (last == '{' || (last == ',' && !levels.empty() && levels.back().open == '{'))
    return invalid(pos, "looking for beginning of object key string");
  // At the start, or after '[', ':' or ',', a value must begin.
  if (last == 0 || last == '[' || last == ':' || last == ',') {
    // The parser may report a bad literal at its first letter.
    for (std::string_view lit : {"true", "false", "null"}) {
      // The literal is matched as far as the body agrees, and the first differing byte is
      // reported, so "nul1" reports '1' expecting 'l'. A literal that reaches the end of the body
      // falls through to the general message.
      if (body[pos] != lit[0]) continue;
      std::size_t k = 0;
      while (k < lit.size() && pos + k < body.size() && body[pos + k] == lit[k])
        ++k;
      if (k < lit.size() && pos + k < body.size())
        return invalid(
            pos + k, "in literal " + std::string(lit) + " (expecting " + quote_char(lit[k]) + ")");
    }
    return invalid(pos, "looking for beginning of value");
  }
  // A value, or an object key, ended just before pos.
  if (levels.empty()) return invalid(pos, "after top-level value");
  if (levels.back().open == '[') return invalid(pos, "after array element");
  return invalid(pos,
                 levels.back().after_colon ? "after object key:value pair" : "after object key");
}

// All three numeric kinds read as "number"; a kind outside the switch falls back to "value".
std::string_view kind_name(const Node& n) {
  switch (n.kind) {
    case Node::Kind::null:
      return "null";
    case Node::Kind::boolean:
      return "bool";
    case Node::Kind::integer:
    case Node::Kind::uinteger:
    case Node::Kind::real:
      return "number";
    case Node::Kind::string:
      return "string";
    case Node::Kind::array:
      return "array";
    case Node::Kind::object:
      return "object";
  }
  return "value";
}

}  // namespace

// Appends to out without clearing it.
void serialize_to(std::string& out, const boost::json::value& v) {
  write_value(out, v);
}

std::string serialize(const boost::json::value& v) {
  std::string out;
  write_value(out, v);
  return out;
}

Result<std::string> bind_string(std::string_view body) {
  return bind<std::string>(body);
}

namespace detail {

// Parses the first JSON value in body into a Node tree that keeps what schema reads. write_some,
// with more set to false, treats body as the whole input and returns the count of bytes it
// consumed. Depth and exponent errors get fixed texts. Input ending mid-value gives "EOF" when the
// body is empty or all blanks, and "unexpected EOF" otherwise. Any other error is described from
// the stop offset.
Result<Node> parse_first(std::string_view body, const Schema* schema) {
  boost::json::parse_options opt;
  opt.max_depth = kMaxDepth;
  opt.allow_invalid_utf8 = true;  // kept, then replaced by U+FFFD
  boost::json::basic_parser<Builder> p(opt, schema);
  boost::json::error_code ec;
  std::size_t n = p.write_some(false, body.data(), body.size(), ec);
  // On success the tree is moved out of the handler before the parser goes out of scope.
  if (!ec) return std::move(p.handler().root());
  if (ec == boost::json::error::too_deep) return fail("exceeded max depth");
  if (ec == boost::json::error::exponent_overflow) return fail("number out of range");
  // An error raised once the whole body is consumed is also reported as running out of input.
  if (ec == boost::json::error::incomplete || n >= body.size()) {
    bool empty = std::all_of(body.begin(), body.end(), blank);
    return fail(empty ? "EOF" : "unexpected EOF");
  }
  return fail(syntax_message(body, n));
}

// Converts a Node tree into an owning boost::json value, recursively. Object members pair names[i]
// with items[i], so names must hold one entry per item; a repeated name keeps its last value
// through insert_or_assign.
boost::json::value to_boost(const Node& n) {
  switch (n.kind) {
    case Node::Kind::null:
      return nullptr;
    case Node::Kind::boolean:
      return n.boolean;
    case Node::Kind::integer:
      return n.integer;
    case Node::Kind::uinteger:
      return n.uinteger;
    case Node::Kind::real:
      return n.real;
    case Node::Kind::string:
      return boost::json::string(n.text);
    case Node::Kind::array: {
      boost::json::array a;
      a.reserve(n.items.size());
      for (const Node& e : n.items)
        a.push_back(to_boost(e));
      return a;
    }
    case Node::Kind::object: {
      boost::json::object o;
      o.reserve(n.items.size());
      for (std::size_t i = 0; i < n.items.size(); ++i)
        o.insert_or_assign(n.names[i], to_boost(n.items[i]));
      return o;
    }
  }
  return nullptr;
}

// Compares byte by byte, folding only A–Z to lower case; every other byte, including UTF-8 ones,
// must match exactly.
bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

Error type_error(const Node& n, const Path* path, const std::string& type, bool literal) {
  std::string msg = "cannot unmarshal ";
  msg += kind_name(n);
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

}  // namespace detail
}  // namespace tarvo::json
