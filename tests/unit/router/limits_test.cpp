// The front door's bookkeeping on its own: the body budget and its shares, who
// may hold a connection and who makes room, and the request reader's limits on
// what a body and its chunked framing may take, whatever the bytes' arrival.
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
#include "router/request_reader.hpp"

namespace tarvo::router {
namespace {

namespace bhttp = boost::beast::http;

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

// A memory that counts what the reader took.
struct Memory final : BodyMemory {
  std::uint64_t held = 0;
  std::uint64_t limit = ~std::uint64_t{0};
  bool takeBody(std::uint64_t n) override {
    if (held + n > limit) return false;
    held += n;
    return true;
  }
};

struct Parsed {
  boost::system::error_code ec;
  std::string body;
  std::uint64_t reserved = 0;
  bool done = false;
};

// Feeds the bytes in pieces of `piece` (0: all at once), as reads would bring them.
Parsed parse(std::string_view wire, std::size_t piece = 0, bool charge = true,
             std::uint64_t* held = nullptr) {
  http::Request req;
  Parsed out;
  Memory memory;
  RequestReader p(req, memory, out.reserved);
  p.header_limit(8 * 1024);
  p.limit(600'000);
  p.chunk_limit(4 * 1024);
  p.charge(charge);
  std::string buffered;
  std::size_t at = 0;
  while (!p.is_done()) {
    if (at < wire.size()) {
      const std::size_t n = piece == 0 ? wire.size() - at : std::min(piece, wire.size() - at);
      buffered.append(wire.substr(at, n));
      at += n;
    }
    out.ec = {};
    const std::size_t used = p.feed(buffered.data(), buffered.size(), out.ec);
    buffered.erase(0, used);
    if (out.ec == bhttp::error::need_more && at < wire.size()) continue;
    if (out.ec) break;
    if (used == 0 && at == wire.size()) break;
  }
  out.done = p.is_done();
  out.body = req.body;
  if (held != nullptr) *held = memory.held;
  return out;
}

TEST(RequestReader, ChunkLinesAndTrailersAreLimitedHoweverTheBytesArrive) {
  const std::string head = "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string body;
    bool refused;
  } cases[] = {
      {"a short extension", "3;a=b\r\nabc\r\n0\r\n\r\n", false},
      {"an extension of 5,000 bytes", "3;e=" + std::string(5000, 'x') + "\r\nabc\r\n0\r\n\r\n",
       true},
      {"an extension of the last chunk", "0;e=" + std::string(5000, 'x') + "\r\n\r\n", true},
      {"zeros before the size", std::string(5000, '0') + "3\r\nabc\r\n0\r\n\r\n", true},
      {"a line just within", "3;e=" + std::string(4088, 'x') + "\r\nabc\r\n0\r\n\r\n", false},
      {"a trailer of 6,000 bytes", "3\r\nabc\r\n0\r\nX-T: " + std::string(6000, 'y') + "\r\n\r\n",
       true},
      {"trailers of 4 KiB together",
       "3\r\nabc\r\n0\r\nX-A: " + std::string(2100, 'y') + "\r\nX-B: " + std::string(2100, 'y') +
           "\r\n\r\n",
       true},
      {"a short trailer", "3\r\nabc\r\n0\r\nX-T: y\r\n\r\n", false},
  };
  for (const Case& c : cases) {
    // In one read as in small ones (the server refuses what waits unfinished
    // in its buffer beyond the limit on its own; here whole lines in one piece
    // matter).
    for (std::size_t piece : {std::size_t{0}, std::size_t{16 * 1024}}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      Parsed p = parse(head + c.body, piece);
      if (c.refused) {
        EXPECT_TRUE(p.ec == bhttp::error::bad_chunk_extension || p.ec == bhttp::error::bad_field)
            << p.ec.message();
      } else {
        EXPECT_FALSE(p.ec) << p.ec.message();
        EXPECT_TRUE(p.done);
        EXPECT_EQ(p.body, "abc");
      }
    }
  }
}

TEST(RequestReader, ABodyTakesFromTheBudgetAsItsBytesArrive) {
  const std::string head = "POST /x HTTP/1.1\r\nContent-Length: 100000\r\n\r\n";
  // The head alone takes nothing, whatever it announces.
  std::uint64_t held = 0;
  Parsed p = parse(head, 0, true, &held);
  EXPECT_EQ(held, 0u);
  EXPECT_FALSE(p.done);
  // Part of it: at most twice what arrived.
  p = parse(head + std::string(20000, 'a'), 0, true, &held);
  EXPECT_EQ(held, p.reserved);
  EXPECT_GE(held, 20000u);
  EXPECT_LE(held, 40000u);
  // All of it in small reads: never more than announced.
  p = parse(head + std::string(100000, 'a'), 1000, true, &held);
  EXPECT_TRUE(p.done);
  EXPECT_EQ(p.body.size(), 100000u);
  EXPECT_EQ(held, 100000u);
  // Chunked, nothing announced: doubling stops at the limit.
  std::string chunked = "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 5; ++i)
    chunked += "1d4c0\r\n" + std::string(120'000, 'c') + "\r\n";
  p = parse(chunked + "0\r\n\r\n", 16 * 1024, true, &held);
  EXPECT_TRUE(p.done) << p.ec.message();
  EXPECT_EQ(p.body.size(), 600'000u);
  EXPECT_EQ(held, 600'000u);
  // Not charged: held within the connection.
  p = parse("POST /x HTTP/1.1\r\nContent-Length: 4000\r\n\r\n" + std::string(4000, 'b'), 0, false,
            &held);
  EXPECT_TRUE(p.done);
  EXPECT_EQ(held, 0u);
  EXPECT_EQ(p.reserved, 0u);
}

}  // namespace
}  // namespace tarvo::router
