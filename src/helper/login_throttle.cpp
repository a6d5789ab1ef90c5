#include "helper/login_throttle.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <mutex>
#include <unordered_map>

namespace tarvo::helper {
namespace {

// Addresses counted at most; beyond it those that no longer matter go first,
// then, of those under no lock-out, the one seen longest ago.
constexpr std::size_t kMaxTracked = 10'000;
// Addresses remembered for a passed check, the most recent ones.
constexpr std::size_t kMaxKnown = 1'000;

struct Entry {
  std::int64_t windowStart = 0;  // the minute in which failures are counted
  int failures = 0;              // within that minute
  int inFlight = 0;              // attempts under way
  int lockouts = 0;              // in a row, for the doubling
  std::int64_t lockedUntil = 0;
  std::int64_t lastSeen = 0;
};

struct Throttle {
  std::mutex mutex;
  std::unordered_map<std::string, Entry> entries;
  std::unordered_map<std::string, std::int64_t> known;  // address -> last passed check
  // When the last kBrakeFailures failures of all addresses happened, a ring.
  std::array<std::int64_t, kBrakeFailures> failureTimes{};
  std::uint64_t failuresSeen = 0;
  std::int64_t brakeUntil = 0;
  std::int64_t nextUnknown = 0;  // under the brake: the next attempt of an unknown address
  std::size_t maxTracked = kMaxTracked;
  std::function<std::int64_t()> clock;

  std::int64_t now() const {
    if (clock) return clock();
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  // An entry that keeps nothing worth keeping.
  static bool spent(const Entry& e, std::int64_t now) {
    return e.inFlight == 0 && now >= e.lockedUntil && now - e.windowStart >= kLoginWindow &&
           (e.lockouts == 0 || now - e.lockedUntil >= kLongestLockout);
  }

  // Room for one more address; false when every address kept is under a
  // lock-out or has an attempt under way. `wait` is then the seconds until the
  // first lock-out ends.
  bool makeRoom(std::int64_t now, std::int64_t& wait) {
    if (entries.size() < maxTracked) return true;
    std::erase_if(entries, [&](const auto& kv) { return spent(kv.second, now); });
    if (entries.size() < maxTracked) return true;
    auto oldest = entries.end();
    wait = std::numeric_limits<std::int64_t>::max();
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      const Entry& e = it->second;
      if (now < e.lockedUntil) {
        wait = std::min(wait, e.lockedUntil - now);
      } else if (e.inFlight == 0 &&
                 (oldest == entries.end() || e.lastSeen < oldest->second.lastSeen)) {
        oldest = it;
      }
    }
    if (oldest == entries.end()) {
      wait = wait == std::numeric_limits<std::int64_t>::max() ? 1 : wait;
      return false;
    }
    entries.erase(oldest);
    return true;
  }

  void noteFailure(std::int64_t now) {
    const bool braked = now < brakeUntil;
    failureTimes[failuresSeen % kBrakeFailures] = now;
    ++failuresSeen;
    // The oldest of the last kBrakeFailures failures is the slot written next.
    const bool storm = failuresSeen >= kBrakeFailures &&
                       now - failureTimes[failuresSeen % kBrakeFailures] < kLoginWindow;
    if (braked || storm) brakeUntil = now + kLoginWindow;
  }

  void noteKnown(const std::string& client, std::int64_t now) {
    known[client] = now;
    if (known.size() <= kMaxKnown) return;
    auto oldest = std::min_element(known.begin(), known.end(), [](const auto& a, const auto& b) {
      return a.second < b.second;
    });
    known.erase(oldest);
  }
};

Throttle& throttle() {
  static Throttle t;
  return t;
}

enum Outcome { kNeither, kSuccess, kFailure };

}  // namespace

LoginAttempt LoginAttempt::begin(std::string_view client) {
  Throttle& t = throttle();
  std::lock_guard lock(t.mutex);
  const std::int64_t now = t.now();
  LoginAttempt a;
  a.client_ = client;
  const bool known = t.known.contains(a.client_);
  auto it = t.entries.find(a.client_);
  if (it == t.entries.end()) {
    // An address that passed a check may always be counted; the table grows
    // by at most the addresses remembered so.
    std::int64_t wait = 1;
    if (!t.makeRoom(now, wait) && !known) {
      a.retryAfter_ = wait;
      return a;
    }
    it = t.entries.emplace(a.client_, Entry{.windowStart = now}).first;
  }
  Entry& e = it->second;
  e.lastSeen = now;
  if (now < e.lockedUntil) {
    a.retryAfter_ = e.lockedUntil - now;
    return a;
  }
  if (now - e.windowStart >= kLoginWindow) {
    e.windowStart = now;
    e.failures = 0;
  }
  if (e.failures + e.inFlight >= kLoginFailures) {
    // As many attempts are under way as the address has failures left.
    a.retryAfter_ = 1;
    return a;
  }
  if (!known && now < t.brakeUntil) {
    // Guesses spread over many addresses: all unknown ones share one allowance.
    if (now < t.nextUnknown) {
      a.retryAfter_ = t.nextUnknown - now;
      return a;
    }
    t.nextUnknown = now + kBrakeSpacing;
  }
  ++e.inFlight;
  a.admitted_ = true;
  a.open_ = true;
  return a;
}

LoginAttempt::LoginAttempt(LoginAttempt&& other) noexcept
    : client_(std::move(other.client_)),
      admitted_(other.admitted_),
      open_(other.open_),
      retryAfter_(other.retryAfter_) {
  other.open_ = false;
}

LoginAttempt::~LoginAttempt() {
  end(kNeither);
}

void LoginAttempt::succeeded() {
  end(kSuccess);
}

void LoginAttempt::failed() {
  end(kFailure);
}

void LoginAttempt::end(int outcome) {
  if (!open_) return;
  open_ = false;
  Throttle& t = throttle();
  std::lock_guard lock(t.mutex);
  const std::int64_t now = t.now();
  if (outcome == kSuccess) t.noteKnown(client_, now);
  if (outcome == kFailure) t.noteFailure(now);
  auto it = t.entries.find(client_);
  if (it == t.entries.end()) return;
  Entry& e = it->second;
  e.inFlight = std::max(0, e.inFlight - 1);
  if (outcome == kSuccess) {
    e.failures = 0;
    e.lockouts = 0;
    e.lockedUntil = 0;
  } else if (outcome == kFailure) {
    if (now - e.windowStart >= kLoginWindow) {
      e.windowStart = now;
      e.failures = 0;
    }
    if (++e.failures >= kLoginFailures) {
      // A long quiet spell since the last lockout starts the doubling afresh.
      if (e.lockouts > 0 && now - e.lockedUntil >= kLongestLockout) e.lockouts = 0;
      std::int64_t lockout = kFirstLockout;
      for (int i = 0; i < e.lockouts && lockout < kLongestLockout; ++i)
        lockout *= 2;
      e.lockedUntil = now + std::min(lockout, kLongestLockout);
      ++e.lockouts;
      e.failures = 0;
      e.windowStart = now;
    }
  }
  if (e.inFlight == 0 && e.failures == 0 && e.lockouts == 0) t.entries.erase(it);
}

namespace testing {
void resetLoginThrottle(std::function<std::int64_t()> clock, std::size_t tracked) {
  Throttle& t = throttle();
  std::lock_guard lock(t.mutex);
  t.entries.clear();
  t.known.clear();
  t.failureTimes = {};
  t.failuresSeen = 0;
  t.brakeUntil = 0;
  t.nextUnknown = 0;
  t.maxTracked = tracked != 0 ? tracked : kMaxTracked;
  t.clock = std::move(clock);
}
}  // namespace testing

}  // namespace tarvo::helper
