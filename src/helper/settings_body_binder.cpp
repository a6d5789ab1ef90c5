/*
 * Binds a settings record straight from the YAML reader's events. Each bind overload takes the
 * event that begins a value and reads on to that value's end, so the reader then stands at the
 * next key, which the mapping loop in the header relies on. A value of the wrong kind is recorded
 * in the Binder and its events skipped, so binding goes on; only a reader error stops it.
 */
#include "helper/settings_body_binder.hpp"

#include <algorithm>
#include <cmath>

#include "common/number.hpp"

namespace tarvo::helper::strict {
namespace {

using Kind = yaml::Node::Kind;

std::string_view tag(Kind k) {
  switch (k) {
    case Kind::kNull:
      return "!!null";
    case Kind::kBool:
      return "!!bool";
    case Kind::kInt:
      return "!!int";
    case Kind::kFloat:
      return "!!float";
    case Kind::kText:
      return "!!str";
    case Kind::kSequence:
      return "!!seq";
    case Kind::kMapping:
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
  static constexpr std::string_view kYes[] = {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON"};
  static constexpr std::string_view kNo[] = {"n", "N", "no", "No", "NO", "off", "Off", "OFF"};
  for (auto w : kYes)
    if (s == w) return true;
  for (auto w : kNo)
    if (s == w) return false;
  return std::nullopt;
}

// A scalar field given a collection: reported, and its events passed over.
Status wrongCollection(yaml::Reader& r, const yaml::Event& first, std::string_view into,
                       Binder& b) {
  // Reports first, then skips to the collection's end so the reader stays in step with the
  // enclosing mapping; skip's error is the result.
  b.fail(first, into);
  return skip(r, first);
}

}  // namespace

void Binder::fail(const yaml::Event& found, std::string_view into) {
  std::string line = "line " + std::to_string(found.line) + ": cannot unmarshal ";
  // Collection starts show only their tag; a scalar shows its kind's tag and, unless null, its
  // text cut to 60 characters. Messages are appended as events arrive, so they are already in
  // document order.
  switch (found.type) {
    case yaml::Event::Type::kSequenceStart:
      line += "!!seq";
      break;
    case yaml::Event::Type::kMappingStart:
      line += "!!map";
      break;
    default:
      line += tag(found.kind);
      if (found.kind != Kind::kNull) {
        constexpr std::size_t kShown = 60;
        line += " `";
        line += found.text.substr(0, kShown);
        line += found.text.size() > kShown ? "...`" : "`";
      }
  }
  line += " into ";
  line += into;
  failures_.push_back(std::move(line));
}

Error unmarshalFailure(const std::vector<std::string>& failures) {
  std::string text = "yaml: unmarshal errors:";
  for (const auto& line : failures)
    text += "\n  " + line;
  return Error(std::move(text));
}

Status checkBody(std::string_view body) {
  // A settings record is a few hundred bytes, a connector's node list some
  // kilobytes: anything far beyond is refused before it is parsed.
  if (body.size() > kMaxSettingsBody)
    return fail("yaml: document larger than " + std::to_string(kMaxSettingsBody) + " bytes");
  // Checked before any event is read: an empty or comment-only body gives "EOF", not a reader
  // message.
  if (holdsNoDocument(body)) return fail("EOF");
  return {};
}

Result<const yaml::Event*> inner(yaml::Reader& r) {
  auto ev = r.next();
  // next() gives nullptr at the end of input; inside a collection that means the document ended
  // early, so it becomes an error. A reader error passes unchanged.
  if (ev && *ev == nullptr) return fail("yaml: unexpected end of the document");
  return ev;
}

Status skip(yaml::Reader& r, const yaml::Event& first) {
  // A scalar is its whole value. For a collection depth counts open starts: in [a, [b]] it goes 1,
  // 2, 1, 0 and stops at the outer end.
  if (!first.isStart()) return {};
  for (int depth = 1; depth > 0;) {
    auto ev = inner(r);
    if (!ev) return fail(std::move(ev.error()));
    if ((*ev)->isStart()) ++depth;
    if ((*ev)->isEnd()) --depth;
  }
  return {};
}

Status bind(yaml::Reader& r, const yaml::Event& first, std::string& out, Binder& b) {
  if (first.type != yaml::Event::Type::kScalar) return wrongCollection(r, first, "text", b);
  // Null leaves the field's zero value.
  if (first.kind == Kind::kNull) return {};
  out = first.text;  // as written: "5671" stays "5671", "0x1F" stays "0x1F"
  return {};
}

Status bind(yaml::Reader& r, const yaml::Event& first, std::int64_t& out, Binder& b) {
  if (first.type != yaml::Event::Type::kScalar)
    return wrongCollection(r, first, "a whole number", b);
  if (first.kind == Kind::kNull) return {};
  if (first.kind == Kind::kInt) {
    out = first.integer;
    return {};
  }
  if (first.kind == Kind::kFloat) {
    // Cut toward zero, so 2.7 gives 2; a real that truncate gives no value for is reported below.
    if (auto v = number::truncate(first.real)) {
      out = *v;
      return {};
    }
  }
  // A wrong scalar is already consumed, so it is only recorded and success is returned.
  b.fail(first, "a whole number");
  return {};
}

Status bind(yaml::Reader& r, const yaml::Event& first, double& out, Binder& b) {
  if (first.type != yaml::Event::Type::kScalar) return wrongCollection(r, first, "a real", b);
  if (first.kind == Kind::kFloat)
    out = first.real;
  else if (first.kind == Kind::kInt)
    out = static_cast<double>(first.integer);
  else if (first.kind != Kind::kNull)
    b.fail(first, "a real");
  return {};
}

Status bind(yaml::Reader& r, const yaml::Event& first, bool& out, Binder& b) {
  if (first.type != yaml::Event::Type::kScalar) return wrongCollection(r, first, "a flag", b);
  if (first.kind == Kind::kNull) return {};
  if (first.kind == Kind::kBool) {
    out = first.boolean;
    return {};
  }
  // Only plain text counts: "yes" in quotes is a string and is refused.
  if (first.kind == Kind::kText && !first.quoted) {
    if (auto v = flagWord(first.text)) {
      out = *v;
      return {};
    }
  }
  b.fail(first, "a flag");
  return {};
}

Status bind(yaml::Reader& r, const yaml::Event& first, std::vector<std::string>& out, Binder& b) {
  // Null leaves the list; anything that is not a sequence is reported and skipped.
  if (isNull(first)) return {};
  if (first.type != yaml::Event::Type::kSequenceStart) {
    b.fail(first, "a list of text");
    return skip(r, first);
  }
  // The sequence replaces the list; a nested collection is reported and skipped, a null item
  // becomes empty text, and a reader error stops with the list partly filled.
  out.clear();
  for (;;) {
    auto item = inner(r);
    if (!item) return fail(std::move(item.error()));
    const yaml::Event& e = **item;
    if (e.type == yaml::Event::Type::kSequenceEnd) return {};
    if (e.type != yaml::Event::Type::kScalar) {
      if (auto st = wrongCollection(r, e, "text", b); !st) return st;
      continue;
    }
    out.emplace_back(e.kind == Kind::kNull ? std::string_view() : e.text);
  }
}

}  // namespace tarvo::helper::strict
