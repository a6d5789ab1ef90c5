// Stored form of passwords: argon2id hash strings.
#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace tarvo::database {

// Cost of one hash. Sized for a small device: 19 MiB and two passes take tens
// of milliseconds there (about 13 ms on a current x86 core) and stay far from
// its memory limits.
inline constexpr unsigned long long kHashPasses = 2;
inline constexpr std::size_t kHashMemory = 19 * 1024 * 1024;

// The self-describing argon2id string ("$argon2id$v=19$m=...,t=...,p=1$salt$hash")
// of password, with a fresh random salt. Fails with kBusy when too many hashes
// wait for their turn already.
Result<std::string> hashPassword(std::string_view password);

// True when stored is an argon2 hash string. Records of older installations hold
// the password itself instead.
bool isPasswordHash(std::string_view stored);

// True when password matches the stored form: an argon2 hash string, or the
// password itself as older installations stored it (compared in constant time).
// An empty stored form matches nothing.
// Waits for its turn however many hashes wait.
bool verifyPassword(std::string_view stored, std::string_view password);

// verifyPassword, failing at once with kBusy ("too many password checks at
// once") when too many hashes wait for their turn already.
Result<bool> checkPassword(std::string_view stored, std::string_view password);

}  // namespace tarvo::database
