// Account operations on the user store. Each is one transaction of the store.
//
// Given names, kept as the gateway's interface spells them: CreateUser, GetUser, InitDb,
// UpdateUserPassword.
#pragma once

#include <cstddef>
#include <string_view>

#include "common/error.hpp"
#include "config/user.hpp"

namespace tarvo::database {

// Opens the store (openStore), makes sure the account "admin" exists
// (ensureAdmin) and reads the session records it keeps (loadSessions).
Status openDb();

// openDb at start: a store that cannot be opened writes one log line and ends
// the process with status 1.
void InitDb();

// Creates the account with the password in its stored form. Fails with
// "user already exists" (kAlreadyExists) when the name is taken; nothing is
// written then.
Status CreateUser(std::string_view username, std::string_view password);

// The account's record. A name without an account writes the log line
// "User not found" and gives the empty record (empty Username) and no error.
// The line is written at most once a second; the next one written after lines
// were left out says how many: "User not found (41 more left out)".
Result<config::User> GetUser(std::string_view username);

// Replaces the account's record by a fresh one with the new password. Fails
// with "user not found" (kNotFound) when there is no such account.
Status UpdateUserPassword(std::string_view username, std::string_view password);

// Rewrites a record of an older installation, whose Password holds the password
// itself, with the hash of that password, if the record still holds oldStored
// (a change made meanwhile is left alone).
Status upgradeUserPassword(std::string_view username, std::string_view oldStored,
                           std::string_view password);

// Whether the pair names an account and its password. A record of an older
// installation that holds the password itself is rewritten with its hash on
// the first check that proves the password.
Result<bool> checkCredentials(std::string_view username, std::string_view password);

// The fewest characters a new password may have: one that is empty or nearly
// so would be guessed at once.
inline constexpr std::size_t kMinPasswordLength = 8;

// Stores a new password for "admin" once `current` proves the one stored;
// otherwise fails with "incorrect current password" (kDenied) and changes
// nothing. A new password of fewer than kMinPasswordLength characters (UTF-8
// characters; a byte that is not valid UTF-8 counts as one) fails first with
// "new password must have at least 8 characters" (kInvalidInput).
Status changeAdminPassword(std::string_view current, std::string_view next);

// Whether the account "admin" exists (read directly: no "User not found" line).
Result<bool> adminExists();

// Creates "admin" with the password, which must have kMinPasswordLength
// characters (else kInvalidInput, the text of changeAdminPassword). Fails with
// "user already exists" (kAlreadyExists) when it exists.
Status createAdmin(std::string_view password);

// At start: creates "admin" with the initial password ADMIN_PASSWORD when the
// account does not exist yet. Without that setting the account is not created
// (there is no built-in password) and one log line says so.
void ensureAdmin();

namespace testing {
// The next "User not found" is written whenever it comes.
void resetUserNotFoundLog();
}  // namespace testing

}  // namespace tarvo::database
