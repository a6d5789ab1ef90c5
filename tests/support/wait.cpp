/*
 * Polls a condition against a steady-clock deadline, sleeping between checks for a pause that
 * doubles up to a fixed ceiling.
 */
#include "wait.hpp"

#include <thread>

namespace tarvo::test {

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + limit;
  auto pause = std::chrono::milliseconds(1);
  while (!condition()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(pause);
    // Pauses run 1, 2, 4, 8, 16 and 32 ms, then stay at 32, since 32 is no longer below 20.
    if (pause < std::chrono::milliseconds(20)) pause *= 2;
  }
  return true;
}

}  // namespace tarvo::test
