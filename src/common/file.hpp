// Whole-file reads, complete writes, atomic file replacement and directory
// walks.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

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

// ---- Directory walks ----
//
// The one rule for links: a walk never follows a symbolic link out of the
// tree it was given. An entry's type is that of the entry itself (a link is a
// link, whatever it names), and a subdirectory is opened by its name relative
// to its parent's descriptor with O_NOFOLLOW, so that a link put in its place
// after the listing is refused rather than entered. Only the directory a walk
// starts at is opened by its path as given.
//
// Every failure reads "open <path>: <system's text>", `path` being the
// directory or entry that could not be opened, listed or typed; its kind comes
// from the error number (a directory or entry that vanished is kNotFound).

enum class EntryType { kFile, kDirectory, kLink, kOther };

struct DirEntry {
  std::string name;
  EntryType type = EntryType::kOther;
  std::uint64_t size = 0;  // of the entry itself (a link's: the length of the path it holds)
};

// The entries of an open directory ("." and ".." left out), sorted by name in
// byte order. `dirFd` stays the caller's; `path` names it in error texts.
Result<std::vector<DirEntry>> listDirectory(int dirFd, const std::string& path);
Result<std::vector<DirEntry>> listDirectory(const std::string& path);

// One entry met by walkTree: its path (the walk's start, "/", the names below
// it) and depth (1 for the entries of the starting directory).
struct WalkEntry {
  const std::string& path;
  const DirEntry& entry;
  int depth;
};

// Visits the tree below `dir` depth first, the entries of each directory in
// byte order of their names; a subdirectory is visited and then entered before
// the next entry. Links are visited, never entered. The first failure ends the
// walk: the visitor's own or the walk's (see above).
Status walkTree(const std::string& dir, const std::function<Status(const WalkEntry&)>& visit);

}  // namespace tarvo
