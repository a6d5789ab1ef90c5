// Standard log lines: "YYYY/MM/DD HH:MM:SS message\n" on standard error, local time,
// one write per line so that lines of concurrent requests never interleave.
#pragma once

#include <string>
#include <string_view>

namespace tarvo::log {

// "2026/12/14 05:44:44" in local time.
std::string timestamp();

// Writes one standard log line to standard error.
void line(std::string_view message);

}  // namespace tarvo::log
