/*
 * Account operations on the store, each on the record under "user:" plus the name: JSON of
 * config::User whose Password holds a hash made by encode before any transaction opens. Writes go
 * through Store::update, so the test of the current record and the write share one transaction.
 * checkCredentials reads through GetUser, proves the password and rewrites a record still holding
 * the password itself. openDb opens the store, then makes sure of "admin", then loads the session
 * records as of the current second. The rate-limited "User not found" line keeps one mutex-guarded
 * state shared by all threads.
 */
#include "database/users.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "database/db.hpp"
#include "database/password.hpp"
#include "database/sessions.hpp"

namespace tarvo::database {
namespace {

constexpr std::string_view kAdmin = "admin";

std::string keyOf(std::string_view username) {
  return "user:" + std::string(username);
}

// Characters of a UTF-8 text; a byte that is not valid UTF-8 counts as one.
std::size_t characters(std::string_view s) {
  std::size_t n = 0;
  // n grows by one per turn while i moves by the decoded length; the max with 1 keeps a
  // zero-length decode of a bad byte from stalling the loop. A two-byte "ä" adds 1 to n and 2 to
  // i.
  for (std::size_t i = 0; i < s.size(); ++n) {
    char32_t cp = 0;
    i += std::max<std::size_t>(utf8::decode(s, i, cp), 1);
  }
  return n;
}

Status checkNewPassword(std::string_view password) {
  // Counted in characters, not bytes: seven "ä" are 14 bytes but 7 characters, and fail.
  if (characters(password) < kMinPasswordLength)
    return fail(
        "new password must have at least " + std::to_string(kMinPasswordLength) + " characters",
        ErrorKind::kInvalidInput);
  return {};
}

// The record as stored. Hashing happens before any transaction opens: the
// store's write lock is not held for the length of a hash.
Result<std::string> encode(std::string_view username, std::string_view password) {
  auto hash = hashPassword(password);
  if (!hash) return fail(hash.error());
  config::User user;
  user.Username = username;
  user.Password = std::move(*hash);
  return json::write(user);
}

using Next = Result<std::optional<std::string>>;

// "User not found" at most once a second: a flood of unknown names must not
// flood the log. The next line written says how many were left out meanwhile.
struct NotFoundLog {
  std::mutex mutex;
  std::chrono::steady_clock::time_point last{};
  // Lets the first line through whatever the steady clock reads, since last starts at a zero time
  // point.
  bool written = false;
  std::uint64_t leftOut = 0;
};

NotFoundLog& notFoundLog() {
  static NotFoundLog log;
  return log;
}

void userNotFound() {
  NotFoundLog& nf = notFoundLog();
  const auto now = std::chrono::steady_clock::now();
  std::string text = "User not found";
  {
    std::lock_guard lock(nf.mutex);
    // Within a second of the last written line a call only counts. With a line at 0.0 s and three
    // calls between 0.3 and 0.9 s, a call at 1.2 s writes "User not found (3 more left out)".
    if (nf.written && now - nf.last < std::chrono::seconds(1)) {
      ++nf.leftOut;
      return;
    }
    nf.written = true;
    nf.last = now;
    if (nf.leftOut > 0) text += " (" + std::to_string(nf.leftOut) + " more left out)";
    nf.leftOut = 0;
  }
  // Written after the lock is released, so the log does not hold up other callers.
  log::line(text);
}

}  // namespace

Status openDb() {
  // The admin check needs the open store; loadSessions then drops records expired by now, counted
  // in whole seconds.
  if (auto st = openStore(); !st) return st;
  ensureAdmin();
  using namespace std::chrono;
  return loadSessions(floor<seconds>(system_clock::now()).time_since_epoch().count());
}

void InitDb() {
  if (auto opened = openDb(); !opened) {
    log::line("user store cannot be opened: " + opened.error().message());
    std::exit(1);
  }
}

Status CreateUser(std::string_view username, std::string_view password) {
  auto value = encode(username, password);
  if (!value) return fail(value.error());
  auto db = Db();
  if (!db) return fail(storeClosed());
  // Only the existence test runs inside the transaction. Of two creates of one name, one writes
  // and the other gets kAlreadyExists.
  return db->update(keyOf(username), [&](const std::optional<std::string>& current) -> Next {
    if (current) return fail("user already exists", ErrorKind::kAlreadyExists);
    return std::optional<std::string>(*value);
  });
}

Result<config::User> GetUser(std::string_view username) {
  auto db = Db();
  if (!db) return fail(storeClosed());
  auto value = db->get(keyOf(username));
  if (!value) return fail(value.error());
  if (!*value) {
    userNotFound();
    // No error: callers test Username.empty() instead.
    return config::User{};
  }
  return json::bind<config::User>(**value);
}

Status UpdateUserPassword(std::string_view username, std::string_view password) {
  auto value = encode(username, password);
  if (!value) return fail(value.error());
  auto db = Db();
  if (!db) return fail(storeClosed());
  return db->update(keyOf(username), [&](const std::optional<std::string>& current) -> Next {
    if (!current) return fail("user not found", ErrorKind::kNotFound);
    return std::optional<std::string>(*value);
  });
}

Status upgradeUserPassword(std::string_view username, std::string_view oldStored,
                           std::string_view password) {
  auto value = encode(username, password);
  if (!value) return fail(value.error());
  auto db = Db();
  if (!db) return fail(storeClosed());
  return db->update(keyOf(username), [&](const std::optional<std::string>& current) -> Next {
    // Nullopt leaves the key untouched and reports no error, both for a removed account and for a
    // password changed since it was read.
    if (!current) return std::optional<std::string>();
    auto user = json::bind<config::User>(*current);
    if (!user || user->Password != oldStored) return std::optional<std::string>();
    return std::optional<std::string>(*value);
  });
}

Result<bool> checkCredentials(std::string_view username, std::string_view password) {
  auto user = GetUser(username);
  if (!user) return fail(user.error());
  // An unknown name answers false, as a wrong password does.
  if (user->Username.empty()) return false;
  auto proven = checkPassword(user->Password, password);
  if (!proven) return fail(proven.error());
  if (!*proven) return false;
  // Reached only once the password is proven; the rewrite happens only if the record still holds
  // the value read here.
  if (!isPasswordHash(user->Password)) {
    // A failed rewrite costs nothing now; the next log-in tries again.
    (void)upgradeUserPassword(username, user->Password, password);
  }
  return true;
}

Result<bool> adminExists() {
  auto db = Db();
  if (!db) return fail(storeClosed());
  auto value = db->get(keyOf(kAdmin));
  if (!value) return fail(value.error());
  return value->has_value();
}

Status createAdmin(std::string_view password) {
  if (auto st = checkNewPassword(password); !st) return st;
  return CreateUser(kAdmin, password);
}

Status changeAdminPassword(std::string_view current, std::string_view next) {
  if (auto st = checkNewPassword(next); !st) return st;
  auto admin = GetUser(kAdmin);
  if (!admin) return fail(admin.error());
  // A missing admin account is answered as a wrong current password.
  if (admin->Username.empty()) return fail("incorrect current password", ErrorKind::kDenied);
  auto proven = checkPassword(admin->Password, current);
  if (!proven) return fail(proven.error());
  if (!*proven) return fail("incorrect current password", ErrorKind::kDenied);
  return UpdateUserPassword(kAdmin, next);
}

namespace testing {
void resetUserNotFoundLog() {
  NotFoundLog& nf = notFoundLog();
  std::lock_guard lock(nf.mutex);
  // last stays as it is; clearing written is enough to let the next line through.
  nf.written = false;
  nf.leftOut = 0;
}
}  // namespace testing

void ensureAdmin() {
  {
    auto db = Db();
    if (!db) return;
    // Looked up directly: a later start finds the account and stays silent.
    auto existing = db->get(keyOf(kAdmin));
    // A failed read does not return here; it goes on to the ADMIN_PASSWORD check.
    if (existing && *existing) return;
  }
  const char* initial = std::getenv("ADMIN_PASSWORD");
  // An empty value counts as unset.
  if (initial == nullptr || *initial == '\0') {
    log::line("ADMIN_PASSWORD is not set: the account admin is not created");
    return;
  }
  // Any failure leaves the service running without the account, as log-in
  // then answers for an unknown user.
  (void)CreateUser(kAdmin, initial);
}

}  // namespace tarvo::database
