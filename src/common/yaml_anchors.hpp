// The anchors of one YAML document and the aliases that copy them, which
// libyaml reports and leaves to its caller, and what a document may cost with
// its aliases expanded. Used by the reader (yaml_reader.cpp) on each event it
// hands on.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.hpp"
#include "common/yaml_reader.hpp"

namespace tarvo::yaml::detail {

// What one document may cost: the nodes that its reader hands on or keeps for
// an anchor, aliases expanded, each counted before it is made; and the text
// that aliases copy.
class Quota {
 public:
  Quota(std::size_t maxNodes, std::size_t copyBytes) : maxNodes_(maxNodes), copyBytes_(copyBytes) {}

  // Counts `nodes` more: "more than N nodes (aliases expanded)" beyond the limit.
  Status hold(std::size_t nodes);
  // Counts a copy of `nodes` nodes and `bytes` bytes of text: "aliases expand
  // to too much text" beyond the copy limit.
  Status copy(std::size_t nodes, std::size_t bytes);

 private:
  const std::size_t maxNodes_;
  const std::size_t copyBytes_;
  std::size_t held_ = 0;
  std::size_t copied_ = 0;
};

// The events of every anchored node are kept as they pass (a copy, counted
// against the quota), and an alias replays those of its node where it stands.
// The most recent node of a name is the one an alias means, and an alias
// inside the node it names is refused.
class Anchors {
 public:
  explicit Anchors(Quota& quota) : quota_(quota) {}

  // The node named `name` begins with `first`; `depth`: the collections open
  // now that `first` is placed (its own among them).
  void begin(std::string_view name, const Event& first, std::size_t depth);
  // Keeps `e` for every named node still open; `depth` as for begin(). The
  // nodes that `e` completes become known by their names.
  Status keep(const Event& e, std::size_t depth);
  // An alias of `name` on `line`: its node's events are replayed from the next
  // call of replay() on. `key`: the alias stands where a mapping key must be,
  // which only a scalar can be.
  Status alias(std::string_view name, int line, bool key);
  // The next replayed event into `out`, on the alias's line, its text valid
  // until the call after the last one; false once there is none.
  bool replay(Event& out);

 private:
  // An event kept for a named node, its text owned.
  struct Kept {
    Event event;
    std::string text;
  };
  struct Node {
    std::vector<Kept> events;
    std::size_t nodes = 0, bytes = 0;
  };
  struct Recording {
    std::string name;
    std::size_t depth;  // collections open when it began
    Node node;
  };

  Quota& quota_;
  std::unordered_map<std::string, std::shared_ptr<const Node>> named_;
  std::vector<Recording> open_;  // named nodes not yet complete, outermost first
  std::shared_ptr<const Node> replay_;
  std::size_t replayAt_ = 0;
  int replayLine_ = 0;
};

}  // namespace tarvo::yaml::detail
