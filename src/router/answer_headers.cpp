#include "router/answer_headers.hpp"

#include <atomic>
#include <cstdlib>

#include "common/text.hpp"

namespace tarvo::router {
namespace {

// Set once at start before serving; only read afterwards.
std::atomic<bool> strictTransport{false};

}  // namespace

void loadAnswerSettings() {
  const char* redirect = std::getenv("HTTPS_REDIRECT");
  strictTransport = redirect != nullptr && ascii::iequals(redirect, "true");
}

void addAnswerHeaders(std::string_view path, http::Response& res) {
  for (const auto& [name, value] : kHardeningHeaders)
    res.setHeader(name, value);
  const bool api = path == "/api" || path.starts_with("/api/");
  res.setHeader("Content-Security-Policy", api ? kApiPolicy : kPagePolicy);
  if (api) res.setHeader("Cache-Control", "no-store");
  // Only while plain HTTP redirects: before, a browser told so would refuse
  // the gateway's plain HTTP that is still in use (browsers heed it only when
  // it comes over HTTPS).
  if (strictTransport.load(std::memory_order_relaxed))
    res.setHeader("Strict-Transport-Security", kStrictTransport);
}

namespace testing {
void setStrictTransport(bool on) {
  strictTransport = on;
}
}  // namespace testing

}  // namespace tarvo::router
