// The server under test: seeded directories, stand-in host programs, spawn and stop.
#include "harness.hpp"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "stand_in.hpp"
#include "temp_dir.hpp"
#include "wait.hpp"

extern char** environ;

namespace itest {
namespace fs = std::filesystem;

namespace {

// The scratch root stays at /tmp until detail::setScratch replaces it, and each Gateway root is
// made under it when constructed. setScratch must therefore run before the first Gateway exists.
fs::path& scratch() {
  static fs::path dir = "/tmp";
  return dir;
}

using tarvo::test::shellQuote;

// Creates the directory if it is missing, then removes each entry but keeps the directory itself.
// The fixed paths are mount points, so they survive being emptied.
void emptyDir(const fs::path& dir) {
  fs::create_directories(dir);
  for (const auto& entry : fs::directory_iterator(dir))
    fs::remove_all(entry.path());
}

// A part missing from the sample set is skipped without error, and files already at the target are
// overwritten.
void copyInto(const fs::path& from, const fs::path& to) {
  if (!fs::is_directory(from)) return;
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

}  // namespace

namespace detail {
void setScratch(fs::path dir) {
  scratch() = std::move(dir);
}
}  // namespace detail

fs::path sourceDir() {
  return TARVO_SOURCE_DIR;
}
fs::path binary() {
  return TARVO_BINARY;
}

void writeFile(const fs::path& path, std::string_view text) {
  tarvo::test::put(path, text);
}

std::string readFile(const fs::path& path) {
  return tarvo::test::slurp(path);
}

// ---- Gateway ----

Gateway::Gateway(std::string sample) {
  // The counter gives each Gateway in the process its own root (gw1, gw2, …). Anything left there
  // from an earlier run is removed first.
  static std::atomic<int> counter{0};
  root_ = scratch() / ("gw" + std::to_string(++counter));
  fs::remove_all(root_);
  for (const char* sub : {"bin", "work", "out", "calls"})
    fs::create_directories(root_ / sub);

  // Every stand-in sources this and records one line per call: its arguments joined by
  // single blanks, appended in one write so that concurrent calls do not mix; and, for
  // argv(), the exact argument vector in <name>.argv (see tarvo::test::recordedArgv).
  writeFile(binDir() / ".record.sh",
            "itest_record() {\n"
            "  _itest_name=$1; shift\n"
            "  _itest_ifs=$IFS; IFS=' '\n"
            "  printf '%s\\n' \"$*\" >> " +
                shellQuote((root_ / "calls").string()) +
                "/\"$_itest_name\"\n"
                "  IFS=$_itest_ifs\n"
                "  printf '%s\\0' \"$#\" \"$@\" >> " +
                shellQuote((root_ / "calls").string()) +
                "/\"$_itest_name.argv\"\n"
                "}\n");
  fake("sudo", "exec \"$@\"");
  for (const char* name : {"systemctl", "reboot", "apt", "apt-get", "nmcli", "busctl"})
    fake(name, "exit 0");
  reseed(sample);
}

Gateway::~Gateway() {
  if (running()) stop(SIGKILL);
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::error_code ec;
  fs::remove_all(root_, ec);
}

void Gateway::reseed(const std::string& sample) {
  for (const char* dir : {kSettingsDir, kLogDir, kStateDir, kDistDir})
    emptyDir(dir);
  // The four directories are emptied even when no sample set is given.
  if (sample.empty()) return;
  // A relative name is resolved against the source tree, so "sample" becomes
  // TARVO_SOURCE_DIR/sample.
  fs::path from = fs::path(sample).is_absolute() ? fs::path(sample) : sourceDir() / sample;
  if (!fs::is_directory(from)) throw std::runtime_error("no sample set " + from.string());
  copyInto(from / "etc/tarvo-gateway", kSettingsDir);
  copyInto(from / "log", kLogDir);
  copyInto(from / "lib/tarvo-gateway", kStateDir);
  copyInto(from / "www/dist", kDistDir);
}

void Gateway::fake(const std::string& name, const std::string& scriptBody) {
  // The call is recorded before the body runs, so it appears in calls() even when the body fails
  // or exits early.
  tarvo::test::writeStandIn(binDir(), name,
                            ". " + shellQuote((binDir() / ".record.sh").string()) +
                                "\nitest_record " + shellQuote(name) + " \"$@\"\n" + scriptBody);
}

std::vector<std::string> Gateway::calls(const std::string& name) const {
  std::vector<std::string> lines;
  std::istringstream in(readFile(root_ / "calls" / name));
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

std::vector<std::vector<std::string>> Gateway::argv(const std::string& name) const {
  return tarvo::test::recordedArgv(root_ / "calls" / (name + ".argv"));
}

void Gateway::clearCalls() {
  emptyDir(root_ / "calls");
}

bool Gateway::start(const StartOptions& options) {
  if (running()) stop(SIGKILL);
  // Clearing the old status makes running() and exit_status() describe the new child, not the
  // previous one.
  status_.reset();

  // Environment: a fixed base, selected variables of the test's own (sanitizer settings),
  // the defaults, then the test's additions.
  std::vector<std::pair<std::string, std::string>> env = {
      {"PATH", binDir().string() + ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"},
      {"HOME", workDir().string()},
      {"SERVER_SECRET", kServerSecret},
      {"ADMIN_PASSWORD", kAdminPassword},
  };
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TZ"}) {
    // These variables are passed on only when the test process has them set.
    if (const char* v = std::getenv(name)) env.emplace_back(name, v);
  }
  // Replaces the value in place when the key already exists, otherwise appends. For example,
  // {"ADMIN_PASSWORD","pw"} overrides the default password. Removals run afterwards, so a name
  // both set and unset ends up absent.
  auto set = [&env](const std::string& key, const std::string& value) {
    for (auto& [k, v] : env) {
      if (k == key) {
        v = value;
        return;
      }
    }
    env.emplace_back(key, value);
  };
  for (const auto& [k, v] : options.env)
    set(k, v);
  for (const auto& name : options.unset)
    std::erase_if(env, [&](auto& kv) { return kv.first == name; });

  // The .env file is removed on every start, so one left by an earlier start cannot reach this
  // server.
  fs::remove(workDir() / ".env");
  if (options.dotenv) writeFile(workDir() / ".env", *options.dotenv);

  // Everything the child needs is prepared before fork: after it only async-signal-safe
  // calls are allowed (the test program may have threads).
  std::vector<std::string> envText;
  for (const auto& [k, v] : env)
    envText.push_back(k + "=" + v);
  // envp points into the envText strings. The child gets its own copy of both through fork, so the
  // pointers stay valid until execve.
  std::vector<char*> envp;
  for (auto& e : envText)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = binary().string();
  char* argv[] = {exe.data(), nullptr};
  std::string out = (root_ / "out/stdout").string();
  std::string err = (root_ / "out/stderr").string();
  std::string cwd = workDir().string();
  // With openFiles 0 the hard limit is 0, which the child reads as "keep the inherited limit" and
  // skips setrlimit.
  const rlimit files{options.openFiles, options.openFiles};

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // The kernel sends SIGKILL to the child when the thread that forked it ends, so a crashed test
    // does not leave a server holding port 80.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    sigset_t none;
    sigemptyset(&none);
    // The signal mask is inherited from the forking thread and cleared here, so the server
    // receives SIGTERM and other signals normally.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    int in = open("/dev/null", O_RDONLY);
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Setup failures exit with 126 and a failed execve exits with 127, so exit_status() tells the
    // two apart.
    if (in < 0 || o < 0 || e < 0 || chdir(cwd.c_str()) != 0) _exit(126);
    if (files.rlim_max != 0 && setrlimit(RLIMIT_NOFILE, &files) != 0) _exit(126);
    dup2(in, 0);
    dup2(o, 1);
    dup2(e, 2);
    execve(exe.c_str(), argv, envp.data());
    _exit(127);
  }

  // Without waiting, true only means the fork succeeded.
  if (!options.waitReady) return true;
  // Stops waiting as soon as the child exits or the port accepts. The final check returns false
  // both for an early exit and for a timeout.
  tarvo::test::waitFor([&] { return !running() || portOpen(); }, options.readyTimeout);
  return running() && portOpen();
}

void Gateway::reap(bool block) {
  // Once status_ is set, waitpid is not called again for this pid. With WNOHANG, a child that is
  // still alive returns 0 and status_ stays empty.
  if (pid_ <= 0 || status_) return;
  int status = 0;
  pid_t r = waitpid(pid_, &status, block ? 0 : WNOHANG);
  if (r == pid_) status_ = status;
}

bool Gateway::running() {
  reap(false);
  return pid_ > 0 && !status_;
}

std::optional<int> Gateway::exit_status() {
  reap(false);
  return status_;
}

int Gateway::stop(int signal) {
  if (pid_ <= 0) return -1;
  // A process that already ended had its status stored by running(), so *status_ below holds a
  // value on every path.
  if (running()) {
    kill(pid_, signal);
    tarvo::test::waitFor([&] { return !running(); }, 10s);
    if (running()) {
      kill(pid_, SIGKILL);
      // The blocking reap guarantees status_ is set after SIGKILL.
      reap(true);
    }
  }
  return *status_;
}

std::string Gateway::stdoutText() const {
  return readFile(root_ / "out/stdout");
}
std::string Gateway::stderrText() const {
  return readFile(root_ / "out/stderr");
}

namespace {
bool waitInFile(const fs::path& file, std::string_view needle, std::chrono::milliseconds timeout) {
  // The whole file is read again on each poll, so text written at any time before the deadline is
  // found.
  return tarvo::test::waitFor([&] { return readFile(file).find(needle) != std::string::npos; },
                              timeout);
}
}  // namespace

bool Gateway::waitStdout(std::string_view needle, std::chrono::milliseconds timeout) const {
  return waitInFile(root_ / "out/stdout", needle, timeout);
}

bool Gateway::waitStderr(std::string_view needle, std::chrono::milliseconds timeout) const {
  return waitInFile(root_ / "out/stderr", needle, timeout);
}

int Gateway::fdCount() const {
  std::error_code ec;
  int n = 0;
  // A process that has ended or an unreadable directory sets ec, which gives -1 rather than a
  // partial count.
  for (fs::directory_iterator it("/proc/" + std::to_string(pid_) + "/fd", ec), end;
       !ec && it != end; it.increment(ec)) {
    ++n;
  }
  return ec ? -1 : n;
}

// Finds the line "Field:" and parses the number after it; strtol skips the leading blanks. For
// example, "VmRSS:   12345 kB" gives 12345. An absent field or an unreadable file gives -1.
long Gateway::statusKib(const std::string& field) const {
  std::istringstream in(readFile("/proc/" + std::to_string(pid_) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field + ":"))
      return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return -1;
}

namespace {

// The rows of the namespace's socket tables for the server's side of
// connections (local port 80) established or closed by the client but not yet
// by the server, each with the bytes it has received and not read.
template <class Row>
void forServerSides(Row&& row) {
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream in(readFile(table));
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues;
      fields >> slot >> local >> remote >> state >> queues;
      // The local address ends in the hex port (0050 is 80). States 01 and 08 are the kernel's
      // ESTABLISHED and CLOSE_WAIT.
      if (!local.ends_with(":0050") || (state != "01" && state != "08")) continue;
      const auto colon = queues.find(':');
      // The queues field is "tx:rx" in hex, and the part after the colon is the receive queue. For
      // example, "00000000:0000001A" gives 26 unread bytes.
      row(colon == std::string::npos ? 0 : std::strtol(queues.c_str() + colon + 1, nullptr, 16));
    }
  }
}

}  // namespace

int Gateway::serverConnections() const {
  int n = 0;
  forServerSides([&](long) { ++n; });
  return n;
}

long Gateway::serverUnread() const {
  long n = 0;
  forServerSides([&](long unread) { n += unread; });
  return n;
}

int Gateway::threadCount() const {
  // The Threads line holds a plain count; statusKib only parses the number after the colon.
  return static_cast<int>(statusKib("Threads"));
}

// ---- fixtures ----

void SharedGatewayTest::startShared(const StartOptions& options, const std::string& sample) {
  // The old Gateway is destroyed first, which kills its server and frees port 80 before the new
  // one seeds the shared directories and starts.
  shared_.reset();
  shared_ = std::make_unique<Gateway>(sample);
  serving_ = shared_->start(options);
}

void SharedGatewayTest::SetUp() {
  // serving_ records a failed start of the suite. The running() check below catches a server that
  // died during an earlier test.
  ASSERT_TRUE(shared_ && serving_) << "the shared server is not serving; stderr:\n"
                                   << (shared_ ? shared_->stderrText() : "");
  ASSERT_TRUE(shared_->running()) << "the shared server has ended; stderr:\n"
                                  << shared_->stderrText();
}

}  // namespace itest
