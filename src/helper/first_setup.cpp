#include "helper/first_setup.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>

#include "common/file.hpp"
#include "common/log.hpp"
#include "config/paths.hpp"
#include "database/users.hpp"
#include "helper/exec_catalogue.hpp"
#include "helper/exec_client.hpp"

namespace tarvo::helper {
namespace {

// 30 symbols, none that reads like another: about 59 bits in 12 of them.
constexpr std::string_view kAlphabet = "23456789ABCDEFGHJKMNPQRSTVWXYZ";
static_assert(kAlphabet.size() == 30);

std::string display(std::string_view code) {
  std::string out;
  for (std::size_t i = 0; i < code.size(); ++i) {
    if (i > 0 && i % 4 == 0) out += '-';
    out += code[i];
  }
  return out;
}

std::string makeCode() {
  if (sodium_init() < 0) std::abort();  // no source of random bytes: never a guessable code
  std::string code;
  for (std::size_t i = 0; i < kSetupCodeChars; ++i)
    code += kAlphabet[randombytes_uniform(static_cast<std::uint32_t>(kAlphabet.size()))];
  return code;
}

// The kept code, when the file is this process's own, not a link, and holds
// one of the right form. The directory is the front's in the two-unit layout:
// what it might put there is never read or followed.
std::optional<std::string> keptCode() {
  auto fd = openFile(config::setupCodeFile(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 077) != 0)
    return std::nullopt;
  char buf[kMaxSetupCodeText + 1];
  const ssize_t n = ::read(fd->get(), buf, sizeof buf);
  if (n <= 0 || static_cast<std::size_t>(n) > kMaxSetupCodeText) return std::nullopt;
  std::string code = normalizeSetupCode(std::string_view(buf, static_cast<std::size_t>(n)));
  if (code.size() != kSetupCodeChars) return std::nullopt;
  return code;
}

// A fresh file of mode 0600 renamed over the path: a link or a file someone
// else put there is replaced, never written through.
Status writeCode(const std::string& code) {
  const std::string path = config::setupCodeFile();
  const std::filesystem::path dir = std::filesystem::path(path).parent_path();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(Error::fromErrno("mkdir", dir.string(), ec.value()));
  const std::string tmp = (dir / ".setup.code.new").string();
  (void)::unlink(tmp.c_str());  // a leftover of a cut write, if any
  auto fd = openFile(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (!fd) return fail(fd.error());
  Status written = writeAll(fd->get(), code + "\n", tmp);
  if (written && ::fsync(fd->get()) != 0) written = fail(Error::fromErrno("fsync", tmp, errno));
  if (written && ::rename(tmp.c_str(), path.c_str()) != 0)
    written = fail(Error::fromErrno("rename", path, errno));
  if (!written) (void)::unlink(tmp.c_str());
  return written;
}

Status writeBanner(const std::string& path, std::string_view text) {
  const std::filesystem::path dir = std::filesystem::path(path).parent_path();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(Error::fromErrno("mkdir", dir.string(), ec.value()));
  return replaceFile(path, text, 0644);
}

Status removeIfThere(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return fail(Error::fromErrno("remove", path, errno));
  return {};
}

}  // namespace

std::string normalizeSetupCode(std::string_view typed) {
  if (typed.size() > kMaxSetupCodeText) return {};
  std::string out;
  for (char c : typed) {
    if (c == '-' || c == ' ' || c == '\n' || c == '\t') continue;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if ((c < '0' || c > '9') && (c < 'A' || c > 'Z')) return {};
    out += c;
  }
  return out;
}

Status prepareSetupCodeHere() {
  std::string code;
  if (auto kept = keptCode()) {
    code = std::move(*kept);
  } else {
    code = makeCode();
    // Only root reads it; the person at the device reads the banners.
    if (auto st = writeCode(code); !st) return st;
  }
  const std::string shown = display(code);
  log::line(
      "No administrator account yet: open the gateway's page and set the password with the "
      "setup code " +
      shown);
  // agetty puts the console's IPv4 address in place of \4.
  Status issue = writeBanner(config::issueBanner(),
                             "Gateway administration: no administrator password is set yet.\n"
                             "Open http://\\4/ and set it with the setup code " +
                                 shown + "\n\n");
  Status motd = writeBanner(config::motdBanner(),
                            "Gateway administration: no administrator password is set yet.\n"
                            "Open the gateway's address in a browser and set it with the setup "
                            "code " +
                                shown + "\n");
  // The log has it either way; a banner that cannot be written is said.
  if (!issue) return issue;
  return motd;
}

Result<bool> checkSetupCodeHere(std::string_view normalized) {
  auto kept = keptCode();
  if (!kept || normalized.size() != kept->size()) return false;
  return sodium_memcmp(kept->data(), normalized.data(), kept->size()) == 0;
}

Status clearSetupCodeHere() {
  Status result;
  for (const std::string& path :
       {config::setupCodeFile(), config::issueBanner(), config::motdBanner()}) {
    if (auto st = removeIfThere(path); !st && result) result = st;
  }
  return result;
}

void offerSetup() {
  auto exists = database::adminExists();
  if (!exists) {
    log::line("setup code: " + exists.error().message());
    return;
  }
  if (*exists) {
    if (auto st = exec::perform<exec::ClearSetupCode>({}); !st)
      log::line("setup code cannot be removed: " + st.error().message());
    return;
  }
  if (auto st = exec::perform<exec::PrepareSetupCode>({}); !st)
    log::line("setup code: " + st.error().message());
}

Result<bool> CheckSetupCode(std::string_view typed) {
  std::string code = normalizeSetupCode(typed);
  if (code.size() != kSetupCodeChars) return false;  // never a match: no crossing for it
  return exec::perform<exec::CheckSetupCode>({code});
}

Status ClearSetupCode() {
  return exec::perform<exec::ClearSetupCode>({});
}

}  // namespace tarvo::helper
