#include "router/admission.hpp"

namespace tarvo::router {

Admission::Admission(std::size_t total, std::size_t per_client)
    : total_(total), per_client_(per_client) {}

bool Admission::admit(Slot& slot, const std::string& client, const Evict& evict) {
  std::lock_guard lock(mutex_);
  std::size_t& mine = clients_[client];
  if (mine >= per_client_) {
    if (mine == 0) clients_.erase(client);
    return false;
  }
  // Connections already chosen to make room still count until they have gone;
  // each admission beyond the total chooses one more.
  if (active_ >= total_) {
    bool room = false;
    while (oldest_ != nullptr && !room) {
      Slot& victim = *oldest_;
      unlist(victim);
      victim.evicted = true;
      room = evict(victim);
    }
    if (!room) {
      if (mine == 0) clients_.erase(client);
      return false;
    }
  }
  ++mine;
  ++active_;
  slot.admitted = true;
  slot.client = client;
  slot.evicted = false;
  list(slot);
  return true;
}

void Admission::idle(Slot& slot) {
  std::lock_guard lock(mutex_);
  if (slot.admitted && !slot.idle && !slot.evicted) list(slot);
}

bool Admission::busy(Slot& slot) {
  std::lock_guard lock(mutex_);
  if (slot.evicted) return false;
  if (slot.idle) unlist(slot);
  return true;
}

void Admission::release(Slot& slot) {
  std::lock_guard lock(mutex_);
  if (!slot.admitted) return;
  slot.admitted = false;
  if (slot.idle) unlist(slot);
  auto it = clients_.find(slot.client);
  if (it != clients_.end() && --it->second == 0) clients_.erase(it);
  --active_;
}

std::size_t Admission::active() const {
  std::lock_guard lock(mutex_);
  return active_;
}

void Admission::list(Slot& slot) {
  slot.older = newest_;
  slot.newer = nullptr;
  (newest_ != nullptr ? newest_->newer : oldest_) = &slot;
  newest_ = &slot;
  slot.idle = true;
}

void Admission::unlist(Slot& slot) {
  (slot.older != nullptr ? slot.older->newer : oldest_) = slot.newer;
  (slot.newer != nullptr ? slot.newer->older : newest_) = slot.older;
  slot.older = slot.newer = nullptr;
  slot.idle = false;
}

}  // namespace tarvo::router
