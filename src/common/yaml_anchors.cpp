/*
 * Tracks what a document costs and records the events of anchored nodes so that an alias can
 * replay them. The reader calls begin() when an anchored node starts and keep() for every event.
 * It calls alias() on an alias, then replay() yields the copied events until it returns false.
 * Completed nodes are shared and immutable, so a replay keeps its node even if the name is
 * redefined meanwhile.
 */
#include "common/yaml_anchors.hpp"

#include <algorithm>
#include <utility>

namespace tarvo::yaml::detail {

Status Quota::hold(std::size_t nodes) {
  // Subtracting the clamped count keeps the remaining room from wrapping below zero: with a limit
  // of 100 and 98 held, asking for 3 fails because 3 > 2.
  if (nodes > maxNodes_ - std::min(held_, maxNodes_))
    return fail("more than " + std::to_string(maxNodes_) + " nodes (aliases expanded)");
  held_ += nodes;
  return {};
}

Status Quota::copy(std::size_t nodes, std::size_t bytes) {
  if (Status st = hold(nodes); !st) return st;
  copied_ += bytes;
  if (copied_ > copyBytes_) return fail("aliases expand to too much text");
  return {};
}

void Anchors::begin(std::string_view name, const Event& first, std::size_t depth) {
  // An alias inside refers to this node, not to an earlier one of the name.
  named_.erase(std::string(name));
  // The node's own events are kept from here; a scalar is complete at once.
  open_.push_back(Recording{std::string(name), first.isStart() ? depth - 1 : depth, {}});
}

Status Anchors::keep(const Event& e, std::size_t depth) {
  if (open_.empty()) return {};
  for (auto& r : open_) {
    // End events are recorded but charged nothing; each open recording charges the quota on its
    // own, so an event inside two anchored nodes is paid twice.
    if (!e.isEnd())
      if (Status st = quota_.copy(1, e.text.size()); !st) return st;
    r.node.events.push_back(Kept{e, std::string(e.text)});
    if (!e.isEnd()) {
      ++r.node.nodes;
      r.node.bytes += e.text.size();
    }
  }
  // The named nodes that this event completes.
  while (!open_.empty() && open_.back().depth == depth &&
         (e.isEnd() || open_.back().node.events.size() == 1)) {
    // A collection was begun at depth - 1, so its end event, placed after the depth drops,
    // matches; a scalar matches on its first event.
    Recording done = std::move(open_.back());
    open_.pop_back();
    named_.insert_or_assign(std::move(done.name),
                            std::make_shared<const Node>(std::move(done.node)));
  }
  return {};
}

Status Anchors::alias(std::string_view name, int line, bool key) {
  const auto it = named_.find(std::string(name));
  if (it == named_.end()) {
    const bool open =
        std::ranges::any_of(open_, [&](const Recording& r) { return r.name == name; });
    return fail(open ? "alias refers to a node that contains it"
                     : "the referenced anchor is not defined");
  }
  const Node& n = *it->second;
  if (key && n.events.front().event.type != Event::Type::kScalar)
    return fail("a mapping key must be a scalar");
  if (Status st = quota_.copy(n.nodes, n.bytes); !st) return st;
  replay_ = it->second;
  replayAt_ = 0;
  replayLine_ = line;
  return {};
}

bool Anchors::replay(Event& out) {
  if (!replay_) return false;
  if (replayAt_ == replay_->events.size()) {
    // The last event's text lives in this node, so it stays valid until this call drops the
    // reference.
    replay_.reset();
    return false;
  }
  // The copy stands where the alias does.
  const Kept& k = replay_->events[replayAt_++];
  out = k.event;
  out.text = k.text;
  out.line = replayLine_;
  return true;
}

}  // namespace tarvo::yaml::detail
