// Whole-file reads and replacements for the settings store.
#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace tarvo::helper {

// The whole content of a file; failures with the system's text
// ("open <path>: no such file or directory", "read <path>: is a directory").
Result<std::string> readWholeFile(const std::string& path);

// Replaces the content of path by text so that no reader ever sees a cut file:
// the text goes into a fresh temporary file in the same directory, is flushed
// to the device, takes over the old file's owner and permission bits and is
// renamed over the old file; then the directory is flushed too. Any failure
// leaves the old file as it was and removes the temporary file. A path that
// does not exist yet is created with permission bits 0644 less the process's
// file-creation mask. A symbolic link stays a link: its target is replaced.
Status replaceFile(const std::string& path, std::string_view text);

}  // namespace tarvo::helper
