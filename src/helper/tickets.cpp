/*
 * Issues one-use tickets and redeems them against a process-wide map from ticket to its end,
 * guarded by one mutex. Issuing drops expired entries first, then refuses once kMaxTickets are
 * held. Redeeming erases a found ticket whether fresh or expired, so a second redeem of the same
 * ticket returns false.
 */
#include "helper/tickets.hpp"

#include <sodium.h>

#include <array>
#include <map>
#include <mutex>

namespace tarvo::helper {
namespace {

using Clock = std::chrono::steady_clock;

std::mutex ticketsMu;
std::map<std::string, Clock::time_point, std::less<>> tickets;  // ticket -> its end

void dropExpired(Clock::time_point now) {
  std::erase_if(tickets, [&](const auto& t) { return t.second <= now; });
}

}  // namespace

Result<std::string> issueTicket() {
  // sodium_init runs once, on the first issue, and its failure holds for the rest of the process.
  static const bool ready = sodium_init() >= 0;
  if (!ready) return fail("random numbers not available");
  std::array<unsigned char, 32> raw{};
  randombytes_buf(raw.data(), raw.size());
  std::array<char, 65> hex{};
  sodium_bin2hex(hex.data(), hex.size(), raw.data(), raw.size());
  const auto now = Clock::now();
  std::lock_guard lock(ticketsMu);
  dropExpired(now);
  if (tickets.size() >= kMaxTickets) return fail("too many tickets", ErrorKind::kBusy);
  std::string ticket(hex.data(), 64);
  tickets.emplace(ticket, now + kTicketLife);
  return ticket;
}

bool redeemTicket(std::string_view ticket) {
  const auto now = Clock::now();
  std::lock_guard lock(ticketsMu);
  auto it = tickets.find(ticket);
  if (it == tickets.end()) return false;
  const bool fresh = it->second > now;
  tickets.erase(it);
  return fresh;
}

}  // namespace tarvo::helper
