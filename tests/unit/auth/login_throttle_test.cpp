// The log-in throttle on a clock of its own: the count per address, the lock-out
// that doubles, what clears it, and attempts sent at once.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "helper/login_throttle.hpp"

namespace {

using tarvo::helper::LoginAttempt;

class LoginThrottle : public ::testing::Test {
 protected:
  void SetUp() override {
    tarvo::helper::testing::resetLoginThrottle([this] { return now_; });
  }
  void TearDown() override { tarvo::helper::testing::resetLoginThrottle(); }

  // One whole attempt; the seconds to wait when it is refused, else 0.
  std::int64_t fail(const char* client = "10.0.0.1") {
    auto a = LoginAttempt::begin(client);
    if (!a.admitted()) return a.retryAfter();
    a.failed();
    return 0;
  }
  bool succeed(const char* client = "10.0.0.1") {
    auto a = LoginAttempt::begin(client);
    if (!a.admitted()) return false;
    a.succeeded();
    return true;
  }

  std::int64_t now_ = 1'000;
};

TEST_F(LoginThrottle, FiveFailuresWithinAMinuteLockTheAddressOutForLongerEachTime) {
  for (std::int64_t lockout : {60, 120, 240, 480, 900, 900}) {
    SCOPED_TRACE(lockout);
    for (int i = 0; i < 5; ++i)
      EXPECT_EQ(fail(), 0);
    EXPECT_EQ(fail(), lockout);
    EXPECT_FALSE(succeed());  // the right password waits as well
    EXPECT_TRUE(succeed("10.0.0.2"));
    now_ += lockout - 1;
    EXPECT_EQ(fail(), 1);
    now_ += 1;
  }
}

TEST_F(LoginThrottle, FailuresSpreadOverMoreThanAMinuteAreNotLockedOut) {
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(fail(), 0) << i;
    now_ += 16;  // four within any minute
  }
}

TEST_F(LoginThrottle, ASuccessClearsTheCountAndTheDoubling) {
  for (int i = 0; i < 5; ++i)
    (void)fail();
  now_ += 60;
  EXPECT_TRUE(succeed());
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(fail(), 0);
  EXPECT_EQ(fail(), 60);  // not 120
}

TEST_F(LoginThrottle, AQuietSpellAfterALockOutStartsTheDoublingAfresh) {
  for (int i = 0; i < 5; ++i)
    (void)fail();
  now_ += 60 + 15 * 60;
  for (int i = 0; i < 5; ++i)
    (void)fail();
  EXPECT_EQ(fail(), 60);
}

TEST_F(LoginThrottle, AttemptsUnderWayCountAndThoseWithoutOutcomeCountForNothing) {
  std::vector<LoginAttempt> open;
  for (int i = 0; i < 5; ++i) {
    open.push_back(LoginAttempt::begin("10.0.0.1"));
    EXPECT_TRUE(open.back().admitted());
  }
  auto sixth = LoginAttempt::begin("10.0.0.1");
  EXPECT_FALSE(sixth.admitted());
  EXPECT_EQ(sixth.retryAfter(), 1);
  open.clear();  // ended without an outcome: a body that did not bind, say
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(fail(), 0);
  EXPECT_EQ(fail(), 60);
}

TEST_F(LoginThrottle, StillCountsWhenFarMoreAddressesHaveFailedThanAreKept) {
  // The administrator's address, known from a log-in, is not held by the brake
  // that so many failures engage; its own count still holds it.
  EXPECT_TRUE(succeed("10.9.9.9"));
  for (int i = 0; i < 30'000; ++i) {
    std::string client = "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250);
    (void)fail(client.c_str());
    now_ += i % 100 == 0 ? 1 : 0;
  }
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(fail("10.9.9.9"), 0);
  EXPECT_EQ(fail("10.9.9.9"), 60);
}

TEST_F(LoginThrottle, ALockedAddressIsKeptWhileThousandsOfOthersFail) {
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(fail("10.0.0.1"), 0);
  for (int i = 0; i < 10'050; ++i) {
    std::string client = "10.2." + std::to_string(i / 250) + "." + std::to_string(i % 250);
    (void)fail(client.c_str());
  }
  now_ += 6;
  EXPECT_EQ(fail("10.0.0.1"), 54);
  EXPECT_FALSE(succeed("10.0.0.1"));
}

TEST_F(LoginThrottle, ATableFullOfLockedAddressesMakesNewOnesWait) {
  tarvo::helper::testing::resetLoginThrottle([this] { return now_; }, 4);
  EXPECT_TRUE(succeed("10.0.0.9"));  // known from a log-in
  for (int a = 1; a <= 4; ++a) {
    const std::string client = "10.0.0." + std::to_string(a);
    for (int i = 0; i < 5; ++i)
      EXPECT_EQ(fail(client.c_str()), 0);
    now_ += 10;
  }
  // The first lock-out ends 60 s after it began, 20 s from now.
  EXPECT_EQ(fail("10.0.0.5"), 20);
  EXPECT_EQ(fail("10.0.0.1"), 20);
  EXPECT_EQ(fail("10.0.0.4"), 50);
  EXPECT_TRUE(succeed("10.0.0.9"));  // still counted, beyond the table's size
  now_ += 20;
  EXPECT_EQ(fail("10.0.0.5"), 0);  // the first lock-out has ended
  EXPECT_EQ(fail("10.0.0.2"), 10);
}

TEST_F(LoginThrottle, FailuresSpreadOverManyAddressesEngageABrakeOnUnknownOnes) {
  EXPECT_TRUE(succeed("10.0.0.9"));  // the administrator's address
  auto spread = [](int i) {
    return "10.3." + std::to_string(i / 250) + "." + std::to_string(i % 250);
  };
  // Fifty failures within a minute from fifty addresses, one each.
  for (int i = 0; i < tarvo::helper::kBrakeFailures; ++i) {
    EXPECT_EQ(fail(spread(i).c_str()), 0) << i;
    now_ += i % 2;
  }
  // Every unknown address now shares one attempt per 12 s; so do fresh ones.
  EXPECT_EQ(fail(spread(100).c_str()), 0);
  EXPECT_EQ(fail(spread(101).c_str()), 12);
  EXPECT_EQ(fail(spread(1).c_str()), 12);
  EXPECT_FALSE(succeed(spread(102).c_str()));  // the right password waits as well
  // The known address goes on, held only by its own count.
  EXPECT_TRUE(succeed("10.0.0.9"));
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(fail("10.0.0.9"), 0);
  EXPECT_TRUE(succeed("10.0.0.9"));
  // Guesses spread over a thousand addresses for ten minutes get no further
  // than one address would, one every 12 s after the one just taken (5 a
  // minute, where unbraked they would have been 1,200), and the failures keep
  // the brake on.
  int guesses = 0;
  for (int s = 0; s < 600; ++s, ++now_)
    for (int k = 0; k < 2; ++k)
      guesses += fail(spread(200 + (2 * s + k) % 1000).c_str()) == 0 ? 1 : 0;
  EXPECT_EQ(guesses, 49);
  // A minute without a failure lifts it.
  now_ += 60;
  EXPECT_TRUE(succeed(spread(103).c_str()));
  EXPECT_EQ(fail(spread(104).c_str()), 0);
  EXPECT_EQ(fail(spread(105).c_str()), 0);
}

TEST_F(LoginThrottle, ParallelFailuresOfOneAddressAreCountedOnceEach) {
  // Threads failing from one address at once, each also logging in from an
  // address of its own: exactly the allowed failures get through before the
  // lock-out, and the other addresses are never held up by it.
  constexpr int kThreads = 8, kEach = 20;
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&admitted, t] {
      const std::string own = "10.0.1." + std::to_string(t);
      for (int i = 0; i < kEach; ++i) {
        if (auto a = LoginAttempt::begin("10.0.0.9"); a.admitted()) {
          ++admitted;
          a.failed();
        }
        auto mine = LoginAttempt::begin(own);
        EXPECT_TRUE(mine.admitted());
        mine.succeeded();
      }
    });
  for (auto& th : threads)
    th.join();
  EXPECT_EQ(admitted.load(), tarvo::helper::kLoginFailures);
}

}  // namespace
