/*
 * Hashes files with libsodium's SHA-256 and runs a downloaded script only once its digest matches.
 * runVerifiedScript creates a ScratchFile, has curl download into it, hashes it with fileSha256,
 * compares the digest with the expected one and only then runs sh on it. The ScratchFile's
 * destructor removes the file and its directory whichever step returns first. One deadline covers
 * both commands, each getting the time still left when it starts.
 */
#include "helper/verified_script.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/command.hpp"
#include "common/fd.hpp"
#include "common/file.hpp"
#include "common/text.hpp"

namespace tarvo::helper {
namespace {

using Clock = std::chrono::steady_clock;

std::string tempBase() {
  const char* env = std::getenv("TMPDIR");
  // Only an absolute TMPDIR is used; an unset, empty or relative one falls back to /tmp.
  if (env != nullptr && env[0] == '/') return env;
  return "/tmp";
}

// A new, empty file alone in a new private directory; both go when this does.
class ScratchFile {
 public:
  ScratchFile() = default;
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;
  // The file is removed before the directory because rmdir removes only an empty directory; a
  // field stays empty when create stopped before making that part, so only what exists is removed.
  ~ScratchFile() {
    if (!file_.empty()) ::unlink(file_.c_str());
    if (!dir_.empty()) ::rmdir(dir_.c_str());
  }

  Status create() {
    std::string dir = tempBase() + "/tarvo-install.XXXXXX";
    // mkdtemp fills in the X's in place and creates the directory with mode 0700.
    if (::mkdtemp(dir.data()) == nullptr) return fail(Error::fromErrno("mkdtemp", dir, errno));
    dir_ = dir;
    std::string file = dir + "/script.XXXXXX";
    // The descriptor closes when create returns; only the name is kept, for curl to write to and
    // for sh to read.
    Fd fd(::mkostemp(file.data(), O_CLOEXEC));
    if (!fd) return fail(Error::fromErrno("mkstemp", file, errno));
    file_ = file;
    return {};
  }

  const std::string& path() const { return file_; }

 private:
  std::string dir_;
  std::string file_;
};

}  // namespace

bool isSha256Hex(std::string_view text) {
  // A SHA-256 digest is 32 bytes, so 64 hexadecimal characters.
  return text.size() == 2 * crypto_hash_sha256_BYTES &&
         std::all_of(text.begin(), text.end(), [](char c) {
           return ascii::isDigit(c) || (ascii::lower(c) >= 'a' && ascii::lower(c) <= 'f');
         });
}

Result<std::string> fileSha256(const std::string& path) {
  auto fd = openFile(path, O_RDONLY);
  if (!fd) return fail(fd.error());
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  unsigned char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd->get(), buf, sizeof buf);
    // A read interrupted by a signal is retried rather than reported.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::fromErrno("read", path, errno));
    if (n == 0) break;
    crypto_hash_sha256_update(&state, buf, static_cast<unsigned long long>(n));
  }
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state, digest);
  char hex[2 * crypto_hash_sha256_BYTES + 1];
  // sodium_bin2hex writes lower-case digits and a terminating NUL, hence the extra byte in hex.
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return std::string(hex);
}

Result<std::string> runVerifiedScript(const std::string& url, std::string_view sha256,
                                      std::chrono::milliseconds limit) {
  if (!isSha256Hex(sha256)) return fail("no SHA-256 digest to check the script against");
  const auto deadline = Clock::now() + limit;
  // The time left is clamped at zero once the deadline has passed, so a command starting late
  // never gets a negative timeout.
  const auto left = [deadline] {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
  };

  ScratchFile script;
  if (Status st = script.create(); !st) return fail(st.error());

  // The URL goes in as the value of --url, so that it can never be read as an option.
  std::string output;
  auto fetched = cmd::run({"sudo", "curl", "--fail", "--silent", "--show-error", "--location",
                           "--output", script.path(), "--url", url},
                          {.capture = cmd::Capture::kCombined, .timeout = left()});
  if (!fetched) {
    // The captured output is copied out before the error is moved into the wrapper.
    output = fetched.error().output();
    return fail(Error::wrap("download: ", std::move(fetched.error())).withOutput(output));
  }
  output = std::move(*fetched);

  auto digest = fileSha256(script.path());
  if (!digest) return fail(std::move(digest.error()).withOutput(output));
  // The digests are compared without regard to letter case; the message shows the expected one in
  // lower case.
  if (!ascii::iequals(*digest, sha256)) {
    return fail(Error("SHA-256 mismatch: got " + *digest + ", expected " + ascii::lower(sha256))
                    .withOutput(output));
  }

  auto ran =
      cmd::run({"sh", script.path()}, {.capture = cmd::Capture::kCombined, .timeout = left()});
  if (!ran) {
    // sh's output is appended after curl's, so a failure still carries both.
    output += ran.error().output();
    return fail(std::move(ran.error()).withOutput(output));
  }
  return output + *ran;
}

}  // namespace tarvo::helper
