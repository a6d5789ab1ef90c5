/*
 * Builds a fixed argument vector for one of three diagnostics and runs it under one deadline.
 * diagnosticCommand checks the option and the host and picks the tool. executeCMD then gives
 * cmd::run whatever remains of the limit, with standard output and standard error captured
 * together. The deadline covers the tool lookup as well as the run.
 */
#include "helper/net_diag.hpp"

#include <cstdlib>
#include <optional>
#include <vector>

#include "common/command.hpp"

namespace tarvo::helper {
namespace {

using Clock = std::chrono::steady_clock;

// An unset NTP_PROBE_HOST and an empty one both fall back to kDefaultNtpProbeHost.
std::string ntpProbeHost() {
  const char* host = std::getenv("NTP_PROBE_HOST");
  return host != nullptr && *host != '\0' ? host : std::string(kDefaultNtpProbeHost);
}

// The command of a diagnostic, or its failure.
Result<std::vector<std::string>> diagnosticCommand(std::string_view option, std::string_view arg) {
  std::string host(arg);
  if (option == "ping" || option == "dns" || option == "domain") {
    if (!isValidHost(host)) return fail("invalid host", ErrorKind::kInvalidInput);
    if (option == "ping") return std::vector<std::string>{"ping", "-c", "4", host};
    return std::vector<std::string>{"nslookup", host};
  }
  if (option == "ntp") {
    // Only "ntp" accepts an empty host, and the default that replaces it is checked like a given
    // one.
    if (host.empty()) host = ntpProbeHost();
    if (!isValidHost(host)) return fail("invalid host", ErrorKind::kInvalidInput);
    // ntpdig is preferred; ntpdate is used only when ntpdig is not found on the path.
    if (cmd::lookPath("ntpdig")) return std::vector<std::string>{"ntpdig", "-q", host};
    if (cmd::lookPath("ntpdate")) return std::vector<std::string>{"ntpdate", "-u", host};
    return fail("no NTP diagnostic tool found (expected ntpdig or ntpdate)", ErrorKind::kNotFound);
  }
  return fail("unknown command option: " + std::string(option), ErrorKind::kInvalidInput);
}

}  // namespace

bool isValidHost(std::string_view host) {
  if (host.empty() || host.front() == '-') return false;
  for (char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == ':';
    if (!ok) return false;
  }
  return true;
}

Result<std::string> ExecuteCMD(std::string_view option, std::string_view arg) {
  return executeCMD(option, arg, kDiagnosticLimit);
}

Result<std::string> executeCMD(std::string_view option, std::string_view arg,
                               std::chrono::milliseconds limit) {
  // The deadline is fixed before the tool lookup, so time spent searching the path counts against
  // the limit.
  const Clock::time_point deadline = Clock::now() + limit;
  auto argv = diagnosticCommand(option, arg);
  if (!argv) return fail(std::move(argv.error()));

  // Rounded up, so 0.4 ms left becomes 1 ms: cmd::run never gets a zero timeout while time
  // remains. When nothing is left, out stays empty and the diagnostic reports a timeout without
  // running.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  std::optional<Result<std::string>> out;
  if (left > std::chrono::milliseconds::zero())
    out = cmd::run(*argv, {.capture = cmd::Capture::kCombined, .timeout = left});
  // A run that ends at or after the deadline counts as a timeout even if the tool exited, as does
  // one that cmd::run stopped for its own timeout.
  if (!out || Clock::now() >= deadline || (!*out && out->error().is(ErrorKind::kTimedOut)))
    return fail("command timed out", ErrorKind::kTimedOut);
  if (*out) return std::move(**out);
  // A failing tool that printed something answers with its output as a success.
  if (!out->error().output().empty()) return out->error().output();
  return fail(Error::wrap("exec failed: ", std::move(out->error())));
}

}  // namespace tarvo::helper
