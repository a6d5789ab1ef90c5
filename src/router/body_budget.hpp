// The memory that request bodies hold at once, shared by every connection.
//
// A body takes from it as its bytes arrive (its buffer grows with them, at
// most doubling), never what a head merely announces, and gives it back when
// its request ends. One client address holds at most its share, so that no
// address can take what the others need.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tarvo::router {

class BodyBudget {
 public:
  // `total` for all addresses together, `perClient` for one; once everything
  // held is back after `trimAfter` or more was held at once, give() says so.
  BodyBudget(std::uint64_t total, std::uint64_t perClient, std::uint64_t trimAfter);

  // Takes n more bytes for the client; false (nothing taken) when that would
  // pass the total or the client's share.
  bool take(const std::string& client, std::uint64_t n);
  // Gives back n bytes the client took. True when that was the last of a burst
  // that held trimAfter or more: freed memory can go back to the system.
  bool give(const std::string& client, std::uint64_t n);

  std::uint64_t held() const;
  std::uint64_t heldBy(const std::string& client) const;

 private:
  const std::uint64_t total_;
  const std::uint64_t perClient_;
  const std::uint64_t trimAfter_;
  mutable std::mutex mutex_;
  std::uint64_t held_ = 0;
  std::uint64_t high_ = 0;  // the most held since everything was last given back
  std::unordered_map<std::string, std::uint64_t> clients_;
};

}  // namespace tarvo::router
