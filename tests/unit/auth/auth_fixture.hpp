// Shared pieces of the account tests: a private state tree with the user store
// opened on it, standard error captured for log assertions, and raw access to
// the stored records.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config/paths.hpp"
#include "database/db.hpp"
#include "database/store.hpp"

namespace authtest {

inline constexpr const char* kAdminPassword = "initial-Pw-1";

// A POSIX extended regular expression for one standard log line whose message
// starts with prefix (taken literally).
inline std::string logLineRegex(std::string_view prefix) {
  std::string out = "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
  for (char c : prefix) {
    if (std::string_view(".[]{}()\\*+?^$|").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out + "[^\n]*\n$";
}

// Matches a text that is exactly one log line starting with prefix.
inline ::testing::Matcher<std::string> IsLogLine(std::string_view prefix) {
  return ::testing::MatchesRegex(logLineRegex(prefix));
}

// Collects what is written to standard error (fd 2) while it lives.
class StderrCapture {
 public:
  StderrCapture() {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    file_ = std::tmpfile();
    ::dup2(::fileno(file_), STDERR_FILENO);
  }
  ~StderrCapture() { restore(); }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Everything written so far.
  std::string text() {
    std::fflush(stderr);
    std::string out;
    char buf[4096];
    std::rewind(file_);
    while (std::size_t n = std::fread(buf, 1, sizeof buf, file_))
      out.append(buf, n);
    std::fseek(file_, 0, SEEK_END);
    return out;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    std::fclose(file_);
    saved_ = -1;
  }
  int saved_ = -1;
  std::FILE* file_ = nullptr;
};

// A test with its own state tree (the store lives below it) and the signing
// environment cleared. start() opens the store as the service start does.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tarvo-auth-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    tarvo::config::testing::setRoot(root_);
    ::setenv("ADMIN_PASSWORD", kAdminPassword, 1);
    ::unsetenv("SERVER_SECRET");
  }

  void TearDown() override {
    tarvo::database::CloseDb();
    tarvo::config::testing::setRoot("");
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // Opens the store and returns what the start logged.
  std::string start() {
    StderrCapture err;
    auto opened = tarvo::database::OpenDb();
    EXPECT_TRUE(opened.has_value()) << opened.error().message();
    return err.text();
  }

  // Closes the store and opens it again, as a restart does.
  std::string restart() {
    tarvo::database::CloseDb();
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
    auto put = db->update(key, [&](const std::optional<std::string>&) {
      return tarvo::Result<std::optional<std::string>>(value);
    });
    ASSERT_TRUE(put.has_value()) << put.error().message();
  }

  std::string root_;
};

}  // namespace authtest
