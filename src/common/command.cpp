#include "common/command.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "common/fd.hpp"
#include "common/quote.hpp"
#include "common/text.hpp"

extern char** environ;

namespace tarvo::cmd {
namespace {

using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// Finding the program.

bool isExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

// ---------------------------------------------------------------------------
// Starting it.

// Keeps a pipe end off 0, 1 and 2: should the server ever run with one of those
// closed, a dup2 onto the same number would leave the close-on-exec flag set and
// the child would lose its output.
Fd aboveStdio(int fd) {
  if (fd > 2) return Fd(fd);
  Fd moved(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
  ::close(fd);
  return moved;
}

// posix_spawn attributes and file actions, destroyed on every path.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    ::posix_spawnattr_init(&attr);
    ::posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Sets up the child: a process group of its own (so that the limit can kill
// everything it started), an empty signal mask (the server blocks its stop
// signals in every thread), default dispositions for the signals a shell or
// tool relies on, stdin from /dev/null, the output as the capture mode says,
// and every other descriptor closed. 0, or the first failing call's error.
int prepare(SpawnSetup& s, Capture capture, int pipeWrite) {
  int rc = 0;
  auto step = [&rc](int r) {
    if (rc == 0) rc = r;
  };
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD})
    sigaddset(&defaults, sig);
  step(::posix_spawnattr_setflags(
      &s.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
  step(::posix_spawnattr_setpgroup(&s.attr, 0));
  step(::posix_spawnattr_setsigmask(&s.attr, &empty));
  step(::posix_spawnattr_setsigdefault(&s.attr, &defaults));

  step(::posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0));
  switch (capture) {
    case Capture::kCombined:
      step(::posix_spawn_file_actions_adddup2(&s.actions, pipeWrite, 1));
      step(::posix_spawn_file_actions_adddup2(&s.actions, pipeWrite, 2));
      break;
    case Capture::kStdout:
      step(::posix_spawn_file_actions_adddup2(&s.actions, pipeWrite, 1));
      step(::posix_spawn_file_actions_addopen(&s.actions, 2, "/dev/null", O_WRONLY, 0));
      break;
    case Capture::kNone:
      step(::posix_spawn_file_actions_addopen(&s.actions, 1, "/dev/null", O_WRONLY, 0));
      step(::posix_spawn_file_actions_addopen(&s.actions, 2, "/dev/null", O_WRONLY, 0));
      break;
  }
  // Descriptors opened elsewhere without close-on-exec must not reach host programs.
  step(::posix_spawn_file_actions_addclosefrom_np(&s.actions, 3));
  return rc;
}

// A descriptor that polls readable once the child has ended, so the wait for
// the output and for the child's end is one poll(). The system call is made
// directly: the C library's wrapper of this version lacks C linkage for C++.
// The kernel always sets close-on-exec on it.
Fd pidfdOpen(pid_t pid) {
  return Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u)));
}

// A started program: its process (also its group's id), a descriptor that
// tells its end, and the read end of its output pipe (none for Capture::kNone).
struct Child {
  pid_t pid = -1;
  Fd pidfd;
  Fd output;
};

Result<Child> spawn(const std::string& path, const std::vector<std::string>& argv,
                    Capture capture) {
  Child child;
  Fd writeEnd;
  if (capture != Capture::kNone) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(Error::fromErrno("pipe", "", errno));
    child.output = aboveStdio(fds[0]);
    writeEnd = aboveStdio(fds[1]);
    if (!child.output || !writeEnd) return fail(Error::fromErrno("pipe", "", errno));
  }

  std::vector<char*> cargv;
  cargv.reserve(argv.size() + 1);
  for (const auto& a : argv)
    cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);

  SpawnSetup setup;
  int rc = prepare(setup, capture, writeEnd.get());
  if (rc == 0)
    rc =
        ::posix_spawn(&child.pid, path.c_str(), &setup.actions, &setup.attr, cargv.data(), environ);
  if (rc != 0) return fail(Error::fromErrno("fork/exec", path, rc));
  // Only the child holds the write end now: its exit can end the output. The
  // write end closes as this function returns.
  child.pidfd = pidfdOpen(child.pid);
  return child;
}

// ---------------------------------------------------------------------------
// Waiting for it, and collecting what it printed.

// True once the child has ended; it stays a zombie (not reaped) so that its
// process id, which is also its group's id, cannot be reused meanwhile.
bool hasExited(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno != EINTR) return true;  // nothing left to wait for
  }
  return info.si_pid == pid;
}

int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 0;
  }
  return status;
}

bool readSome(int fd, std::string& out, std::size_t max) {
  char buf[65536];
  std::size_t want = max < sizeof buf ? max : sizeof buf;
  ssize_t n;
  do {
    n = ::read(fd, buf, want);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;  // end of output, or an error: either way nothing more comes
  out.append(buf, static_cast<std::size_t>(n));
  return true;
}

// Takes what the pipe holds now, without waiting for more.
void drain(int fd, std::string& out) {
  int avail = 0;
  if (::ioctl(fd, FIONREAD, &avail) != 0) return;
  std::size_t left = static_cast<std::size_t>(avail);
  while (left > 0) {
    std::size_t before = out.size();
    if (!readSome(fd, out, left)) break;
    left -= out.size() - before;
  }
}

// Collects the output until the child ends or the deadline passes; at the
// deadline the whole group is killed. True when the deadline passed.
bool awaitEnd(Child& child, std::optional<Clock::time_point> deadline, std::string& out) {
  for (;;) {
    if (hasExited(child.pid)) return false;
    int wait = -1;
    if (deadline) {
      auto left = *deadline - Clock::now();
      if (left <= Clock::duration::zero()) {
        // The whole group goes, so a grandchild cannot keep the run alive; the
        // leader is not reaped yet, so its id still names this group alone.
        ::kill(-child.pid, SIGKILL);
        return true;
      }
      // Round up so that the wait never spins on a sub-millisecond remainder;
      // a far deadline is simply looked at again after an hour.
      wait = static_cast<int>(std::min(std::chrono::ceil<std::chrono::milliseconds>(left),
                                       std::chrono::milliseconds(3600000))
                                  .count());
    }
    // Without a pidfd (descriptor limit reached) fall back to looking every 10 ms.
    if (!child.pidfd && (wait < 0 || wait > 10)) wait = 10;

    pollfd fds[2];
    nfds_t count = 0;
    if (child.output) fds[count++] = {child.output.get(), POLLIN, 0};
    if (child.pidfd) fds[count++] = {child.pidfd.get(), POLLIN, 0};
    int ready = ::poll(fds, count, wait);
    if (ready < 0 && errno != EINTR) {
      ::poll(nullptr, 0, 10);  // should not happen; do not spin
      continue;
    }
    if (ready > 0 && child.output && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      if (!readSome(child.output.get(), out, SIZE_MAX)) child.output.reset();
    }
  }
}

// The signal's description as clients see it: "killed", "terminated",
// "segmentation fault". The first letter is lowered only where it starts a word
// ("I/O possible" and "CPU time limit exceeded" keep their capitals).
std::string signalText(int sig) {
  const char* descr = ::sigdescr_np(sig);
  if (descr == nullptr) return "signal " + std::to_string(sig);
  std::string text = descr;
  if (text.size() == 1 ||
      (text.size() > 1 && ascii::lower(text[1]) == text[1] && ascii::isAlpha(text[1])))
    text[0] = ascii::lower(text[0]);
  return text;
}

Status statusError(int status, bool timedOut) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return fail("exit status " + std::to_string(WEXITSTATUS(status)), ErrorKind::kExitStatus);
  }
  if (WIFSIGNALED(status)) {
    std::string text = "signal: " + signalText(WTERMSIG(status));
    if (WCOREDUMP(status)) text += " (core dumped)";
    return fail(std::move(text), timedOut ? ErrorKind::kTimedOut : ErrorKind::kSignal);
  }
  return fail("exit status " + std::to_string(status), ErrorKind::kExitStatus);
}

}  // namespace

// The program to start: a name with a "/" is used as it stands; any other name
// is looked up in the absolute directories of PATH. Relative entries (an empty
// one means the working directory) are skipped so that a file dropped in the
// working directory can never stand in for a host program.
Result<std::string> lookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* env = std::getenv("PATH");
  std::string_view dirs = env != nullptr ? env : "";
  while (!dirs.empty()) {
    std::size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate(dir);
    candidate += '/';
    candidate += name;
    if (isExecutableFile(candidate)) return candidate;
  }
  return fail("exec: " + quote(name) + ": executable file not found in $PATH",
              ErrorKind::kNotFound);
}

Result<std::string> run(const std::vector<std::string>& argv, const Options& options) {
  if (argv.empty()) return fail("exec: no command");
  auto path = lookPath(argv[0]);
  if (!path) return fail(path.error());

  std::optional<Clock::time_point> deadline;
  if (options.timeout) deadline = Clock::now() + *options.timeout;

  auto child = spawn(*path, argv, options.capture);
  if (!child) return fail(child.error());

  std::string out;
  const bool timedOut = awaitEnd(*child, deadline, out);
  Status status = statusError(reap(child->pid), timedOut);
  // The child has ended: whatever it wrote is in the pipe now. Take that and
  // no more; a background grandchild holding the pipe open is not waited for.
  if (child->output) drain(child->output.get(), out);
  if (!status) return fail(std::move(status.error()).withOutput(std::move(out)));
  return out;
}

}  // namespace tarvo::cmd
