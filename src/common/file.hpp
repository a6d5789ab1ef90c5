// Whole-file reads, complete writes and atomic file replacement.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/fd.hpp"

namespace tarvo {

// open(2) with O_CLOEXEC added; failures read "open <path>: <system's text>".
Result<Fd> openFile(const std::string& path, int flags, mode_t mode = 0);

// The whole content of a file; failures with the system's text
// ("open <path>: no such file or directory", "read <path>: is a directory").
Result<std::string> readWholeFile(const std::string& path);

// Writes all of text, carrying on after short and interrupted writes; a
// failure reads "write <name>: <system's text>".
Status writeAll(int fd, std::string_view text, std::string_view name);

// Replaces the content of path by text so that no reader ever sees a cut file:
// the text goes into a fresh temporary file in the same directory
// (".<name>.tmp<random>"), is flushed to the device, takes over the old file's
// owner and permission bits and is renamed over the old file; then the
// directory is flushed too. Any failure leaves the old file as it was and
// removes the temporary file. A path that does not exist yet is created with
// the permission bits `createMode` less the process's file-creation mask. A
// symbolic link stays a link: its target is replaced.
Status replaceFile(const std::string& path, std::string_view text, mode_t createMode = 0644);

// Flushes a directory's entries to the device (after a rename into it).
Status syncDir(const std::string& dir);

// Removes the temporary files that replaceFile left in `dir` when the process
// ended in the middle of a replacement (".<name>.tmp" and 12 hex digits): they
// may hold whatever the file was to hold, passwords included. Gives the number
// removed; only regular files of exactly that form are touched. With `only`,
// only the leftovers of that one file (for a directory shared with others).
Result<int> removeReplaceLeftovers(const std::string& dir, std::string_view only = {});

}  // namespace tarvo
