/*
 * Counts body bytes under one mutex. take adds to the client's entry and to the overall count only
 * when both the total and that client's share still have room, and give subtracts from both,
 * clamping at zero. The peak held since the last full return is kept, so give can report when a
 * large burst has just drained.
 */
#include "router/body_budget.hpp"

#include <algorithm>

namespace tarvo::router {

BodyBudget::BodyBudget(std::uint64_t total, std::uint64_t perClient, std::uint64_t trimAfter)
    : total_(total), perClient_(perClient), trimAfter_(trimAfter) {}

bool BodyBudget::take(const std::string& client, std::uint64_t n) {
  if (n == 0) return true;
  std::lock_guard lock(mutex_);
  if (n > total_ - held_) return false;
  auto it = clients_.find(client);
  const std::uint64_t mine = it == clients_.end() ? 0 : it->second;
  // Example: perClient 100, a client already holding 70 and n 40 leaves room for 30, so the take
  // is refused and nothing changes.
  if (n > perClient_ - std::min(mine, perClient_)) return false;
  if (it == clients_.end())
    clients_.emplace(client, n);
  else
    it->second += n;
  held_ += n;
  high_ = std::max(high_, held_);
  return true;
}

bool BodyBudget::give(const std::string& client, std::uint64_t n) {
  if (n == 0) return false;
  std::lock_guard lock(mutex_);
  if (auto it = clients_.find(client); it != clients_.end()) {
    it->second -= std::min(it->second, n);
    if (it->second == 0) clients_.erase(it);
  }
  held_ -= std::min(held_, n);
  if (held_ != 0) return false;
  const bool burst = high_ >= trimAfter_;
  high_ = 0;
  return burst;
}

std::uint64_t BodyBudget::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

std::uint64_t BodyBudget::heldBy(const std::string& client) const {
  std::lock_guard lock(mutex_);
  auto it = clients_.find(client);
  return it == clients_.end() ? 0 : it->second;
}

}  // namespace tarvo::router
