// Tickets for the routes that a browser's EventSource calls, which cannot send
// the Authorization header: a signed-in client asks for one (POST, with its
// token), then names it in the live route's query. A ticket is random, good
// for kTicketLife and for one use, so that one seen later (in a proxy's log, a
// browser's history) opens nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace tarvo::helper {

inline constexpr std::chrono::seconds kTicketLife{30};
// Unused tickets held at once; beyond them "too many tickets" (kBusy).
inline constexpr std::size_t kMaxTickets = 1024;

// 32 random bytes in hexadecimal.
Result<std::string> issueTicket();
// True once for a ticket issued less than kTicketLife ago; it is gone then.
bool redeemTicket(std::string_view ticket);

}  // namespace tarvo::helper
