// The YAML reader as a stream of events: what the settings tree is built from,
// and what the strict binder reads a record from without building a tree.
//
// Every rule of parse() (yaml_tree.hpp) is applied here, so both readers share
// them: one document only, scalars resolved by the core schema, mapping keys
// that are scalars and never repeat, nesting and node limits, and aliases that
// arrive as copies of the events of the node they name, counted before they
// are copied.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "common/error.hpp"
#include "common/yaml_tree.hpp"

namespace tarvo::yaml {

struct Event {
  enum class Type { kScalar, kSequenceStart, kSequenceEnd, kMappingStart, kMappingEnd };

  Type type = Type::kScalar;
  int line = 0;  // 1-based source line
  // Scalars, resolved as in a tree's Node: the kind with its value, the source
  // text ("" for a null), and whether the scalar was quoted or tagged as text.
  Node::Kind kind = Node::Kind::kNull;
  bool boolean = false;
  std::int64_t integer = 0;
  double real = 0;
  bool quoted = false;
  std::string_view text;  // valid until the next call of next()
  // The scalar is a mapping key (keys are always scalars).
  bool isKey = false;

  bool isStart() const { return type == Type::kSequenceStart || type == Type::kMappingStart; }
  bool isEnd() const { return type == Type::kSequenceEnd || type == Type::kMappingEnd; }
};

class Reader {
 public:
  explicit Reader(std::string_view text, const Limits& limits = {});
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The next event of the document, or nullptr once it has ended (an empty
  // document has no event at all). The event stays valid until the next call.
  // Failures carry the messages of parse(), "yaml: line 3: ...".
  Result<const Event*> next();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvo::yaml
