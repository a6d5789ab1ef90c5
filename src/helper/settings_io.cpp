#include "helper/settings_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <random>

namespace tarvo::helper {
namespace {

// Closes the descriptor on every path.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now, so that a failing close is seen; returns its errno or 0.
  int close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// A temporary file that is removed unless it was renamed into place.
class TempFile {
 public:
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  ~TempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }
  void keep() { path_.clear(); }

 private:
  std::string path_;
};

std::string randomSuffix() {
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937_64 rng{std::random_device{}()};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%08llx%04x", static_cast<unsigned long long>(rng() & 0xffffffffu),
                counter.fetch_add(1) & 0xffffu);
  return buf;
}

Status writeAll(int fd, std::string_view text, const std::string& path) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno("write", path, errno));
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status syncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(Error::from_errno("open", dir, errno));
  Fd d(fd);
  // Some file systems cannot flush a directory; the rename has happened then.
  if (::fsync(d.get()) != 0 && errno != EINVAL) return fail(Error::from_errno("sync", dir, errno));
  return {};
}

}  // namespace

Result<std::string> readWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Error::from_errno("open", path, errno));
  Fd f(fd);
  std::string text;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(f.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno("read", path, errno));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

Status replaceFile(const std::string& path, std::string_view text) {
  // Follow a link to the file it names, so that the link itself survives.
  std::string target = path;
  struct stat old {};
  bool exists = ::stat(path.c_str(), &old) == 0;
  if (!exists && errno != ENOENT) return fail(Error::from_errno("stat", path, errno));
  if (exists) {
    if (S_ISDIR(old.st_mode)) return fail(Error::from_errno("open", path, EISDIR));
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr)
      return fail(Error::from_errno("realpath", path, errno));
    target = resolved;
  }
  std::size_t slash = target.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
  std::string name = slash == std::string::npos ? target : target.substr(slash + 1);

  // The temporary file starts private: an existing file may hold passwords
  // and gets its own bits once the text is in.
  int fd = -1;
  std::string tmpPath;
  for (int attempt = 0; fd < 0 && attempt < 16; ++attempt) {
    tmpPath = dir + "/." + name + ".tmp" + randomSuffix();
    fd = ::open(tmpPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, exists ? 0600 : 0644);
    if (fd < 0 && errno != EEXIST) return fail(Error::from_errno("open", tmpPath, errno));
  }
  if (fd < 0) return fail(Error::from_errno("open", tmpPath, EEXIST));
  Fd f(fd);
  TempFile tmp(tmpPath);

  if (auto st = writeAll(f.get(), text, tmpPath); !st) return st;
  if (exists) {
    struct stat now {};
    if (::fstat(f.get(), &now) != 0) return fail(Error::from_errno("stat", tmpPath, errno));
    // Owner before bits: a change of owner may clear set-id bits.
    if ((now.st_uid != old.st_uid || now.st_gid != old.st_gid) &&
        ::fchown(f.get(), old.st_uid, old.st_gid) != 0)
      return fail(Error::from_errno("chown", tmpPath, errno));
    if (::fchmod(f.get(), old.st_mode & 07777) != 0)
      return fail(Error::from_errno("chmod", tmpPath, errno));
  }
  if (::fsync(f.get()) != 0) return fail(Error::from_errno("sync", tmpPath, errno));
  if (int err = f.close(); err != 0) return fail(Error::from_errno("close", tmpPath, err));
  if (::rename(tmpPath.c_str(), target.c_str()) != 0)
    return fail(Error::from_errno("rename", tmpPath + " " + target, errno));
  tmp.keep();
  return syncDir(dir);
}

}  // namespace tarvo::helper
