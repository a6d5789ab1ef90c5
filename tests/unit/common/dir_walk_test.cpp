// The one directory walker: byte order, depth first, entry types taken without
// following links, links never entered (also when swapped in mid-walk), one
// error text, and no descriptor left behind.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/file.hpp"
#include "matchers.hpp"
#include "temp_dir.hpp"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using test::FailsWith;
using test::FailsWithKind;
using test::IsOk;

// One visited entry as the test records it: the path relative to root_, the type the walker
// reported, and the depth, where the root's own children have depth 1. The defaulted equality lets
// whole vectors of entries be compared with EXPECT_EQ.
struct Seen {
  std::string rel;
  EntryType type;
  int depth;
  bool operator==(const Seen&) const = default;
};

// Lets gtest print a failed comparison as a path, type and depth instead of raw bytes; the type
// shows as its underlying integer.
std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << s.rel << " (type " << int(s.type) << ", depth " << s.depth << ")";
}

class DirWalk : public ::testing::Test {
 protected:
  // The tree to walk, and a directory beside it that links point into.
  test::TempDir tmp_{"dir-walk"};
  // Both paths are built from tmp_, which is declared first, so it already exists when these
  // members are initialised. Reordering the members would read tmp_ before it is constructed.
  const fs::path root_ = tmp_ / "root";
  const fs::path outside_ = tmp_ / "outside";

  void SetUp() override {
    fs::create_directories(root_);
    // This is the only file outside the tree, and the links in the tests point here. An entry
    // named secret in any walk would show that a link was followed.
    test::put(outside_ / "secret", "outside\n");
  }

  // Walks root_, noting every entry relative to it; `also` runs at each entry.
  Status walk(std::vector<Seen>& seen,
              const std::function<Status(const WalkEntry&)>& also = nullptr) const {
    // Entries arrive with absolute paths. Cutting this prefix, slash included, leaves paths such
    // as "b/a" that the expected lists spell out.
    const std::string prefix = root_.string() + "/";
    return walkTree(root_.string(), [&](const WalkEntry& w) -> Status {
      // Each path must lie under the root and end with a slash and the entry's own name, so the
      // path and the name cannot drift apart.
      EXPECT_TRUE(w.path.starts_with(prefix)) << w.path;
      EXPECT_TRUE(w.path.ends_with("/" + w.entry.name)) << w.path;
      seen.push_back({w.path.substr(prefix.size()), w.entry.type, w.depth});
      // Whatever `also` returns goes back to walkTree, so a failure there ends the walk with that
      // error; with no `also`, every entry succeeds.
      return also ? also(w) : Status{};
    });
  }

  // Counts the process's open descriptors by listing /proc/self/fd. The iterator's own descriptor
  // is counted the same way each time, so two counts can be compared.
  static long openDescriptors() {
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{});
  }
};

// The order is by bytes, not by locale: ".hidden" sorts before capitals and capitals before
// lowercase, so "B" precedes "a.txt". A directory's contents follow it at once, before its next
// sibling.
TEST_F(DirWalk, DepthFirstInByteOrderWithEachEntrysOwnType) {
  for (const char* rel : {"b/z.txt", "b/a/deep/deeper.txt", "a.txt", "A.txt", ".hidden", "B"})
    test::put(root_ / rel, "x");
  fs::create_directory(root_ / "empty");
  // In b the names sort as "a" < "link-to-dir" < "z.txt", so the link sits between a subtree and a
  // file. Entering it would add "b/link-to-dir/secret" to the list.
  fs::create_directory_symlink(outside_, root_ / "b/link-to-dir");
  fs::create_symlink(outside_ / "secret", root_ / "link-to-file");
  // The target never exists, so the type can only come from the link itself, which still reports
  // kLink.
  fs::create_symlink(root_ / "nowhere", root_ / "dangling");
  // A named pipe is neither file, directory nor link, so it is expected as kOther.
  ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);

  std::vector<Seen> seen;
  ASSERT_THAT(walk(seen), IsOk());
  using enum EntryType;
  const std::vector<Seen> want = {
      {".hidden", kFile, 1},
      {"A.txt", kFile, 1},
      {"B", kFile, 1},
      {"a.txt", kFile, 1},
      {"b", kDirectory, 1},
      {"b/a", kDirectory, 2},
      {"b/a/deep", kDirectory, 3},
      {"b/a/deep/deeper.txt", kFile, 4},
      {"b/link-to-dir", kLink, 2},  // listed, never entered: outside/secret is not met
      {"b/z.txt", kFile, 2},
      {"dangling", kLink, 1},
      {"empty", kDirectory, 1},
      {"fifo", kOther, 1},
      {"link-to-file", kLink, 1},
  };
  EXPECT_EQ(seen, want);
}

// Forty nested directories with one file at the bottom. Entry i is "d0/…/di" at depth i + 1, and
// the leaf is the forty-first entry, at depth 41.
TEST_F(DirWalk, ADeepChainKeepsItsPathsAndDepths) {
  fs::path deep = root_;
  for (int i = 0; i < 40; ++i)
    deep /= "d" + std::to_string(i);
  test::put(deep / "leaf", "x");
  std::vector<Seen> seen;
  ASSERT_THAT(walk(seen), IsOk());
  ASSERT_EQ(seen.size(), 41u);
  std::string rel;
  for (int i = 0; i < 40; ++i) {
    // Rebuilds the expected relative path one level at a time, with no slash before the first
    // component.
    rel += (i ? "/d" : "d") + std::to_string(i);
    EXPECT_EQ(seen[i], (Seen{rel, EntryType::kDirectory, i + 1}));
  }
  EXPECT_EQ(seen.back(), (Seen{rel + "/leaf", EntryType::kFile, 41}));
}

// Each case alters b from inside the visitor, after the root's listing has already named b as a
// directory. The walker meets the change only when it opens b.
TEST_F(DirWalk, ChangesMidWalkEndItWithTheOneErrorText) {
  struct Case {
    const char* what;
    // Done while the walk visits "a", after the root's listing holds "b".
    std::function<void(const fs::path& b, const fs::path& outside)> change;
    std::optional<ErrorKind> kind;  // where the error number says more than "other"
  };
  const Case cases[] = {
      {"the directory vanishes", [](const fs::path& b, const fs::path&) { fs::remove_all(b); },
       ErrorKind::kNotFound},
      {"a link to a directory outside takes its place",
       [](const fs::path& b, const fs::path& outside) {
         fs::remove_all(b);
         fs::create_directory_symlink(outside, b);
       },
       std::nullopt},
      {"a file takes its place",
       [](const fs::path& b, const fs::path&) {
         fs::remove_all(b);
         test::put(b, "x");
       },
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case starts from a fresh tree, since the previous case left b removed, linked or
    // replaced.
    fs::remove_all(root_);
    test::put(root_ / "a", "x");
    test::put(root_ / "b/inner", "x");
    test::put(root_ / "c", "x");
    std::vector<Seen> seen;
    const Status walked = walk(seen, [&](const WalkEntry& w) -> Status {
      // Byte order visits "a" before "b", so the change lands between b's listing and its opening.
      if (w.entry.name == "a") c.change(root_ / "b", outside_);
      return {};
    });
    ASSERT_FALSE(walked);
    const std::string b = (root_ / "b").string();
    // Only the prefix is fixed: the operation and path must match, while the reason after them
    // differs by case.
    EXPECT_TRUE(walked.error().message().starts_with("open " + b + ": "))
        << walked.error().message();
    if (c.kind) {
      EXPECT_THAT(walked, FailsWithKind(*c.kind));
    }
    // The walk stops where it failed: nothing inside b, nothing after it, nothing outside.
    EXPECT_EQ(seen,
              (std::vector<Seen>{{"a", EntryType::kFile, 1}, {"b", EntryType::kDirectory, 1}}));
  }
}

TEST_F(DirWalk, FailuresAtTheStartAndFromTheVisitor) {
  // "file" sorts before "later", so a visitor that fails at once has seen exactly one entry.
  test::put(root_ / "file", "x");
  test::put(root_ / "later", "x");
  const std::string missing = (root_ / "missing").string();
  const std::string file = (root_ / "file").string();
  auto none = [](const WalkEntry&) -> Status { return {}; };
  EXPECT_THAT(walkTree(missing, none),
              FailsWith("open " + missing + ": no such file or directory"));
  EXPECT_THAT(walkTree(missing, none), FailsWithKind(ErrorKind::kNotFound));
  // A regular file given as the root fails at the open, with the system's reason, in the same form
  // as a missing root.
  EXPECT_THAT(walkTree(file, none), FailsWith("open " + file + ": not a directory"));
  EXPECT_THAT(listDirectory(missing), FailsWith("open " + missing + ": no such file or directory"));

  // The visitor's own failure ends the walk unchanged.
  std::vector<Seen> seen;
  // The caller receives the visitor's error as returned, with no path or prefix added.
  EXPECT_THAT(walk(seen, [](const WalkEntry&) -> Status { return fail("stop here"); }),
              FailsWith("stop here"));
  EXPECT_EQ(seen.size(), 1u);
}

TEST_F(DirWalk, AnUnreadableSubdirectoryEndsTheWalk) {
  // Mode 0 removes every permission, so opening the directory is refused unless the process may
  // read any directory whatever its mode.
  test::put(root_ / "locked/inside", "x");
  ::chmod((root_ / "locked").c_str(), 0);
  // A process that can still read it cannot reach the failure. The mode is restored so the tree
  // can be removed later, and the test is skipped.
  if (::access((root_ / "locked").c_str(), R_OK) == 0) {
    ::chmod((root_ / "locked").c_str(), 0700);
    GTEST_SKIP() << "running with the right to read any directory";
  }
  std::vector<Seen> seen;
  const std::string locked = (root_ / "locked").string();
  // The walk fails at locked, naming the open and the path, rather than skipping it.
  EXPECT_THAT(walk(seen), FailsWith("open " + locked + ": permission denied"));
  ::chmod(locked.c_str(), 0700);
}

// The files are created out of order, so the listing must sort them to give "a", "b", "c".
TEST_F(DirWalk, ListingsOfAnOpenDirectoryLeaveItsDescriptorAsItWas) {
  for (const char* name : {"c", "a", "b"})
    test::put(root_ / name, "x");
  auto d = openFile(root_.string(), O_RDONLY | O_DIRECTORY);
  ASSERT_THAT(d, IsOk());
  for (int round = 0; round < 2; ++round) {  // the second listing sees everything again
    // Lists through an already open descriptor. Because the second round gets all three names
    // again, the listing does not leave the descriptor's read position at its end.
    auto entries = listDirectory(d->get(), root_.string());
    ASSERT_THAT(entries, IsOk());
    std::vector<std::string> names;
    for (const DirEntry& e : *entries)
      names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
    // Each file holds the single byte "x", so its listed size is 1.
    EXPECT_EQ(entries->front().size, 1u);
  }
}

// Covers a successful walk, a visitor failing at depth 3, a missing root and a plain listing.
// Twenty rounds of each must leave the descriptor count exactly where it started.
TEST_F(DirWalk, NoDescriptorLeftOpen) {
  test::put(root_ / "x/y/z", "x");
  test::put(root_ / "later", "x");
  const long before = openDescriptors();
  for (int i = 0; i < 20; ++i) {
    std::vector<Seen> seen;
    EXPECT_THAT(walk(seen), IsOk());
    EXPECT_FALSE(walk(seen, [](const WalkEntry& w) -> Status {
      // x is depth 1, y depth 2 and z depth 3, so the stop comes on the file while both
      // directories above it are open.
      return w.depth == 3 ? fail("deep stop") : Status{};
    }));
    EXPECT_FALSE(
        walkTree((root_ / "missing").string(), [](const WalkEntry&) -> Status { return {}; }));
    EXPECT_THAT(listDirectory(root_.string()), IsOk());
  }
  EXPECT_EQ(openDescriptors(), before);
}

}  // namespace
}  // namespace tarvo
