// The user store handle, opened at start and closed at stop.
#pragma once

#include <string>

#include "common/error.hpp"

namespace tarvo::database {

// The store's directory: <state dir>/userdb.
std::string UserDbDir();

// Opens the store and makes sure the account "admin" exists. A store that
// cannot be opened writes one log line and ends the process with status 1.
void InitDb();

// InitDb without the exit: the store's error when it cannot be opened.
Status OpenDb();

// Closes the store; safe to call when it was never opened. Waits for
// operations under way; later ones fail with "user store is not open".
void CloseDb();

}  // namespace tarvo::database
