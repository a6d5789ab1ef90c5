/*
 * Reads a request body into a Node tree that keeps only what the target's Schema reads, driving
 * boost::json's basic_parser with Builder as its event handler. Each event asks next() whether the
 * value now starting is kept, and with which schema; dropped containers only count their depth.
 * parseFirst parses the first value and reports through used how many bytes the parser consumed,
 * and checkRest then rejects anything but whitespace after that point. Syntax errors are worded by
 * syntaxMessage at the offending offset, and toBoost turns a kept tree into a boost::json value.
 */
#include "common/json_bind.hpp"

#include <algorithm>

#include <boost/json/basic_parser_impl.hpp>

#include "common/json_errors.hpp"

namespace tarvo::json {
namespace {

// Text of a request body as a string: invalid UTF-8 bytes become U+FFFD.
std::string sanitized(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t i = 0;
  while (i < s.size() && p[i] < 0x80)
    ++i;
  std::string out;
  out.reserve(s.size());
  out.append(s.data(), i);
  while (i < s.size()) {
    // Only the length that decode returns is used here; 0 sends byte i to the replacement branch.
    char32_t cp = 0;
    if (p[i] < 0x80) {
      out.push_back(s[i++]);
    } else if (std::size_t len = utf8::decode(s, i, cp); len != 0) {
      out.append(s.data() + i, len);
      i += len;
    } else {
      // Only the one bad byte is replaced, and the next byte is examined on its own.
      out.append(utf8::kReplacement);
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
  // Limits basic_parser reads from its handler; the all-ones value sets no bound beyond size_t.
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  explicit Builder(const Schema* schema) : schema_(schema) {}

  Node& root() { return root_; }

  bool on_document_begin(boost::json::error_code&) { return true; }
  bool on_document_end(boost::json::error_code&) { return true; }
  bool on_array_begin(boost::json::error_code&) { return begin(Node::Kind::kArray); }
  bool on_array_end(std::size_t, boost::json::error_code&) { return end(); }
  bool on_object_begin(boost::json::error_code&) { return begin(Node::Kind::kObject); }
  bool on_object_end(std::size_t, boost::json::error_code&) { return end(); }
  bool on_string_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    return part(s);
  }
  // Earlier pieces from on_string_part were gathered in text_. A dropped string still makes a
  // Node, which scalar() discards, and text_ is cleared so that the next token starts empty.
  bool on_string(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    Node n;
    n.kind = Node::Kind::kString;
    if (wanted()) {
      text_.append(s.data(), s.size());
      n.text = sanitized(text_);
    }
    text_.clear();
    return scalar(std::move(n));
  }
  bool on_key_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    if (keysWanted()) text_.append(s.data(), s.size());
    return true;
  }
  // A key is stored only when its object's contents are read; otherwise its pieces were never
  // gathered.
  bool on_key(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    if (keysWanted()) {
      text_.append(s.data(), s.size());
      key(sanitized(text_));
    }
    text_.clear();
    return true;
  }
  bool on_number_part(boost::json::string_view s, boost::json::error_code&) { return part(s); }
  bool on_int64(std::int64_t v, boost::json::string_view s, boost::json::error_code&) {
    Node n;
    n.kind = Node::Kind::kInteger;
    n.integer = v;
    return number(std::move(n), s);
  }
  bool on_uint64(std::uint64_t v, boost::json::string_view s, boost::json::error_code&) {
    Node n;
    n.kind = Node::Kind::kUinteger;
    n.uinteger = v;
    return number(std::move(n), s);
  }
  bool on_double(double v, boost::json::string_view s, boost::json::error_code&) {
    Node n;
    n.kind = Node::Kind::kReal;
    n.real = v;
    return number(std::move(n), s);
  }
  bool on_bool(bool v, boost::json::error_code&) {
    Node n;
    n.kind = Node::Kind::kBoolean;
    n.boolean = v;
    return scalar(std::move(n));
  }
  bool on_null(boost::json::error_code&) { return scalar(Node{}); }
  bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }

 private:
  // Whether the value now starting is kept, and with which schema.
  std::pair<bool, const Schema*> next() const {
    if (dropping_ != 0) return {false, nullptr};
    if (open_.empty()) return {true, schema_};
    const auto& [parent, inside] = open_.back();
    // nullptr marks a kept container whose kind does not fit its schema, and all of its values are
    // dropped.
    if (inside == nullptr) return {false, nullptr};
    switch (inside->shape) {
      case Schema::Shape::kAny:
        return {true, inside};
      case Schema::Shape::kRecord:
        // A record member is kept only when key() found a field for the last key.
        return {member_ != nullptr, member_};
      default:
        return {true, inside->element};
    }
  }
  bool wanted() const { return next().first; }
  // Called only for keys: with no dropping under way, the object holding the key is the last kept
  // container, so open_ is not empty.
  bool keysWanted() const { return dropping_ == 0 && open_.back().second != nullptr; }

  // After a key: records keep the member only when a field takes it.
  void key(std::string name) {
    auto& [node, inside] = open_.back();
    if (inside->shape == Schema::Shape::kRecord) {
      member_ = nullptr;
      // Exact names win over ASCII case-insensitive ones, and fields are tried in order, so the
      // first match takes the key.
      for (bool exact : {true, false}) {
        for (const auto& [field, schema] : inside->fields) {
          if (exact ? field == name : ascii::iequals(field, name)) {
            member_ = schema;
            break;
          }
        }
        if (member_ != nullptr) break;
      }
      // An unmatched key is left out, and next() then drops its value, so names and items remain
      // paired by index.
      if (member_ == nullptr) return;
    }
    node.names.push_back(std::move(name));
  }

  bool begin(Node::Kind k) {
    auto [keep, schema] = next();
    if (!keep) {
      ++dropping_;
      return true;
    }
    // The contents are read only where the schema expects this kind of container.
    using S = Schema::Shape;
    S shape = schema->shape;
    bool fits = shape == S::kAny || (k == Node::Kind::kArray && shape == S::kList) ||
                (k == Node::Kind::kObject && (shape == S::kMap || shape == S::kRecord));
    // A container that does not fit its schema is still stored, empty, so its kind remains visible
    // in the tree.
    open_.emplace_back(Node{}, fits ? schema : nullptr);
    open_.back().first.kind = k;
    return true;
  }
  bool end() {
    if (dropping_ != 0) {
      --dropping_;
      return true;
    }
    Node n = std::move(open_.back().first);
    open_.pop_back();
    add(std::move(n));
    return true;
  }
  bool part(boost::json::string_view s) {
    if (wanted()) text_.append(s.data(), s.size());
    return true;
  }
  // Kept numbers also keep their literal text, so "1.50" keeps that spelling though real holds
  // 1.5.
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
  void add(Node&& n) {
    if (open_.empty())
      root_ = std::move(n);
    else
      open_.back().first.items.push_back(std::move(n));
  }

  const Schema* schema_;
  Node root_;
  // Open containers that are kept, each with the schema of its contents
  // (nullptr: the contents are dropped).
  std::vector<std::pair<Node, const Schema*>> open_;
  const Schema* member_ = nullptr;  // schema of the record member after the last key
  std::size_t dropping_ = 0;        // depth inside a dropped value
  std::string text_;                // string, key or number literal so far
};

}  // namespace

Result<std::string> bindString(std::string_view body) {
  return bind<std::string>(body);
}

namespace detail {

// Parses only the first value. used receives the byte count write_some consumed, on failure as
// well as on success, so that checkRest can look past it.
Result<Node> parseFirst(std::string_view body, const Schema* schema, std::size_t* used) {
  boost::json::parse_options opt;
  opt.max_depth = kMaxDepth;
  opt.allow_invalid_utf8 = true;  // kept, then replaced by U+FFFD
  boost::json::basic_parser<Builder> p(opt, schema);
  boost::json::error_code ec;
  std::size_t n = p.write_some(false, body.data(), body.size(), ec);
  if (used != nullptr) *used = n;
  if (!ec) return std::move(p.handler().root());
  if (ec == boost::json::error::too_deep) return fail("exceeded max depth");
  if (ec == boost::json::error::exponent_overflow) return fail("number out of range");
  // Input that ends mid-value, or an error at the very end, counts as running out of input: "EOF"
  // when the body is empty or all blanks.
  if (ec == boost::json::error::incomplete || n >= body.size()) {
    bool empty = std::all_of(body.begin(), body.end(), detail::isBlank);
    return fail(empty ? "EOF" : "unexpected EOF");
  }
  return fail(syntaxMessage(body, n));
}

// Any non-blank byte from used onward is a syntax error at that byte, such as a second value after
// the first; trailing blanks pass.
Status checkRest(std::string_view body, std::size_t used) {
  for (std::size_t i = used; i < body.size(); ++i) {
    if (!isBlank(body[i])) return fail(syntaxMessage(body, i));
  }
  return {};
}

// Object members pair names[i] with items[i], and insert_or_assign lets a repeated name keep its
// last value.
boost::json::value toBoost(const Node& n) {
  switch (n.kind) {
    case Node::Kind::kNull:
      return nullptr;
    case Node::Kind::kBoolean:
      return n.boolean;
    case Node::Kind::kInteger:
      return n.integer;
    case Node::Kind::kUinteger:
      return n.uinteger;
    case Node::Kind::kReal:
      return n.real;
    case Node::Kind::kString:
      return boost::json::string(n.text);
    case Node::Kind::kArray: {
      boost::json::array a;
      a.reserve(n.items.size());
      for (const Node& e : n.items)
        a.push_back(toBoost(e));
      return a;
    }
    case Node::Kind::kObject: {
      boost::json::object o;
      o.reserve(n.items.size());
      for (std::size_t i = 0; i < n.items.size(); ++i)
        o.insert_or_assign(n.names[i], toBoost(n.items[i]));
      return o;
    }
  }
  return nullptr;
}

}  // namespace detail
}  // namespace tarvo::json
