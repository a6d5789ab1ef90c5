// The tickets that open a live log: random, one use each, bounded in number,
// also when many connections issue and redeem them at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "helper/tickets.hpp"
#include "matchers.hpp"

namespace tarvo::helper {
namespace {

TEST(Tickets, OneUseEachAndBoundedInNumber) {
  auto a = issueTicket();
  ASSERT_THAT(a, test::IsOk());
  EXPECT_EQ(a->size(), 64u);
  EXPECT_TRUE(std::ranges::all_of(*a, [](char c) { return std::isxdigit(c) && !std::isupper(c); }));
  for (const char* never : {"", "0", "not a ticket"})
    EXPECT_FALSE(redeemTicket(never)) << never;
  EXPECT_FALSE(redeemTicket(a->substr(0, 63)));
  EXPECT_TRUE(redeemTicket(*a));
  EXPECT_FALSE(redeemTicket(*a));

  std::vector<std::string> held;
  for (std::size_t i = 0; i < kMaxTickets; ++i) {
    auto t = issueTicket();
    ASSERT_THAT(t, test::IsOk()) << i;
    held.push_back(std::move(*t));
  }
  EXPECT_THAT(issueTicket(), test::FailsWithKind(ErrorKind::kBusy));
  ASSERT_TRUE(redeemTicket(held.back()));  // a used one makes room
  held.pop_back();
  auto again = issueTicket();
  ASSERT_THAT(again, test::IsOk());
  held.push_back(std::move(*again));
  EXPECT_EQ(std::set<std::string>(held.begin(), held.end()).size(), held.size());
  for (const std::string& t : held)
    EXPECT_TRUE(redeemTicket(t));
}

// Threads issue tickets, then all of them race to redeem every ticket: each
// opens exactly once (also run under ThreadSanitizer).
TEST(Tickets, RacingRedemptionsOpenEachTicketOnce) {
  constexpr int kThreads = 8;
  constexpr int kEach = 100;  // 800 at once, within kMaxTickets
  std::vector<std::vector<std::string>> issued(kThreads);
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          auto ticket = issueTicket();
          ASSERT_THAT(ticket, test::IsOk());
          issued[t].push_back(std::move(*ticket));
        }
      });
    for (auto& t : threads)
      t.join();
  }
  std::vector<std::string> all;
  for (auto& part : issued)
    all.insert(all.end(), part.begin(), part.end());
  ASSERT_EQ(all.size(), std::size_t(kThreads * kEach));
  std::vector<std::atomic<int>> opened(all.size());
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        // Each thread starts elsewhere in the list, so that they meet on every ticket.
        for (std::size_t i = 0; i < all.size(); ++i) {
          const std::size_t k = (i + std::size_t(t) * all.size() / kThreads) % all.size();
          if (redeemTicket(all[k])) ++opened[k];
        }
      });
    for (auto& t : threads)
      t.join();
  }
  for (std::size_t k = 0; k < all.size(); ++k)
    EXPECT_EQ(opened[k].load(), 1) << all[k];
}

}  // namespace
}  // namespace tarvo::helper
