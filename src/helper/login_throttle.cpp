#include "helper/login_throttle.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <unordered_map>

namespace tarvo::helper {
namespace {

// Addresses remembered at most; beyond it those that no longer matter go first,
// then the one seen longest ago.
constexpr std::size_t kMaxTracked = 10'000;

struct Entry {
  std::int64_t window_start = 0;  // the minute in which failures are counted
  int failures = 0;               // within that minute
  int in_flight = 0;              // attempts under way
  int lockouts = 0;               // in a row, for the doubling
  std::int64_t locked_until = 0;
  std::int64_t last_seen = 0;
};

struct Throttle {
  std::mutex mutex;
  std::unordered_map<std::string, Entry> entries;
  std::function<std::int64_t()> clock;

  std::int64_t now() const {
    if (clock) return clock();
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  // An entry that keeps nothing worth keeping.
  static bool spent(const Entry& e, std::int64_t now) {
    return e.in_flight == 0 && now >= e.locked_until && now - e.window_start >= kLoginWindow &&
           (e.lockouts == 0 || now - e.locked_until >= kLongestLockout);
  }

  void makeRoom(std::int64_t now) {
    if (entries.size() < kMaxTracked) return;
    std::erase_if(entries, [&](const auto& kv) { return spent(kv.second, now); });
    if (entries.size() < kMaxTracked) return;
    auto oldest = entries.end();
    for (auto it = entries.begin(); it != entries.end(); ++it)
      if (it->second.in_flight == 0 &&
          (oldest == entries.end() || it->second.last_seen < oldest->second.last_seen))
        oldest = it;
    if (oldest != entries.end()) entries.erase(oldest);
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
  auto it = t.entries.find(a.client_);
  if (it == t.entries.end()) {
    t.makeRoom(now);
    it = t.entries.emplace(a.client_, Entry{.window_start = now}).first;
  }
  Entry& e = it->second;
  e.last_seen = now;
  if (now < e.locked_until) {
    a.retry_after_ = e.locked_until - now;
    return a;
  }
  if (now - e.window_start >= kLoginWindow) {
    e.window_start = now;
    e.failures = 0;
  }
  if (e.failures + e.in_flight >= kLoginFailures) {
    // As many attempts are under way as the address has failures left.
    a.retry_after_ = 1;
    return a;
  }
  ++e.in_flight;
  a.admitted_ = true;
  a.open_ = true;
  return a;
}

LoginAttempt::LoginAttempt(LoginAttempt&& other) noexcept
    : client_(std::move(other.client_)),
      admitted_(other.admitted_),
      open_(other.open_),
      retry_after_(other.retry_after_) {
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
  auto it = t.entries.find(client_);
  if (it == t.entries.end()) return;
  Entry& e = it->second;
  const std::int64_t now = t.now();
  e.in_flight = std::max(0, e.in_flight - 1);
  if (outcome == kSuccess) {
    e.failures = 0;
    e.lockouts = 0;
    e.locked_until = 0;
  } else if (outcome == kFailure) {
    if (now - e.window_start >= kLoginWindow) {
      e.window_start = now;
      e.failures = 0;
    }
    if (++e.failures >= kLoginFailures) {
      // A long quiet spell since the last lockout starts the doubling afresh.
      if (e.lockouts > 0 && now - e.locked_until >= kLongestLockout) e.lockouts = 0;
      std::int64_t lockout = kFirstLockout;
      for (int i = 0; i < e.lockouts && lockout < kLongestLockout; ++i)
        lockout *= 2;
      e.locked_until = now + std::min(lockout, kLongestLockout);
      ++e.lockouts;
      e.failures = 0;
      e.window_start = now;
    }
  }
  if (e.in_flight == 0 && e.failures == 0 && e.lockouts == 0) t.entries.erase(it);
}

namespace testing {
void resetLoginThrottle(std::function<std::int64_t()> clock) {
  Throttle& t = throttle();
  std::lock_guard lock(t.mutex);
  t.entries.clear();
  t.clock = std::move(clock);
}
}  // namespace testing

}  // namespace tarvo::helper
