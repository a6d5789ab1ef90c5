/*
 * File helpers built on descriptors that always carry O_CLOEXEC, with open, read and write retried
 * on EINTR. replaceFile writes into a randomly named temporary file beside the target, copies
 * owner and mode, flushes it, renames it over the target and then flushes the directory;
 * removeReplaceLeftovers finds those same temporary names through isReplaceLeftover. listDirectory
 * reads through a descriptor of its own, and walkBelow recurses with openat and O_NOFOLLOW, so
 * walkTree stays inside the tree it was given.
 */
#include "common/file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>

namespace tarvo {
namespace {

// A temporary file that is removed unless it was renamed into place.
class TempFile {
 public:
  // Owns the path until keep(); its destructor unlinks the file, so every early return in
  // replaceFile after the temporary was created removes it.
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  ~TempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  // Called only after the rename succeeded, when the path no longer names the temporary and must
  // not be unlinked.
  void keep() { path_.clear(); }

 private:
  std::string path_;
};

constexpr std::string_view kTmpMark = ".tmp";
// Matches randomSuffix: 8 hex digits from the generator followed by 4 from the counter.
constexpr std::size_t kSuffixDigits = 12;

// ".<name>.tmp<12 hex digits>", as replaceFile names its temporary files.
bool isReplaceLeftover(std::string_view name) {
  // The shortest match is a dot, one name character, ".tmp" and 12 digits: 1+1+4+12 = 18
  // characters, such as ".a.tmp00000000ffff". Only lower-case digits count, as snprintf's %x
  // writes them.
  if (name.size() < 1 + 1 + kTmpMark.size() + kSuffixDigits || name[0] != '.') return false;
  std::string_view digits = name.substr(name.size() - kSuffixDigits);
  for (char c : digits)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  // The name between the leading dot and ".tmp" is not checked beyond being at least one character
  // long.
  return name.substr(name.size() - kSuffixDigits - kTmpMark.size(), kTmpMark.size()) == kTmpMark;
}

std::string randomSuffix() {
  static std::atomic<unsigned> counter{0};
  // Each thread seeds its own generator; the shared counter makes suffixes drawn close together
  // differ in their last four digits even when the random parts collide.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  char buf[32];
  // 8 digits of the low 32 random bits and 4 of the counter give exactly 12 digits; 1a2b3c4d and 5
  // give "1a2b3c4d0005".
  std::snprintf(buf, sizeof buf, "%08llx%04x", static_cast<unsigned long long>(rng() & 0xffffffffu),
                counter.fetch_add(1) & 0xffffu);
  return buf;
}

}  // namespace

Result<Fd> openFile(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(Error::fromErrno("open", path, errno));
  return Fd(fd);
}

Result<std::string> readWholeFile(const std::string& path) {
  auto f = openFile(path, O_RDONLY);
  if (!f) return fail(f.error());
  std::string text;
  char buf[64 * 1024];
  for (;;) {
    // Reads until read returns 0; an interrupted read is retried, and any other error drops the
    // text read so far.
    ssize_t n = ::read(f->get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno("read", path, errno));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

Status writeAll(int fd, std::string_view text, std::string_view name) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno("write", name, errno));
    }
    // A write that takes nothing with bytes still left would loop forever, so it is reported as
    // EIO.
    if (n == 0) return fail(Error::fromErrno("write", name, EIO));
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status syncDir(const std::string& dir) {
  auto d = openFile(dir, O_RDONLY | O_DIRECTORY);
  if (!d) return fail(d.error());
  // Some file systems cannot flush a directory; the rename has happened then.
  if (::fsync(d->get()) != 0 && errno != EINVAL) return fail(Error::fromErrno("sync", dir, errno));
  return {};
}

Status replaceFile(const std::string& path, std::string_view text, mode_t createMode) {
  // Follow a link to the file it names, so that the link itself survives.
  std::string target = path;
  // stat follows links, so old holds the owner and mode of the final target, which are copied onto
  // the temporary later.
  struct stat old {};
  bool exists = ::stat(path.c_str(), &old) == 0;
  if (!exists && errno != ENOENT) return fail(Error::fromErrno("stat", path, errno));
  if (exists) {
    // A directory cannot be replaced by a file; this fails as an open with EISDIR.
    if (S_ISDIR(old.st_mode)) return fail(Error::fromErrno("open", path, EISDIR));
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr)
      return fail(Error::fromErrno("realpath", path, errno));
    // realpath resolves every link, so the rename lands on the final file and the link path stays
    // a link.
    target = resolved;
  }
  std::size_t slash = target.rfind('/');
  // The temporary must lie in the target's own directory, hence on the same file system, for the
  // rename to work: "x" gives ".", "/x" gives "/", "/a/b" gives "/a".
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
  std::string name = slash == std::string::npos ? target : target.substr(slash + 1);

  // The temporary file starts private: an existing file may hold passwords
  // and gets its own bits once the text is in.
  Fd f;
  std::string tmpPath;
  // O_EXCL refuses a name that is taken, so EEXIST just draws a new suffix, for at most 16 tries;
  // any other error stops at once.
  for (int attempt = 0; !f && attempt < 16; ++attempt) {
    tmpPath = dir + "/." + name + ".tmp" + randomSuffix();
    f.reset(::open(tmpPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                   exists ? 0600 : createMode));
    if (!f && errno != EEXIST) return fail(Error::fromErrno("open", tmpPath, errno));
  }
  if (!f) return fail(Error::fromErrno("open", tmpPath, EEXIST));
  TempFile tmp(tmpPath);

  // On a failed write tmp's destructor removes the partial file, and the old file is untouched.
  if (auto st = writeAll(f.get(), text, tmpPath); !st) return st;
  if (exists) {
    struct stat now {};
    if (::fstat(f.get(), &now) != 0) return fail(Error::fromErrno("stat", tmpPath, errno));
    // Owner before bits: a change of owner may clear set-id bits.
    if ((now.st_uid != old.st_uid || now.st_gid != old.st_gid) &&
        ::fchown(f.get(), old.st_uid, old.st_gid) != 0)
      return fail(Error::fromErrno("chown", tmpPath, errno));
    // Masking with 07777 keeps the permission, set-id and sticky bits and drops the file type bits
    // of st_mode.
    if (::fchmod(f.get(), old.st_mode & 07777) != 0)
      return fail(Error::fromErrno("chmod", tmpPath, errno));
  }
  // The data must be on the device before the rename makes it visible under the real name, or a
  // crash could leave that name with a cut file.
  if (::fsync(f.get()) != 0) return fail(Error::fromErrno("sync", tmpPath, errno));
  // The close result is checked because a write error may be reported only there (see Fd::close).
  if (int err = f.close(); err != 0) return fail(Error::fromErrno("close", tmpPath, err));
  if (::rename(tmpPath.c_str(), target.c_str()) != 0)
    return fail(Error::fromErrno("rename", tmpPath + " " + target, errno));
  // From here the temporary name is gone; a failing directory flush is still returned, but the new
  // text is already in place.
  tmp.keep();
  return syncDir(dir);
}

Result<int> removeReplaceLeftovers(const std::string& dir, std::string_view only) {
  auto d = openFile(dir, O_RDONLY | O_DIRECTORY);
  if (!d) return fail(d.error());
  auto entries = listDirectory(d->get(), dir);
  if (!entries) return fail(entries.error());
  int removed = 0;
  for (const DirEntry& entry : *entries) {
    const std::string_view name = entry.name;
    // Only regular files count; links or directories with a matching name are left alone.
    if (entry.type != EntryType::kFile || !isReplaceLeftover(name)) continue;
    // With `only`, the length must be exactly 1 + only + 4 + 12 and the text after the dot must
    // equal `only`: for "users.yaml" that is 27 characters.
    if (!only.empty() && (name.size() != 1 + only.size() + kTmpMark.size() + kSuffixDigits ||
                          name.substr(1, only.size()) != only))
      continue;
    // A failed unlink is skipped without error; the count holds only files actually removed.
    if (::unlinkat(d->get(), entry.name.c_str(), 0) == 0) ++removed;
  }
  return removed;
}

namespace {

// Every walk failure is written as an "open" failure, whatever call failed, with the kind taken
// from the errno.
Error walkError(const std::string& path, int err) {
  return Error::fromErrno("open", path, err);
}

EntryType typeOf(mode_t mode) {
  if (S_ISREG(mode)) return EntryType::kFile;
  if (S_ISDIR(mode)) return EntryType::kDirectory;
  if (S_ISLNK(mode)) return EntryType::kLink;
  return EntryType::kOther;
}

Status walkBelow(int dirFd, const std::string& dir, int depth,
                 const std::function<Status(const WalkEntry&)>& visit) {
  auto entries = listDirectory(dirFd, dir);
  if (!entries) return fail(entries.error());
  for (const DirEntry& entry : *entries) {
    const std::string path = dir + "/" + entry.name;
    // A directory is visited before its contents, and a visitor failure ends the whole walk at
    // once.
    if (Status st = visit({path, entry, depth}); !st) return st;
    if (entry.type != EntryType::kDirectory) continue;
    // By name below the parent's descriptor and without following a link: a
    // link swapped in since the listing fails here instead of leading out.
    Fd sub(::openat(dirFd, entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) return fail(walkError(path, errno));
    // sub closes at the end of each iteration, so at most one descriptor per level of depth stays
    // open.
    if (Status st = walkBelow(sub.get(), path, depth + 1, visit); !st) return st;
  }
  return {};
}

}  // namespace

Result<std::vector<DirEntry>> listDirectory(int dirFd, const std::string& path) {
  // A description of its own (not a duplicate, which would share the
  // caller's reading position) for the listing to own and close.
  Fd own(::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!own) return fail(walkError(path, errno));
  DIR* list = ::fdopendir(own.get());
  if (list == nullptr) return fail(walkError(path, errno));
  (void)own.release();  // the listing owns it now
  // closedir also closes the descriptor taken from own; the caller's dirFd is never closed here.
  const std::unique_ptr<DIR, int (*)(DIR*)> closer(list, ::closedir);
  std::vector<DirEntry> entries;
  for (;;) {
    // readdir returns null both at the end and on an error; clearing errno first tells the two
    // apart.
    errno = 0;
    const dirent* e = ::readdir(list);
    if (e == nullptr) {
      if (errno != 0) return fail(walkError(path, errno));
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW types a link as a link and gives its own size, not that of what it
    // names.
    if (::fstatat(::dirfd(list), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // Gone since the listing read it: a listing a moment later would not
      // hold it either.
      if (errno == ENOENT) continue;
      return fail(walkError(path + "/" + std::string(name), errno));
    }
    entries.push_back({std::string(name), typeOf(st.st_mode), std::uint64_t(st.st_size)});
  }
  // readdir order depends on the file system, so entries are sorted to give a stable byte order.
  std::ranges::sort(entries, {}, &DirEntry::name);
  return entries;
}

Result<std::vector<DirEntry>> listDirectory(const std::string& path) {
  auto d = openFile(path, O_RDONLY | O_DIRECTORY);
  if (!d) return fail(d.error());
  return listDirectory(d->get(), path);
}

Status walkTree(const std::string& dir, const std::function<Status(const WalkEntry&)>& visit) {
  auto d = openFile(dir, O_RDONLY | O_DIRECTORY);
  if (!d) return fail(d.error());
  // Only this start directory is opened by its path; everything below goes through walkBelow's
  // openat, starting at depth 1.
  return walkBelow(d->get(), dir, 1, visit);
}

}  // namespace tarvo
