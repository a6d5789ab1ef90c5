// Failed password checks counted per client address, so that passwords cannot
// be guessed at the speed of the network: after kLoginFailures failures within
// kLoginWindow an address is refused for a while, twice as long each time it
// comes back to it (kFirstLockout up to kLongestLockout); a successful check
// clears its count. Checks of one address also never run more at once than it
// has failures left, so a burst sent at once cannot slip past the count. The
// log-in and the password change's check of the current password count alike.
//
// Guesses spread over many addresses meet a brake: once kBrakeFailures checks
// of all addresses together have failed within kLoginWindow, every address
// that has not passed a check lately shares what one address may try, one
// attempt per kBrakeSpacing, until a whole kLoginWindow passes without a
// failure. Addresses that passed a check (the administrator's) are not held by
// the brake, only by their own count.
//
// An address under a lock-out is never forgotten before its lock-out ends: when
// the table of addresses is full of them, a new address waits.
//
// The address is the connection's peer, never a header a client can set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tarvo::helper {

inline constexpr int kLoginFailures = 5;
inline constexpr std::int64_t kLoginWindow = 60;          // seconds
inline constexpr std::int64_t kFirstLockout = 60;         // seconds
inline constexpr std::int64_t kLongestLockout = 15 * 60;  // seconds
inline constexpr int kBrakeFailures = 50;
inline constexpr std::int64_t kBrakeSpacing = kLoginWindow / kLoginFailures;  // 12 s

// One password check of a client address, from before the password is checked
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
  std::int64_t retryAfter() const { return retryAfter_; }

  void succeeded();
  void failed();

 private:
  LoginAttempt() = default;
  void end(int outcome);

  std::string client_;
  bool admitted_ = false;
  bool open_ = false;
  std::int64_t retryAfter_ = 0;
};

namespace testing {
// Forgets every address and the brake, and replaces the clock (whole seconds,
// steady; empty: the real one) and the number of addresses counted at most (0:
// the real one, 10,000).
void resetLoginThrottle(std::function<std::int64_t()> clock = {}, std::size_t tracked = 0);
}  // namespace testing

}  // namespace tarvo::helper
