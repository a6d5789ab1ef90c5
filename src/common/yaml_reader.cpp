// The reader on libyaml's event parser. libyaml checks the syntax; the rules of
// what a settings document may hold are ours, applied to each event before it
// is handed on: keys, repeated keys, depth, node count, and the anchors and
// aliases, which libyaml leaves to its caller (yaml_anchors.hpp). Scalars
// resolve by their tag and style as yaml_scalar.hpp has it.
#include "common/yaml_reader.hpp"

#include <yaml.h>

#include <algorithm>
#include <climits>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/quote.hpp"
#include "common/yaml_anchors.hpp"
#include "common/yaml_scalar.hpp"

namespace tarvo::yaml {
namespace {

using Kind = Node::Kind;
using Type = Event::Type;

// Text that anchors and aliases may copy beyond the input's own size.
constexpr std::size_t kCopyBase = 1 << 20;

int lineOf(const yaml_mark_t& m) {
  return static_cast<int>(std::min<std::size_t>(m.line, INT_MAX - 1)) + 1;
}

std::string atLine(int line, std::string_view what) {
  std::string s = "yaml: line " + std::to_string(line) + ": ";
  s += what;
  return s;
}

std::string_view view(const yaml_char_t* s) {
  return s ? std::string_view(reinterpret_cast<const char*>(s)) : std::string_view();
}

// The keys of one mapping, to find a repeated one. Their text is kept in
// blocks that never move, so that the look-up table can point into them; a
// mapping of a few keys is searched in order.
class KeySet {
 public:
  void clear() {
    small_.clear();
    index_.clear();
    large_.clear();
    block_ = 0;
    used_ = 0;
  }

  // The line of an earlier equal key; 0 when the key is new (and now known).
  int add(std::string_view key, int line) {
    if (index_.empty()) {
      for (const auto& [k, l] : small_)
        if (k == key) return l;
      if (small_.size() < kSmall) {
        small_.emplace_back(keep(key), line);
        return 0;
      }
      index_.insert(small_.begin(), small_.end());
    }
    if (const auto it = index_.find(key); it != index_.end()) return it->second;
    index_.emplace(keep(key), line);
    return 0;
  }

 private:
  static constexpr std::size_t kSmall = 8;
  static constexpr std::size_t kBlock = 4096;

  std::string_view keep(std::string_view key) {
    char* at;
    if (key.size() > kBlock / 4) {
      large_.push_back(std::make_unique<char[]>(key.size()));
      at = large_.back().get();
    } else {
      if (!blocks_.empty() && used_ + key.size() > kBlock) {
        ++block_;
        used_ = 0;
      }
      if (block_ == blocks_.size()) blocks_.push_back(std::make_unique<char[]>(kBlock));
      at = blocks_[block_].get() + used_;
      used_ += key.size();
    }
    std::copy(key.begin(), key.end(), at);
    return {at, key.size()};
  }

  std::vector<std::pair<std::string_view, int>> small_;
  std::unordered_map<std::string_view, int> index_;
  std::vector<std::unique_ptr<char[]>> blocks_;  // kept across clear() for reuse
  std::vector<std::unique_ptr<char[]>> large_;
  std::size_t block_ = 0, used_ = 0;
};

}  // namespace

struct Reader::Impl {
  Impl(std::string_view text, const Limits& limits)
      : input(text), quota(limits.maxNodes, kCopyBase + 4 * text.size()) {
    ok = yaml_parser_initialize(&parser) != 0;
    if (ok)
      yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                                   text.size());
  }
  ~Impl() {
    dropRaw();
    if (ok) yaml_parser_delete(&parser);
  }

  struct Frame {
    bool mapping = false;
    bool expectKey = false;
    KeySet keys;
  };

  std::string_view input;
  detail::Quota quota;
  detail::Anchors anchors{quota};
  yaml_parser_t parser{};
  yaml_event_t raw{};
  bool ok = false, rawSet = false, ended = false;
  int documents = 0;
  Event out;
  std::string error;

  std::vector<Frame> frames;  // reused: only the first `depth` are open
  std::size_t depth = 0;

  void dropRaw() {
    if (rawSet) yaml_event_delete(&raw);
    rawSet = false;
  }

  bool refuse(int line, std::string_view what) {
    error = atLine(line, what);
    return false;
  }

  bool refuse(int line, const Status& st) { return refuse(line, st.error().message()); }

  // Every node held by the caller or kept for an anchor is counted before it
  // is made.
  bool hold(int line) {
    if (Status st = quota.hold(1); !st) return refuse(line, st);
    return true;
  }

  std::string parserError() const {
    if (parser.error == YAML_MEMORY_ERROR) return "yaml: out of memory";
    const std::string_view problem =
        parser.problem ? parser.problem : "unknown problem parsing YAML content";
    if (parser.error == YAML_READER_ERROR) {
      // Encoding faults carry a byte offset rather than a mark.
      const auto end = static_cast<std::ptrdiff_t>(std::min(parser.problem_offset, input.size()));
      const auto breaks = std::count(input.begin(), input.begin() + end, '\n');
      return atLine(static_cast<int>(std::min<std::ptrdiff_t>(breaks, INT_MAX - 1)) + 1, problem);
    }
    return atLine(lineOf(parser.problem_mark), problem);
  }

  // Resolves the scalar now in `out` (kind, value) by its tag and style.
  bool resolve(std::string_view tag, bool plain) {
    const Result<detail::Scalar> scalar = detail::resolveScalar(tag, out.text, plain);
    if (!scalar) return refuse(out.line, scalar.error().message());
    const detail::Plain& p = scalar->value;
    out.quoted = scalar->quoted;
    switch (p.kind) {
      case detail::Plain::Kind::kNull:
        out.kind = Kind::kNull;
        out.text = {};
        break;
      case detail::Plain::Kind::kBool:
        out.kind = Kind::kBool;
        out.boolean = p.boolean;
        break;
      case detail::Plain::Kind::kInt:
        out.kind = Kind::kInt;
        out.integer = p.integer;
        break;
      case detail::Plain::Kind::kFloat:
        out.kind = Kind::kFloat;
        out.real = p.real;
        break;
      case detail::Plain::Kind::kText:
        out.kind = Kind::kText;
        break;
    }
    return true;
  }

  // The checks every node event passes, read or replayed: where keys go, the
  // depth, the frames of open collections.
  bool place() {
    Frame* parent = depth > 0 ? &frames[depth - 1] : nullptr;
    out.isKey = false;
    if (out.isEnd()) {
      --depth;
      if (depth > 0) frames[depth - 1].expectKey = frames[depth - 1].mapping;
      return true;
    }
    if (parent && parent->expectKey) {
      if (out.type != Type::kScalar) return refuse(out.line, "a mapping key must be a scalar");
      if (const int first = parent->keys.add(out.text, out.line))
        return refuse(out.line, "mapping key " + quote(out.text) + " already defined at line " +
                                    std::to_string(first));
      out.isKey = true;
      parent->expectKey = false;
      return true;
    }
    if (out.type == Type::kScalar) {
      if (parent) parent->expectKey = parent->mapping;
      return true;
    }
    if (depth >= static_cast<std::size_t>(kMaxDepth))
      return refuse(out.line, "nesting deeper than " + std::to_string(kMaxDepth) + " levels");
    if (frames.size() == depth) frames.emplace_back();
    Frame& f = frames[depth++];
    f.mapping = out.type == Type::kMappingStart;
    f.expectKey = f.mapping;
    f.keys.clear();
    return true;
  }

  // Keeps the event for every anchor whose node is open, counted as a copy.
  bool keep() {
    if (Status st = anchors.keep(out, depth); !st) return refuse(out.line, st);
    return true;
  }

  bool alias(int line, std::string_view name) {
    const bool key = depth > 0 && frames[depth - 1].expectKey;
    if (Status st = anchors.alias(name, line, key); !st) return refuse(line, st);
    return true;
  }

  // The next event, or false with `error` set; `ended` once the document is done.
  bool advance() {
    for (;;) {
      if (anchors.replay(out)) return place() && keep();
      dropRaw();
      if (!yaml_parser_parse(&parser, &raw)) {
        error = parserError();
        return false;
      }
      rawSet = true;
      const int line = lineOf(raw.start_mark);
      switch (raw.type) {
        case YAML_STREAM_END_EVENT:
          ended = true;
          return true;
        case YAML_DOCUMENT_START_EVENT:
          if (documents++ > 0) return refuse(line, "a second document is not allowed");
          continue;
        case YAML_ALIAS_EVENT:
          if (!alias(line, view(raw.data.alias.anchor))) return false;
          continue;
        case YAML_SCALAR_EVENT: {
          const auto& s = raw.data.scalar;
          out = Event{};
          out.type = Type::kScalar;
          out.line = line;
          out.text = std::string_view(reinterpret_cast<const char*>(s.value), s.length);
          if (!resolve(view(s.tag), s.style == YAML_PLAIN_SCALAR_STYLE)) return false;
          if (!hold(line) || !place()) return false;
          if (s.anchor) anchors.begin(view(s.anchor), out, depth);
          return keep();
        }
        case YAML_SEQUENCE_START_EVENT:
        case YAML_MAPPING_START_EVENT: {
          const bool mapping = raw.type == YAML_MAPPING_START_EVENT;
          out = Event{};
          out.type = mapping ? Type::kMappingStart : Type::kSequenceStart;
          out.line = line;
          if (!hold(line) || !place()) return false;
          const yaml_char_t* anchor =
              mapping ? raw.data.mapping_start.anchor : raw.data.sequence_start.anchor;
          if (anchor) anchors.begin(view(anchor), out, depth);
          return keep();
        }
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT:
          out = Event{};
          out.type = raw.type == YAML_MAPPING_END_EVENT ? Type::kMappingEnd : Type::kSequenceEnd;
          out.line = line;
          return place() && keep();
        default:  // stream start, document end
          continue;
      }
    }
  }
};

Reader::Reader(std::string_view text, const Limits& limits)
    : impl_(std::make_unique<Impl>(text, limits)) {}

Reader::~Reader() = default;

Result<const Event*> Reader::next() {
  Impl& m = *impl_;
  if (!m.ok) return fail("yaml: out of memory");
  if (m.ended) return nullptr;
  try {
    if (!m.advance()) return fail(m.error);
  } catch (const std::bad_alloc&) {
    return fail("yaml: out of memory");
  }
  if (m.ended) return nullptr;
  return &m.out;
}

}  // namespace tarvo::yaml
