/*
 * Binds a parsed request body to a settings record through a yaml::Node tree. parseBody refuses an
 * oversized or empty body, then parses under kBodyLimits, and each bind overload copies a node
 * into a field of its kind. A node of the wrong kind does not stop binding: it goes to the Binder
 * with its line, so every wrong value is reported, and failures() with unmarshalFailure give one
 * error ordered by line.
 */
#include "helper/settings_bind.hpp"

#include <algorithm>
#include <cmath>

#include "common/number.hpp"

namespace tarvo::helper::strict {
namespace {

using Kind = yaml::Node::Kind;

// The YAML tag a failure message names for a node's kind; "!!value" covers a kind the switch does
// not list.
std::string_view tag(Kind k) {
  switch (k) {
    case Kind::Null:
      return "!!null";
    case Kind::Bool:
      return "!!bool";
    case Kind::Int:
      return "!!int";
    case Kind::Float:
      return "!!float";
    case Kind::Text:
      return "!!str";
    case Kind::Sequence:
      return "!!seq";
    case Kind::Mapping:
      return "!!map";
  }
  return "!!value";
}

// Only blanks, line breaks and comments: no document at all.
bool holdsNoDocument(std::string_view body) {
  // A comment runs from '#' to the next line break: "# a\n\n" gives true, "# a\nb: 1" gives false
  // at 'b'.
  bool comment = false;
  for (char c : body) {
    if (comment) {
      comment = c != '\n';
    } else if (c == '#') {
      comment = true;
    } else if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
      return false;
    }
  }
  return true;
}

// The words a flag takes besides true and false, when written plainly.
std::optional<bool> flagWord(std::string_view s) {
  // Matched exactly, so "yEs" or "oN" give no value and the caller reports them.
  static constexpr std::string_view kYes[] = {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON"};
  static constexpr std::string_view kNo[] = {"n", "N", "no", "No", "NO", "off", "Off", "OFF"};
  for (auto w : kYes)
    if (s == w) return true;
  for (auto w : kNo)
    if (s == w) return false;
  return std::nullopt;
}

}  // namespace

// A non-null scalar shows its text cut to 60 characters, so a 100-character text shows its first
// 60 and "..."; nulls and collections show their tag alone. The line is kept beside the text for
// failures() to sort by.
void Binder::fail(const yaml::Node& found, std::string_view into) {
  std::string line = "line " + std::to_string(found.line) + ": cannot unmarshal ";
  line += tag(found.kind);
  if (found.is_scalar() && found.kind != Kind::Null) {
    constexpr std::size_t kShown = 60;
    line += " `" + found.text.substr(0, kShown) + (found.text.size() > kShown ? "...`" : "`");
  }
  line += " into ";
  line += into;
  failures_.emplace_back(found.line, std::move(line));
}

std::vector<std::string> Binder::failures() const {
  auto sorted = failures_;
  // Stable, so failures on one line, such as items of a flow sequence, keep their recorded order;
  // sorting a copy leaves failures_ as recorded.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> lines;
  for (auto& [line, text] : sorted)
    lines.push_back(std::move(text));
  return lines;
}

Error unmarshalFailure(const std::vector<std::string>& failures) {
  std::string text = "yaml: unmarshal errors:";
  for (const auto& line : failures)
    text += "\n  " + line;
  return Error(std::move(text));
}

Result<yaml::Node> parseBody(std::string_view body) {
  // A settings record is a few hundred bytes, a connector's node list some
  // kilobytes: anything far beyond is refused before it is parsed.
  if (body.size() > kMaxSettingsBody)
    return fail("yaml: document larger than " + std::to_string(kMaxSettingsBody) + " bytes");
  // Checked before parsing so that an empty or comment-only body fails with "EOF", which
  // bindSettingsBody makes "invalid YAML: EOF".
  if (holdsNoDocument(body)) return fail("EOF");
  return yaml::parse(body, kBodyLimits);
}

void bind(const yaml::Node& n, std::string& out, Binder& b) {
  // A null leaves the field as it is: the zero value bindStrict filled in.
  if (n.kind == Kind::Null) return;
  if (!n.is_scalar()) return b.fail(n, "text");
  out = n.text;  // as written: "5671" stays "5671", "0x1F" stays "0x1F"
}

void bind(const yaml::Node& n, std::int64_t& out, Binder& b) {
  if (n.kind == Kind::Null) return;
  if (n.kind == Kind::Int) {
    out = n.integer;
    return;
  }
  if (n.kind == Kind::Float) {
    // Cut toward zero: 3.9 gives 3 and -3.9 gives -3; a real that number::truncate gives no value
    // for falls through to the failure.
    if (auto v = number::truncate(n.real)) {
      out = *v;
      return;
    }
  }
  b.fail(n, "a whole number");
}

void bind(const yaml::Node& n, double& out, Binder& b) {
  if (n.kind == Kind::Null) return;
  if (n.kind == Kind::Float) {
    out = n.real;
  } else if (n.kind == Kind::Int) {
    out = static_cast<double>(n.integer);
  } else {
    b.fail(n, "a real");
  }
}

void bind(const yaml::Node& n, bool& out, Binder& b) {
  if (n.kind == Kind::Null) return;
  if (n.kind == Kind::Bool) {
    out = n.boolean;
    return;
  }
  // Only plain text counts: "yes" in quotes is a string and is refused, yes unquoted is a flag.
  if (n.kind == Kind::Text && !n.quoted) {
    if (auto v = flagWord(n.text)) {
      out = *v;
      return;
    }
  }
  b.fail(n, "a flag");
}

void bind(const yaml::Node& n, std::vector<std::string>& out, Binder& b) {
  if (n.kind == Kind::Null) return;
  if (n.kind != Kind::Sequence) return b.fail(n, "a list of text");
  // The sequence replaces the list. A nested collection is reported and left out, and a null item
  // becomes empty text: [a, ~, [b]] gives "a", "" and one failure.
  out.clear();
  out.reserve(n.items.size());
  for (const auto& item : n.items) {
    if (!item.is_scalar()) {
      b.fail(item, "text");
      continue;
    }
    out.push_back(item.kind == Kind::Null ? std::string() : item.text);
  }
}

}  // namespace tarvo::helper::strict
