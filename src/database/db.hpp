// The user store handle, opened at start and closed at stop.
#pragma once

namespace tarvo::database {

// Opens the store and makes sure the account "admin" exists. A store that
// cannot be opened writes one log line and ends the process with status 1.
void InitDb();

// Closes the store; safe to call when it was never opened.
void CloseDb();

}  // namespace tarvo::database
