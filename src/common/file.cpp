#include "common/file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <random>

namespace tarvo {
namespace {

// A temporary file that is removed unless it was renamed into place.
class TempFile {
 public:
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  ~TempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  void keep() { path_.clear(); }

 private:
  std::string path_;
};

constexpr std::string_view kTmpMark = ".tmp";
constexpr std::size_t kSuffixDigits = 12;

// ".<name>.tmp<12 hex digits>", as replaceFile names its temporary files.
bool isReplaceLeftover(std::string_view name) {
  if (name.size() < 1 + 1 + kTmpMark.size() + kSuffixDigits || name[0] != '.') return false;
  std::string_view digits = name.substr(name.size() - kSuffixDigits);
  for (char c : digits)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return name.substr(name.size() - kSuffixDigits - kTmpMark.size(), kTmpMark.size()) == kTmpMark;
}

std::string randomSuffix() {
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937_64 rng{std::random_device{}()};
  char buf[32];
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
  struct stat old {};
  bool exists = ::stat(path.c_str(), &old) == 0;
  if (!exists && errno != ENOENT) return fail(Error::fromErrno("stat", path, errno));
  if (exists) {
    if (S_ISDIR(old.st_mode)) return fail(Error::fromErrno("open", path, EISDIR));
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr)
      return fail(Error::fromErrno("realpath", path, errno));
    target = resolved;
  }
  std::size_t slash = target.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
  std::string name = slash == std::string::npos ? target : target.substr(slash + 1);

  // The temporary file starts private: an existing file may hold passwords
  // and gets its own bits once the text is in.
  Fd f;
  std::string tmpPath;
  for (int attempt = 0; !f && attempt < 16; ++attempt) {
    tmpPath = dir + "/." + name + ".tmp" + randomSuffix();
    f.reset(::open(tmpPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                   exists ? 0600 : createMode));
    if (!f && errno != EEXIST) return fail(Error::fromErrno("open", tmpPath, errno));
  }
  if (!f) return fail(Error::fromErrno("open", tmpPath, EEXIST));
  TempFile tmp(tmpPath);

  if (auto st = writeAll(f.get(), text, tmpPath); !st) return st;
  if (exists) {
    struct stat now {};
    if (::fstat(f.get(), &now) != 0) return fail(Error::fromErrno("stat", tmpPath, errno));
    // Owner before bits: a change of owner may clear set-id bits.
    if ((now.st_uid != old.st_uid || now.st_gid != old.st_gid) &&
        ::fchown(f.get(), old.st_uid, old.st_gid) != 0)
      return fail(Error::fromErrno("chown", tmpPath, errno));
    if (::fchmod(f.get(), old.st_mode & 07777) != 0)
      return fail(Error::fromErrno("chmod", tmpPath, errno));
  }
  if (::fsync(f.get()) != 0) return fail(Error::fromErrno("sync", tmpPath, errno));
  if (int err = f.close(); err != 0) return fail(Error::fromErrno("close", tmpPath, err));
  if (::rename(tmpPath.c_str(), target.c_str()) != 0)
    return fail(Error::fromErrno("rename", tmpPath + " " + target, errno));
  tmp.keep();
  return syncDir(dir);
}

Result<int> removeReplaceLeftovers(const std::string& dir, std::string_view only) {
  auto d = openFile(dir, O_RDONLY | O_DIRECTORY);
  if (!d) return fail(d.error());
  DIR* list = ::fdopendir(d->get());
  if (list == nullptr) return fail(Error::fromErrno("open", dir, errno));
  (void)d->release();  // the listing owns it now
  int removed = 0;
  while (dirent* entry = ::readdir(list)) {
    if (!isReplaceLeftover(entry->d_name)) continue;
    const std::string_view name = entry->d_name;
    if (!only.empty() && (name.size() != 1 + only.size() + kTmpMark.size() + kSuffixDigits ||
                          name.substr(1, only.size()) != only))
      continue;
    struct stat st {};
    if (::fstatat(::dirfd(list), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode))
      continue;
    if (::unlinkat(::dirfd(list), entry->d_name, 0) == 0) ++removed;
  }
  ::closedir(list);
  return removed;
}

}  // namespace tarvo
