// Entry of integration_tests: moves itself into private namespaces, makes the service's fixed
// directories private, then runs the tests.
//
// Outside: re-executes as `unshare --mount --net --pid --fork --mount-proc ... -- <self> <args>`
// (as non-root with a user namespace mapped to root). Inside:
//   1. a tmpfs on /tmp (or another free directory) as scratch;
//   2. overlays over /etc, /var and /run, the real ones below and the upper layer on the scratch,
//      so that missing directories can be made without touching the host;
//   3. a fresh tmpfs on each of the four fixed directories;
//   4. loopback up.
// The PID namespace ends every server and stand-in when this program ends, however it ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "harness.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
constexpr const char* kMarker = "TARVO_ITEST_INSIDE";

int reexec(int argc, char** argv) {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    std::fprintf(stderr, "integration_tests: cannot find own path: %s\n", ec.message().c_str());
    return 2;
  }
  setenv(kMarker, "1", 1);
  std::vector<std::string> args = {"unshare",      "--mount",       "--net",
                                   "--pid",        "--fork",        "--mount-proc",
                                   "--kill-child", "--propagation", "private"};
  if (geteuid() != 0) {
    args.insert(args.begin() + 1, {"--user", "--map-root-user"});
  }
  args.push_back("--");
  args.push_back(self.string());
  for (int i = 1; i < argc; ++i)
    args.push_back(argv[i]);
  std::vector<char*> cargs;
  for (auto& a : args)
    cargs.push_back(a.data());
  cargs.push_back(nullptr);
  std::fflush(nullptr);
  execvp("unshare", cargs.data());
  std::fprintf(stderr, "integration_tests: exec unshare: %s\n", std::strerror(errno));
  return 2;
}

bool fail(const std::string& what) {
  std::fprintf(stderr, "integration_tests: %s: %s\n", what.c_str(), std::strerror(errno));
  return false;
}

bool mountTmpfs(const fs::path& at, const char* mode) {
  std::string opts = std::string("mode=") + mode;
  if (mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, opts.c_str()) != 0) {
    return fail("mount tmpfs on " + at.string());
  }
  return true;
}

bool under(const fs::path& p, const fs::path& dir) {
  auto rel = p.lexically_relative(dir);
  return !rel.empty() && *rel.begin() != "..";
}

// A directory that already exists on the host and holds nothing this program needs: the
// scratch tmpfs goes over it, so nothing is ever created on the host for it.
fs::path pickScratch() {
  std::error_code ec;
  std::vector<fs::path> needed = {fs::read_symlink("/proc/self/exe", ec), itest::binary(),
                                  itest::sourceDir(), fs::current_path(ec)};
  for (const char* candidate : {"/tmp", "/media", "/srv", "/opt"}) {
    if (!fs::is_directory(candidate)) continue;
    bool clash = false;
    for (const auto& p : needed)
      clash = clash || under(p, candidate) || p == candidate;
    if (!clash) return candidate;
  }
  return {};
}

bool overlay(const fs::path& target, const fs::path& scratch) {
  fs::path upper = scratch / target.relative_path() / "upper";
  fs::path work = scratch / target.relative_path() / "work";
  fs::create_directories(upper);
  fs::create_directories(work);
  std::string opts =
      "lowerdir=" + target.string() + ",upperdir=" + upper.string() + ",workdir=" + work.string();
  if (mount("overlay", target.c_str(), "overlay", 0, opts.c_str()) != 0) {
    return fail("mount overlay on " + target.string());
  }
  return true;
}

bool run(std::vector<std::string> args) {
  std::vector<char*> cargs;
  for (auto& a : args)
    cargs.push_back(a.data());
  cargs.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, cargs[0], nullptr, nullptr, cargs.data(), environ) != 0) {
    return fail("spawn " + args[0]);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "integration_tests: %s failed\n", args[0].c_str());
    return false;
  }
  return true;
}

bool prepareSandbox() {
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return fail("make mounts private");
  }
  fs::path scratch = pickScratch();
  if (scratch.empty()) {
    std::fprintf(stderr, "integration_tests: no directory free for the scratch tmpfs\n");
    return false;
  }
  if (!mountTmpfs(scratch, "1777")) return false;
  fs::path layers = scratch / ".itest-layers";
  fs::create_directories(layers);
  // /run too, fresh for each run: the service shows its setup code in
  // /run/motd.d, and the executor keeps a pending network change below it.
  if (!overlay("/etc", layers) || !overlay("/var", layers) || !overlay("/run", layers))
    return false;
  for (const char* dir : {itest::kSettingsDir, itest::kLogDir, itest::kStateDir, itest::kDistDir}) {
    fs::create_directories(dir);
    if (!mountTmpfs(dir, "0755")) return false;
  }
  fs::path harness = scratch / ".itest";
  fs::create_directories(harness);
  itest::detail::setScratch(harness);
  return run({"ip", "link", "set", "lo", "up"});
}

int reapUntil(pid_t tests) {
  for (;;) {
    int status = 0;
    pid_t pid = wait(&status);
    if (pid < 0 && errno == EINTR) continue;
    if (pid < 0) return 2;
    if (pid == tests) {
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      std::fprintf(stderr, "integration_tests: ended by signal %d\n", WTERMSIG(status));
      return 128 + WTERMSIG(status);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv(kMarker) == nullptr) return reexec(argc, argv);
  try {
    if (!prepareSandbox()) return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "integration_tests: %s\n", e.what());
    return 2;
  }
  // As PID 1 of the namespace this process would inherit every orphan; a small reaper stays
  // PID 1 and the tests run in its child, whose exit status becomes the program's.
  pid_t tests = fork();
  if (tests < 0) return fail("fork"), 2;
  if (tests > 0) return reapUntil(tests);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
