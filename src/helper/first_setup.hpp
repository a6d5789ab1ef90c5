// The first start without a shell: while the gateway has no administrator
// account (ADMIN_PASSWORD not given), a one-time setup code lets the person at
// the device set the password from the page. The code is made and kept by root
// (a file only root reads) and shown only where someone with the device at
// hand or a login on it can read it: the service's log, the local console's
// banner and the message of the day. The page's request proves the code; the
// code is compared where it is kept and never travels back to the front.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace tarvo::helper {

// The code as shown: 12 characters of an alphabet without look-alikes (no 0/O,
// 1/I/L, U), in groups of four: "K7QF-3MZD-W9RX" (about 59 bits).
inline constexpr std::size_t kSetupCodeChars = 12;
// The longest code text a request may carry (blanks and dashes included).
inline constexpr std::size_t kMaxSetupCodeText = 64;

// The code as typed made comparable: letters in upper case, blanks and dashes
// dropped; empty when anything else is in it or it is too long.
std::string normalizeSetupCode(std::string_view typed);

// At start, after the account store: with an account, any code and banners of
// an earlier start are removed; without one, the code is kept or made and
// shown. Failures are logged: the service serves all the same.
void offerSetup();

// Whether the code matches the one kept; false also when none is kept.
Result<bool> CheckSetupCode(std::string_view typed);

// Removes the code and its banners (absent ones are no failure).
Status ClearSetupCode();

// The executor's side of the three operations.
Status prepareSetupCodeHere();
Result<bool> checkSetupCodeHere(std::string_view normalized);
Status clearSetupCodeHere();

}  // namespace tarvo::helper
