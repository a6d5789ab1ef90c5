/*
 * Implements Admission with a global count and per-client counts under mutex_, and one intrusive
 * doubly linked list of waiting slots per network thread, each under its own mutex. admit takes
 * mutex_ and, at the total, takeOldest locks every list to find the oldest waiting slot across
 * threads; the other calls take only their own list's lock. Locks are always taken as the
 * admission's first, then lists in vector order.
 */
#include "router/admission.hpp"

#include <algorithm>

namespace tarvo::router {

void Admission::List::append(Slot& slot, Time since) {
  slot.since = since;
  slot.older = newest;
  slot.newer = nullptr;
  (newest != nullptr ? newest->newer : oldest) = &slot;
  newest = &slot;
  slot.idle = true;
}

void Admission::List::remove(Slot& slot) {
  (slot.older != nullptr ? slot.older->newer : oldest) = slot.newer;
  (slot.newer != nullptr ? slot.newer->older : newest) = slot.older;
  slot.older = slot.newer = nullptr;
  slot.idle = false;
}

Admission::Admission(std::size_t total, std::size_t perClient, std::size_t lists)
    : total_(total), perClient_(perClient) {
  // At least one list always exists, so lists_.size() - 1 in admit cannot wrap around.
  for (std::size_t i = 0; i < std::max<std::size_t>(lists, 1); ++i)
    lists_.push_back(std::make_unique<List>());
}

Admission::Slot* Admission::takeOldest() {
  std::vector<std::unique_lock<std::mutex>> held;
  // Every list is locked, in vector order, so no slot can move between idle and busy while the
  // oldest is chosen.
  for (auto& l : lists_)
    held.emplace_back(l->mutex);
  List* from = nullptr;
  for (auto& l : lists_)
    if (l->oldest != nullptr && (from == nullptr || l->oldest->since < from->oldest->since))
      from = l.get();
  if (from == nullptr) return nullptr;
  Slot* victim = from->oldest;
  from->remove(*victim);
  // The mark makes the slot's next busy() return false.
  victim->evicted = true;
  return victim;
}

bool Admission::admit(Slot& slot, const std::string& client, std::size_t list, Time now,
                      const Evict& evict) {
  std::lock_guard lock(mutex_);
  auto it = clients_.find(client);
  // The per-client limit is checked first, so a refused client never evicts anyone.
  if (it != clients_.end() && it->second >= perClient_) return false;
  // Connections already chosen to make room still count until they have gone;
  // each admission beyond the total chooses one more.
  if (active_ >= total_) {
    bool room = false;
    // Each evicted slot still counts in active_ until it is released: with total 2 and both
    // admitted, a third admission evicts the idle one and active_ becomes 3.
    while (!room) {
      Slot* victim = takeOldest();
      if (victim == nullptr) return false;
      room = evict(*victim);
    }
  }
  if (it == clients_.end()) it = clients_.emplace(client, 0).first;
  ++it->second;
  ++active_;
  slot.admitted = true;
  // A list index past the end goes to the last list.
  slot.list = static_cast<std::uint32_t>(std::min(list, lists_.size() - 1));
  List& l = *lists_[slot.list];
  std::lock_guard own(l.mutex);
  slot.evicted = false;
  l.append(slot, now);
  return true;
}

void Admission::idle(Slot& slot, Time now) {
  List& l = *lists_[slot.list];
  std::lock_guard lock(l.mutex);
  // Calling idle on a waiting slot does nothing, and an evicted slot is never put back, so it
  // cannot be chosen twice.
  if (!slot.idle && !slot.evicted) l.append(slot, now);
}

bool Admission::busy(Slot& slot) {
  List& l = *lists_[slot.list];
  std::lock_guard lock(l.mutex);
  if (slot.evicted) return false;
  if (slot.idle) l.remove(slot);
  return true;
}

void Admission::release(Slot& slot, const std::string& client) {
  std::lock_guard lock(mutex_);
  // A second release, or one for a slot never admitted, changes nothing.
  if (!slot.admitted) return;
  slot.admitted = false;
  {
    List& l = *lists_[slot.list];
    std::lock_guard own(l.mutex);
    if (slot.idle) l.remove(slot);
  }
  auto it = clients_.find(client);
  // A client's entry goes when its count reaches zero, so the map holds only clients with open
  // connections.
  if (it != clients_.end() && --it->second == 0) clients_.erase(it);
  --active_;
}

std::size_t Admission::active() const {
  std::lock_guard lock(mutex_);
  return active_;
}

}  // namespace tarvo::router
