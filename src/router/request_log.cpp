/*
 * Builds the request log entry: tag, local time, status, latency, client address, method and
 * quoted path, then one numbered line for each collected error. Columns are padded by UTF-8
 * character count, and ANSI colour blocks are added only when the caller asks for them, as
 * wantColour decides for a descriptor. The client address prefers proxy headers whose entries are
 * all IP addresses.
 */
#include "router/request_log.hpp"

#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "common/file.hpp"
#include "common/quote.hpp"

namespace tarvo::router {
namespace {

constexpr std::string_view kTag = "[HTTP]";
constexpr std::string_view kReset = "\033[0m";

// The whole-unit part, then a fraction of `digits` digits without trailing zeros.
void appendFraction(std::string& out, std::uint64_t v, int digits) {
  // v 1500 with 3 digits gives "1" and the fraction "500", trimmed to "1.5". The fraction is
  // left-padded with zeros first, so 1005 gives "1.005".
  std::uint64_t scale = 1;
  for (int i = 0; i < digits; ++i)
    scale *= 10;
  out += std::to_string(v / scale);
  std::uint64_t frac = v % scale;
  if (frac == 0) return;
  std::string f = std::to_string(frac);
  f.insert(0, static_cast<std::size_t>(digits) - f.size(), '0');
  while (f.back() == '0')
    f.pop_back();
  out += '.';
  out += f;
}

// Columns taken by `s`: one per UTF-8 character.
std::size_t width(std::string_view s) {
  // Counts every byte that is not a UTF-8 continuation byte, so "µs" takes two columns though it
  // is three bytes.
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string padLeft(std::string_view s, std::size_t w) {
  std::size_t n = width(s);
  std::string out(n < w ? w - n : 0, ' ');
  out += s;
  return out;
}

std::string padRight(std::string_view s, std::size_t w) {
  std::string out(s);
  std::size_t n = width(s);
  if (n < w) out.append(w - n, ' ');
  return out;
}

// Copies into a string so inet_pton gets terminated text; only IPv4 or IPv6 address text is
// accepted, never host names.
bool isIp(std::string_view s) {
  std::string z(s);
  unsigned char buf[sizeof(struct in6_addr)];
  return ::inet_pton(AF_INET, z.c_str(), buf) == 1 || ::inet_pton(AF_INET6, z.c_str(), buf) == 1;
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  std::size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// The first entry of a comma-separated list in which every entry is an IP address.
std::optional<std::string> firstIfAllIps(std::string_view header) {
  if (header.empty()) return std::nullopt;
  std::string_view first;
  bool atFirst = true;
  while (true) {
    std::size_t comma = header.find(',');
    std::string_view entry = trim(header.substr(0, comma));
    if (!isIp(entry)) return std::nullopt;
    if (atFirst) first = entry, atFirst = false;
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  return std::string(first);
}

std::string_view statusColour(int status) {
  if (status >= 200 && status < 300) return "\033[97;42m";
  // 1xx and 3xx share one block; any status outside 100 to 499, 5xx included, gets the last one.
  if ((status >= 100 && status < 200) || (status >= 300 && status < 400)) return "\033[90;47m";
  if (status >= 400 && status < 500) return "\033[90;43m";
  return "\033[97;41m";
}

std::string_view methodColour(std::string_view m) {
  if (m == "GET") return "\033[97;44m";
  if (m == "POST") return "\033[97;46m";
  if (m == "PUT") return "\033[90;43m";
  if (m == "DELETE") return "\033[97;41m";
  if (m == "PATCH") return "\033[97;42m";
  if (m == "HEAD") return "\033[97;45m";
  if (m == "OPTIONS") return "\033[90;47m";
  // A method without a colour of its own gets only the reset sequence.
  return kReset;
}

}  // namespace

std::string formatDuration(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  std::string out;
  std::int64_t n = d.count();
  if (n == 0) return "0s";
  if (n < 0) out += '-';
  // The magnitude is taken in unsigned arithmetic, so negating the most negative count cannot
  // overflow.
  std::uint64_t u = n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  constexpr std::uint64_t kSecond = 1'000'000'000, kMinute = 60 * kSecond;
  if (u > kMinute) u -= u % kSecond;  // long requests are shown to the second
  // 999 stays "999ns", 1500 becomes "1.5µs" and 2500000 becomes "2.5ms". 61.7 seconds is cut to 61
  // and shown as "1m1s", and 3725 seconds as "1h2m5s". Exactly one minute is not cut and prints
  // "1m0s".
  if (u < 1'000) {
    out += std::to_string(u) + "ns";
  } else if (u < 1'000'000) {
    appendFraction(out, u, 3);
    out += "µs";
  } else if (u < kSecond) {
    appendFraction(out, u, 6);
    out += "ms";
  } else if (u < kMinute) {
    appendFraction(out, u, 9);
    out += 's';
  } else {
    std::uint64_t secs = u / kSecond;
    std::uint64_t hours = secs / 3600, mins = secs / 60 % 60;
    if (hours > 0) out += std::to_string(hours) + "h";
    out += std::to_string(mins) + "m";
    std::string sec;
    appendFraction(sec, u % kMinute, 9);
    out += sec + "s";
  }
  return out;
}

std::string logTime(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[40];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d - %H:%M:%S", &tm);
  return std::string(buf, n);
}

std::string clientAddress(const http::Request& req) {
  // X-Forwarded-For is tried before X-Real-IP. A header with any entry that is not an address is
  // passed over, and the socket's remote address is the last resort.
  for (std::string_view name : {"X-Forwarded-For", "X-Real-IP"}) {
    if (auto h = req.header(name))
      if (auto ip = firstIfAllIps(*h)) return *ip;
  }
  return req.remoteAddr;
}

std::string formatLogLine(const LogEntry& e, bool colour) {
  char status[24];
  std::snprintf(status, sizeof status, "%3d", e.status);
  std::string out(kTag);
  out += ' ';
  out += logTime(e.time);
  if (colour) {
    out += " |";
    out += statusColour(e.status);
    out += ' ';
    out += status;
    out += ' ';
    out += kReset;
    out += "| ";
  } else {
    out += " | ";
    out += status;
    out += " | ";
  }
  out += padLeft(formatDuration(e.latency), 13);
  out += " | ";
  out += padLeft(e.client, 15);
  if (colour) {
    out += " |";
    out += methodColour(e.method);
    out += ' ';
    out += padRight(e.method, 7);
    out += ' ';
    out += kReset;
    out += ' ';
  } else {
    out += " | ";
    out += padRight(e.method, 7);
    out += "  ";
  }
  out += quote(e.path);
  out += '\n';
  char num[24];
  for (std::size_t i = 0; i < e.errors.size(); ++i) {
    std::snprintf(num, sizeof num, "%02zu", i + 1);
    out += "Error #";
    out += num;
    out += ": ";
    out += e.errors[i];
    out += '\n';
  }
  return out;
}

bool wantColour(int fd) {
  const char* term = std::getenv("TERM");
  // Colour needs the descriptor to be a terminal and TERM not to be "dumb"; an unset TERM still
  // allows it.
  return ::isatty(fd) == 1 && !(term != nullptr && std::string_view(term) == "dumb");
}

void writeLog(int fd, std::string_view text) {
  // A log that cannot be written is no reason to fail the request it records.
  (void)tarvo::writeAll(fd, text, "log");
}

// Replaces the values of the secret and ticket query items with "*" and leaves the rest of the
// query as it was.
std::string maskSecrets(std::string_view query) {
  return http::maskQueryValue(http::maskQueryValue(query, kSecretQueryItem, "*"), kTicketQueryItem,
                              "*");
}

}  // namespace tarvo::router
