// Failed log-ins counted per client address, so that passwords cannot be
// guessed at the speed of the network: after kLoginFailures failures within
// kLoginWindow an address is refused for a while, twice as long each time it
// comes back to it (kFirstLockout up to kLongestLockout); a successful log-in
// clears its count. Log-ins of one address also never run more at once than it
// has failures left, so a burst sent at once cannot slip past the count.
//
// The address is the connection's peer, never a header a client can set.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tarvo::helper {

inline constexpr int kLoginFailures = 5;
inline constexpr std::int64_t kLoginWindow = 60;          // seconds
inline constexpr std::int64_t kFirstLockout = 60;         // seconds
inline constexpr std::int64_t kLongestLockout = 15 * 60;  // seconds

// One log-in attempt of a client address, from before the password is checked
// to its outcome. An attempt that ends with neither succeeded() nor failed()
// (a body that does not bind, a store failure) counts for nothing.
class LoginAttempt {
 public:
  static LoginAttempt begin(std::string_view client);
  LoginAttempt(LoginAttempt&& other) noexcept;
  LoginAttempt& operator=(LoginAttempt&&) = delete;
  ~LoginAttempt();

  // False while the address is refused; the attempt must not go on then.
  bool admitted() const { return admitted_; }
  // Whole seconds until the address may try again (when not admitted).
  std::int64_t retryAfter() const { return retry_after_; }

  void succeeded();
  void failed();

 private:
  LoginAttempt() = default;
  void end(int outcome);

  std::string client_;
  bool admitted_ = false;
  bool open_ = false;
  std::int64_t retry_after_ = 0;
};

namespace testing {
// Forgets every address and replaces the clock (whole seconds, steady; empty:
// the real one).
void resetLoginThrottle(std::function<std::int64_t()> clock = {});
}  // namespace testing

}  // namespace tarvo::helper
