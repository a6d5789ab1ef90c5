// What the user store keeps about session tokens so that a token can be refused
// before its "exp": the tokens issued and still running, the ones ended by a
// log-out, and the moment before which every token counts as ended ("log out
// everywhere"). Tokens themselves are never stored, only their SHA-256 digests;
// every record is dropped once its token has expired.
//
// A token carries no issue time and no identifier, so "every token issued
// before now" is known from the issued records: a token with a record is ended
// only when its record says so; a token without one (issued before this store
// kept records, or whose record made room for newer ones) is ended when its
// "exp" lies at or before the floor that "log out everywhere" and the making of
// room raise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/error.hpp"

namespace tarvo::database {

// Records kept at most; beyond, the expired ones go and then the one expiring
// first, whose "exp" raises the floor (its token ends early rather than
// memory growing with every log-in).
inline constexpr std::size_t kMaxSessionRecords = 4096;

// Reads what the open store keeps (at start, after openStore), dropping what
// has expired by now. The records live in memory afterwards: checking a token
// reads no store.
Status loadSessions(std::int64_t now);

// A token just issued, valid until exp; a token ended earlier that is issued
// again (the same name and expiry second give the same token) runs again.
Status recordSession(std::string_view token, std::int64_t exp, std::int64_t now);

// Ends one token, valid until exp.
Status endSession(std::string_view token, std::int64_t exp, std::int64_t now);

// Ends every token issued so far; `longestLifetime` bounds how far into the
// future the "exp" of any of them can lie.
Status endAllSessions(std::int64_t now, std::int64_t longestLifetime);

// Whether a token that verifies, valid until exp, has been ended. Never waits
// on the store: it may run on a network thread.
bool sessionEnded(std::string_view token, std::int64_t exp);

// Whether the token's own record says it was ended (by a log-out), whatever
// the floor of "everywhere" says.
bool endedByRecord(std::string_view token);

namespace testing {
// Forgets the records held in memory (the store keeps its own), as a restart does.
void forgetSessions();
// Keeps at most `cap` records instead of kMaxSessionRecords (0: that again).
void setSessionCap(std::size_t cap);
// Records held in memory.
std::size_t sessionRecords();
}  // namespace testing

}  // namespace tarvo::database
