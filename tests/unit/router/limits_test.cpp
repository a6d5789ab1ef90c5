// The front door's bookkeeping on its own: the body budget and its shares, and
// who may hold a connection and who makes room.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "router/admission.hpp"
#include "router/body_budget.hpp"

namespace tarvo::router {
namespace {

TEST(BodyBudget, TakesWithinTheTotalAndEachClientsShare) {
  BodyBudget b(100, 40, 60);
  struct Step {
    const char* client;
    long n;  // taken when positive, given back when negative
    bool ok;
  } steps[] = {
      {"a", 40, true},   // a whole share
      {"a", 1, false},   // beyond it
      {"b", 30, true},   //
      {"c", 40, false},  // the client's share would fit, the total would not
      {"c", 30, true},   // 100 of 100
      {"b", 1, false},   //
      {"a", -40, true},  // back again
      {"b", 10, true},   // up to its share
      {"b", 1, false},   //
      {"d", 0, true},    // nothing is always there
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.client) + " " + std::to_string(s.n));
    if (s.n >= 0)
      EXPECT_EQ(b.take(s.client, static_cast<std::uint64_t>(s.n)), s.ok);
    else
      (void)b.give(s.client, static_cast<std::uint64_t>(-s.n));
  }
  EXPECT_EQ(b.held(), 70u);
  EXPECT_EQ(b.heldBy("a"), 0u);
  EXPECT_EQ(b.heldBy("b"), 40u);
}

TEST(BodyBudget, SaysWhenTheLastOfABurstIsBack) {
  BodyBudget b(100, 100, 50);
  ASSERT_TRUE(b.take("a", 30));
  ASSERT_TRUE(b.take("b", 30));
  EXPECT_FALSE(b.give("a", 30));  // b still holds some
  EXPECT_TRUE(b.give("b", 30));   // 60 were held at once
  ASSERT_TRUE(b.take("a", 20));
  EXPECT_FALSE(b.give("a", 20));  // a small one: nothing to hand back
}

TEST(Admission, LimitsPerClientAndInAllAndTheIdleLongestMakesRoom) {
  // Two network threads, each with its list of waiting connections.
  Admission a(3, 2, 2);
  Admission::Slot s[6];
  const auto t0 = std::chrono::steady_clock::now();
  auto at = [&](int seconds) { return t0 + std::chrono::seconds(seconds); };
  std::vector<Admission::Slot*> evicted;
  auto evict = [&](Admission::Slot& v) {
    evicted.push_back(&v);
    return true;
  };
  EXPECT_TRUE(a.admit(s[0], "x", 0, at(0), evict));
  EXPECT_TRUE(a.admit(s[1], "x", 1, at(1), evict));
  EXPECT_FALSE(a.admit(s[2], "x", 0, at(2), evict));  // the client's limit
  EXPECT_TRUE(a.admit(s[2], "y", 0, at(2), evict));
  EXPECT_EQ(a.active(), 3u);

  // s[0] is busy; s[1] (other thread) has waited longer than s[2]: it makes room.
  EXPECT_TRUE(a.busy(s[0]));
  EXPECT_TRUE(a.admit(s[3], "z", 1, at(3), evict));
  EXPECT_EQ(evicted, std::vector<Admission::Slot*>{&s[1]});
  EXPECT_FALSE(a.busy(s[1]));  // it learns it when a request begins
  a.idle(s[1], at(4));         // and is never chosen twice
  // Counted until it has gone: the next admission chooses the next one. A
  // connection back from a request waits since then.
  a.idle(s[0], at(5));
  EXPECT_TRUE(a.admit(s[4], "z", 0, at(6), evict));
  EXPECT_EQ(evicted.back(), &s[2]);
  a.release(s[1], "x");
  a.release(s[2], "y");
  EXPECT_EQ(a.active(), 3u);

  // Every connection busy: refused. One that cannot be asked is passed over.
  for (int i : {0, 3, 4})
    EXPECT_TRUE(a.busy(s[i]));
  EXPECT_FALSE(a.admit(s[5], "w", 0, at(7), evict));
  a.idle(s[3], at(8));
  a.idle(s[0], at(9));
  evicted.clear();
  bool first = true;
  EXPECT_TRUE(a.admit(s[5], "w", 1, at(10), [&](Admission::Slot& v) {
    evicted.push_back(&v);
    return !std::exchange(first, false);
  }));
  EXPECT_EQ(evicted, (std::vector<Admission::Slot*>{&s[3], &s[0]}));
  a.release(s[3], "z");
  a.release(s[0], "x");
  a.release(s[4], "z");
  a.release(s[5], "w");
  a.release(s[5], "w");  // twice, or never admitted: nothing happens
  EXPECT_EQ(a.active(), 0u);
  EXPECT_TRUE(a.admit(s[0], "x", 0, at(11), evict));
  EXPECT_TRUE(a.admit(s[1], "x", 0, at(12), evict));
}

// Network threads move their connections between waiting and busy while the
// acceptor admits new ones at the total and has the oldest waiting ones
// evicted: every connection is counted once, and one that was chosen learns it.
TEST(Admission, ConcurrentMovesAndAdmissionsKeepTheCount) {
  constexpr int kThreads = 3, kEach = 20, kRounds = 2000;
  Admission a(kThreads * kEach, kThreads * kEach, kThreads);
  struct Conn : Admission::Slot {
    std::atomic<bool> told{false};  // asked to close
  };
  std::vector<std::unique_ptr<Conn>> conns;
  auto evict = [](Admission::Slot& s) {
    static_cast<Conn&>(s).told = true;
    return true;
  };
  for (int i = 0; i < kThreads * kEach; ++i) {
    conns.push_back(std::make_unique<Conn>());
    ASSERT_TRUE(a.admit(*conns.back(), "c", static_cast<std::size_t>(i % kThreads),
                        std::chrono::steady_clock::now(), evict));
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  std::atomic<int> refused{0};
  std::atomic<long> moves{0};
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      while (!stop)
        for (int i = t; i < kThreads * kEach; i += kThreads) {
          Conn& c = *conns[static_cast<std::size_t>(i)];
          if (!a.busy(c)) {
            ++refused;  // chosen to make room: it would close now
            continue;
          }
          a.idle(c, std::chrono::steady_clock::now());
          ++moves;
        }
    });
  std::vector<std::unique_ptr<Conn>> fresh;
  for (int r = 0; r < kRounds && fresh.size() < conns.size(); ++r) {
    // Each admission amid a round of moves of every thread.
    const long seen = moves;
    while (moves < seen + kThreads * kEach && refused < kThreads * kEach)
      std::this_thread::yield();
    fresh.push_back(std::make_unique<Conn>());
    if (!a.admit(*fresh.back(), "n", static_cast<std::size_t>(r % kThreads),
                 std::chrono::steady_clock::now(), evict))
      fresh.pop_back();
  }
  stop = true;
  for (auto& th : threads)
    th.join();
  // Every admission beyond the total chose one waiting connection.
  std::size_t told = 0;
  for (auto& c : conns)
    told += c->told ? 1 : 0;
  for (auto& c : fresh)
    told += c->told ? 1 : 0;
  EXPECT_EQ(told, fresh.size());
  EXPECT_EQ(a.active(), conns.size() + fresh.size());
  for (auto& c : conns)
    a.release(*c, "c");
  for (auto& c : fresh)
    a.release(*c, "n");
  EXPECT_EQ(a.active(), 0u);
}

}  // namespace
}  // namespace tarvo::router
