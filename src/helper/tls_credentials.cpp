/*
 * Reads, makes and replaces the listener's certificate and key files, and holds the server context
 * made from them in an atomic shared pointer. loadTlsCredentials and replaceTlsCertificate store
 * that pointer, and readers load it without a lock. Reading and replacing the files goes through
 * the executor, whose runs are the functions ending in Here. replaceTlsCertificate makes the
 * context first, then has the files kept, then swaps the context in, all under one mutex.
 */
#include "helper/tls_credentials.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <ctime>
#include <mutex>

#include "common/file.hpp"
#include "common/log.hpp"
#include "config/paths.hpp"
#include "helper/exec_client.hpp"

namespace tarvo::helper {
namespace {

// Empty until a load or replacement succeeds. A loaded shared_ptr keeps its context alive after a
// later store.
std::atomic<std::shared_ptr<const tls::ServerContext>> inUse;
// One replacement at a time, so that the pair in use is the pair kept.
std::mutex replacing;

// lstat counts a dangling symbolic link as existing, so the link is neither followed nor
// overwritten by a new pair.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// For example, {"gw", "localhost"} gives "gw, localhost", and an empty list gives "".
std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names)
    out += (out.empty() ? "" : ", ") + n;
  return out;
}

}  // namespace

std::string hostName() {
  char name[HOST_NAME_MAX + 1] = "";
  if (::gethostname(name, sizeof name) != 0) return "localhost";
  // gethostname need not terminate a truncated name, so the last byte is set.
  name[HOST_NAME_MAX] = '\0';
  return name;
}

// A getifaddrs failure gives an empty list. Addresses appear once each, in order of first
// appearance.
std::vector<std::string> hostAddresses() {
  std::vector<std::string> out;
  ifaddrs* all = nullptr;
  if (::getifaddrs(&all) != 0) return out;
  for (const ifaddrs* a = all; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr) continue;
    char text[INET6_ADDRSTRLEN] = "";
    if (a->ifa_addr->sa_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, text,
                  sizeof text);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr;
      // A link-local address means nothing without its interface, which a
      // certificate cannot name.
      if (IN6_IS_ADDR_LINKLOCAL(&v6)) continue;
      ::inet_ntop(AF_INET6, &v6, text, sizeof text);
    } else {
      continue;
    }
    // A failed inet_ntop leaves the text empty, and the entry is skipped.
    std::string t = text;
    if (!t.empty() && std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
  }
  ::freeifaddrs(all);
  return out;
}

Result<tls::Credentials> openTlsCredentialsHere() {
  const std::string certFile = config::tlsCertificateFile();
  const std::string keyFile = config::tlsKeyFile();
  const bool haveCert = exists(certFile), haveKey = exists(keyFile);
  if (haveCert || haveKey) {
    // Half a pair is someone's mistake or an interrupted replacement: making a
    // new pair over it would destroy what is left of theirs.
    if (!haveCert || !haveKey)
      return fail((haveCert ? keyFile : certFile) + " is missing next to " +
                      (haveCert ? certFile : keyFile),
                  ErrorKind::kNotFound);
    // An existing pair is returned as read; it is checked only when a context is made from it.
    auto chain = readWholeFile(certFile);
    if (!chain) return fail(chain.error());
    auto key = readWholeFile(keyFile);
    if (!key) return fail(key.error());
    return tls::Credentials{std::move(*chain), std::move(*key)};
  }
  auto made = tls::makeSelfSigned(hostName(), hostAddresses(), std::time(nullptr));
  if (!made) return fail(Error::wrap("make a certificate: ", std::move(made.error())));
  // The key is written before the certificate. If a run stops between the two, the next run finds
  // half a pair and fails instead of making another.
  if (auto st = replaceFile(keyFile, made->key, 0600); !st) return fail(st.error());
  if (auto st = replaceFile(certFile, made->chain, 0644); !st) return fail(st.error());
  // A failed check only skips the log line; the made pair is still returned.
  if (auto info = tls::check(*made, std::time(nullptr)); info)
    log::line("made a self-signed certificate for " + joined(info->names) +
              ", SHA-256 fingerprint " + info->fingerprint + ", kept in " + certFile);
  return made;
}

Status replaceTlsCredentialsHere(const tls::Credentials& credentials) {
  // The check uses the current time, before any file is touched.
  if (auto info = tls::check(credentials, std::time(nullptr)); !info) return fail(info.error());
  const std::string keyFile = config::tlsKeyFile();
  // The replacement keeps the old file's mode: a key file someone loosened must
  // not pass that on to the new key.
  if (exists(keyFile) && ::chmod(keyFile.c_str(), 0600) != 0)
    return fail(Error::fromErrno("chmod", keyFile, errno));
  if (auto st = replaceFile(keyFile, credentials.key, 0600); !st) return st;
  return replaceFile(config::tlsCertificateFile(), credentials.chain, 0644);
}

Result<tls::Credentials> openTlsCredentials() {
  return exec::perform<exec::OpenTlsCredentials>({});
}

Status replaceTlsCredentialsFiles(const tls::Credentials& credentials) {
  return exec::perform<exec::ReplaceTlsCredentials>({credentials});
}

// On either failure nothing is stored, so any earlier context stays in use.
Status loadTlsCredentials() {
  auto pair = openTlsCredentials();
  if (!pair) return fail(Error::wrap("https: ", std::move(pair.error())));
  auto context = tls::ServerContext::make(*pair, std::time(nullptr));
  if (!context)
    return fail(
        Error::wrap("https: " + config::tlsCertificateFile() + ": ", std::move(context.error())));
  const tls::CertificateInfo& info = (*context)->info();
  log::line("https: certificate " + info.subject + ", valid until " + tls::utcText(info.notAfter) +
            ", SHA-256 fingerprint " + info.fingerprint);
  inUse.store(std::move(*context));
  return {};
}

std::shared_ptr<const tls::ServerContext> currentTlsContext() {
  return inUse.load();
}

Result<tls::CertificateInfo> tlsCertificate() {
  auto context = inUse.load();
  if (!context) return fail("no certificate in use", ErrorKind::kNotFound);
  return context->info();
}

// The lock covers making, keeping and storing, so two replacements cannot leave one pair's files
// next to the other's context. Making the context first keeps a rejected pair off the disk. The
// store comes last, so a failed file write leaves the old context in use.
Result<tls::CertificateInfo> replaceTlsCertificate(const tls::Credentials& credentials) {
  // Checked here first: nothing that fails the rules goes further.
  std::lock_guard lock(replacing);
  auto context = tls::ServerContext::make(credentials, std::time(nullptr));
  if (!context) return fail(context.error());
  if (auto st = replaceTlsCredentialsFiles(credentials); !st) return fail(st.error());
  // The info is copied before the context is moved into inUse.
  tls::CertificateInfo info = (*context)->info();
  inUse.store(std::move(*context));
  log::line("https: certificate replaced: " + info.subject + ", SHA-256 fingerprint " +
            info.fingerprint);
  return info;
}

}  // namespace tarvo::helper
