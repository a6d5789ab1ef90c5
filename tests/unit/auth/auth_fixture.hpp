// Shared pieces of the account tests: a gateway root with the user store
// opened on it, standard error captured for log assertions, and raw access to
// the stored records.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "database/db.hpp"
#include "database/store.hpp"
#include "database/users.hpp"
#include "gateway_root.hpp"
#include "matchers.hpp"
#include "stderr_capture.hpp"

namespace authtest {

inline constexpr const char* kAdminPassword = "initial-Pw-1";

using tarvo::test::logLineRegex;
using tarvo::test::StderrCapture;

// Matches a text that is exactly one log line starting with prefix.
inline ::testing::Matcher<std::string> isLogLine(std::string_view prefix) {
  return ::testing::MatchesRegex(logLineRegex(prefix));
}

// A test with its own state tree (the store lives below it) and the signing
// environment cleared. start() opens the store as the service start does.
class StoreTest : public tarvo::test::GatewayRoot {
 protected:
  void SetUp() override {
    GatewayRoot::SetUp();
    root_ = root().string();
    ::setenv("ADMIN_PASSWORD", kAdminPassword, 1);
    ::unsetenv("SERVER_SECRET");
    tarvo::database::testing::resetUserNotFoundLog();
  }

  void TearDown() override {
    tarvo::database::closeDb();
    GatewayRoot::TearDown();
  }

  // Opens the store and returns what the start logged.
  std::string start() {
    StderrCapture err;
    EXPECT_THAT(tarvo::database::openDb(), tarvo::test::IsOk());
    return err.text();
  }

  // Closes the store and opens it again, as a restart does.
  std::string restart() {
    tarvo::database::closeDb();
    return start();
  }

  // The value stored under key, bypassing the account operations.
  std::optional<std::string> raw(const std::string& key) {
    auto db = tarvo::database::Db();
    if (!db) return std::nullopt;
    auto v = db->get(key);
    EXPECT_TRUE(v.has_value());
    return v ? *v : std::nullopt;
  }

  void putRaw(const std::string& key, const std::string& value) {
    auto db = tarvo::database::Db();
    ASSERT_TRUE(db);
    EXPECT_THAT(db->update(key,
                           [&](const std::optional<std::string>&) {
                             return tarvo::Result<std::optional<std::string>>(value);
                           }),
                tarvo::test::IsOk());
  }

  std::string root_;
};

}  // namespace authtest
