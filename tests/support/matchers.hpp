// Matchers for Result<T> and Status, printing the error's text when they fail:
//
//   EXPECT_THAT(WriteAmqpConfig(cfg), IsOk());
//   EXPECT_THAT(ReadAmqpConfig(), FailsWith("Config File ..."));
//   EXPECT_THAT(run({"false"}), FailsWithKind(ErrorKind::kExitStatus));
#pragma once

#include <gmock/gmock.h>

#include <ostream>
#include <string>

#include "common/error.hpp"

namespace tarvo {

// How gtest shows a Result in a failure message.
template <class T>
void PrintTo(const Result<T>& r, std::ostream* os) {
  if (r.has_value())
    *os << "ok";
  else
    *os << "error \"" << r.error().message() << "\"";
}

namespace test {

MATCHER(IsOk, negation ? "failed" : "succeeded") {
  if (arg.has_value()) return true;
  *result_listener << "which failed with \"" << arg.error().message() << "\"";
  return false;
}

MATCHER_P(FailsWith, text,
          std::string(negation ? "does not fail" : "fails") + " with \"" + std::string(text) +
              "\"") {
  if (arg.has_value()) {
    *result_listener << "which succeeded";
    return false;
  }
  *result_listener << "which failed with \"" << arg.error().message() << "\"";
  return arg.error().message() == text;
}

MATCHER_P(FailsWithKind, kind, negation ? "does not fail so" : "fails with that kind") {
  if (arg.has_value()) {
    *result_listener << "which succeeded";
    return false;
  }
  *result_listener << "which failed with \"" << arg.error().message() << "\"";
  return arg.error().is(kind);
}

}  // namespace test
}  // namespace tarvo
