// Waiting on a condition instead of sleeping for a fixed time.
#pragma once

#include <chrono>
#include <functional>

namespace tarvo::test {

// Polls `condition` every few milliseconds until it holds (true) or `limit`
// passes (false). The limit is generous: it bounds a broken test, it does not
// time a working one.
bool waitFor(const std::function<bool()>& condition,
             std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace tarvo::test
