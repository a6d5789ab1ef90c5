// Stand-in host programs: small shell scripts that take the place of programs
// that must not run in a test (sudo, systemctl, nmcli, ...), put first on PATH.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::test {

namespace fs = std::filesystem;

// Writes dir/name as an executable "#!/bin/sh" script with the given body.
void writeStandIn(const fs::path& dir, std::string_view name, std::string_view body);

// A stand-in that appends its arguments ("$*") as one line to `log` and exits
// with `exitCode`.
void writeRecorder(const fs::path& dir, std::string_view name, const fs::path& log,
                   int exitCode = 0);

// The lines of a recorder's log; none when it was never called.
std::vector<std::string> recordedCalls(const fs::path& log);

// The shell line that appends the script's exact argument vector to `log`, as
// recordedArgv reads it: the count and then each argument, each ended by a NUL,
// in one write.
std::string argvRecordLine(const fs::path& log);

// A stand-in that records its exact arguments in `log` and then runs `body`
// (which sees them as "$@"; without a body it exits 0).
void writeArgvRecorder(const fs::path& dir, std::string_view name, const fs::path& log,
                       std::string_view body = "");

// Every call's argument vector from such a log, in call order: empty arguments
// and arguments with blanks stay as they were.
std::vector<std::vector<std::string>> recordedArgv(const fs::path& log);

// The body of a stand-in systemctl that keeps unit state in files of
// `stateDir`: "<unit>.active" while a unit runs, "<unit>.enabled" while it is
// enabled. start and restart start, stop stops, enable and disable (un)mark;
// is-active prints "active" and exits 0 for a running unit, "inactive" and 3
// otherwise; show prints a block of properties per unit named (a name with or
// without ".service"), LoadState=not-found for a unit with a file
// "missing-<unit>". A file "fail-<verb>" makes every call of that verb exit 1, a file
// "hang-<verb>" makes it hang for a minute.
std::string systemctlStandIn(const fs::path& stateDir);

// The body of a stand-in busctl that plays the connection manager's
// checkpoints (--json=short), kept one a line in `stateDir`/checkpoints:
// GetDeviceByIpIface answers .../Devices/<name>, CheckpointCreate adds
// .../Checkpoint/<n>, CheckpointDestroy and CheckpointRollback remove theirs
// (exit 1 for an unknown one), the property Checkpoints lists them. A file
// "fail-create" makes CheckpointCreate exit 1. Emptying the file is the
// connection manager's rollback at the deadline.
std::string busctlStandIn(const fs::path& stateDir);

// The shell quoting of a text as one word: 'it'\''s'.
std::string shellQuote(std::string_view s);

}  // namespace tarvo::test
