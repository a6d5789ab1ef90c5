#include "common/yaml_anchors.hpp"

#include <algorithm>
#include <utility>

namespace tarvo::yaml::detail {

Status Quota::hold(std::size_t nodes) {
  if (nodes > max_nodes_ - std::min(held_, max_nodes_))
    return fail("more than " + std::to_string(max_nodes_) + " nodes (aliases expanded)");
  held_ += nodes;
  return {};
}

Status Quota::copy(std::size_t nodes, std::size_t bytes) {
  if (Status st = hold(nodes); !st) return st;
  copied_ += bytes;
  if (copied_ > copy_bytes_) return fail("aliases expand to too much text");
  return {};
}

void Anchors::begin(std::string_view name, const Event& first, std::size_t depth) {
  // An alias inside refers to this node, not to an earlier one of the name.
  named_.erase(std::string(name));
  // The node's own events are kept from here; a scalar is complete at once.
  open_.push_back(Recording{std::string(name), first.is_start() ? depth - 1 : depth, {}});
}

Status Anchors::keep(const Event& e, std::size_t depth) {
  if (open_.empty()) return {};
  for (auto& r : open_) {
    if (!e.is_end())
      if (Status st = quota_.copy(1, e.text.size()); !st) return st;
    r.node.events.push_back(Kept{e, std::string(e.text)});
    if (!e.is_end()) {
      ++r.node.nodes;
      r.node.bytes += e.text.size();
    }
  }
  // The named nodes that this event completes.
  while (!open_.empty() && open_.back().depth == depth &&
         (e.is_end() || open_.back().node.events.size() == 1)) {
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
  replay_at_ = 0;
  replay_line_ = line;
  return {};
}

bool Anchors::replay(Event& out) {
  if (!replay_) return false;
  if (replay_at_ == replay_->events.size()) {
    replay_.reset();
    return false;
  }
  // The copy stands where the alias does.
  const Kept& k = replay_->events[replay_at_++];
  out = k.event;
  out.text = k.text;
  out.line = replay_line_;
  return true;
}

}  // namespace tarvo::yaml::detail
