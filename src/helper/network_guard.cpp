/*
 * Guards an IPv4 change to a NetworkManager connection with a checkpoint that rolls the change
 * back unless it is confirmed in time. The front's functions check the request, make or take a
 * confirmation secret, hash it, and hand the work to the executor through exec::perform. The
 * executor's *Here functions hold changeMu, create the checkpoint over D-Bus with busctl, save the
 * change and the secret's digest to one file, and only then apply the change. Confirming destroys
 * the checkpoint and undoing rolls it back. A pending record is refreshed before use, because a
 * checkpoint the manager no longer lists was rolled back at its deadline. A new change, guarded or
 * plain, is refused while one is pending.
 */
#include "helper/network_guard.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <mutex>

#include <boost/json/value.hpp>

#include "common/command.hpp"
#include "common/file.hpp"
#include "common/json_bind.hpp"
#include "common/json_write.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "config/paths.hpp"
#include "helper/exec_client.hpp"
#include "helper/networks.hpp"

namespace tarvo::helper {
namespace {

constexpr std::string_view kBusName = "org.freedesktop.NetworkManager";
constexpr std::string_view kBusPath = "/org/freedesktop/NetworkManager";
// URL-safe base64 without padding, used both to encode new secrets and to decode presented ones.
constexpr int kB64 = sodium_base64_VARIANT_URLSAFE_NO_PADDING;

// The states saved in the file. A record starts pending, and only a pending record is ever moved
// to one of the other four.
constexpr std::string_view kPending = "pending";
constexpr std::string_view kConfirmed = "confirmed";
constexpr std::string_view kUndone = "undone";
constexpr std::string_view kExpired = "expired";
constexpr std::string_view kFailed = "failed";

// The file's record: the change and the digest of its secret ("" once used).
struct SavedChange {
  config::NetworkChange change;
  // Hex SHA-256 of the confirmation secret's text. It is cleared once the change is confirmed, so
  // no presented digest matches it afterwards.
  std::string digest;

  static constexpr auto fields() {
    return std::tuple{record::field("change", &SavedChange::change),
                      record::field("digest", &SavedChange::digest)};
  }
};

// busctl's reply: its D-Bus signature and the values.
struct BusReply {
  std::string type;
  // Kept as raw JSON; parseBusObject and parseBusObjectList check its shape against type.
  boost::json::value data;

  static constexpr auto fields() {
    return std::tuple{record::field("type", &BusReply::type),
                      record::field("data", &BusReply::data)};
  }
};

// Guarded changes, their confirmation, undoing and the plain change are taken
// one at a time: each reads the saved change, asks the connection manager and
// writes the outcome back.
std::mutex changeMu;

bool sodiumReady() {
  // sodium_init runs once, on the first call. A negative result makes this and every later call
  // answer false.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// An object path as D-Bus defines it ("/" and elements of [A-Za-z0-9_]); what
// busctl reads in an argument's place, never an option.
bool isObjectPath(std::string_view p) {
  // Example: "/" and "/a/b" pass; "", "a/b", "/a/" and "/a//b" fail.
  if (p.empty() || p.front() != '/' || (p.size() > 1 && p.back() == '/')) return false;
  for (char c : p)
    if (!(ascii::isAlnum(c) || c == '_' || c == '/')) return false;
  return p.find("//") == std::string_view::npos;
}

// A network interface name as the kernel allows it, not read as an option.
bool isInterfaceName(std::string_view n) {
  // 15 bytes is the longest name the kernel accepts. A leading "-" is refused so that neither
  // nmcli nor busctl reads the name as an option.
  if (n.empty() || n.size() > 15 || n.starts_with('-')) return false;
  for (char c : n)
    if (!(ascii::isAlnum(c) || c == '-' || c == '_' || c == '.' || c == '@' || c == ':'))
      return false;
  return true;
}

Result<std::string> busctl(std::vector<std::string> args) {
  // The short JSON form makes the whole reply one object, which is bound as BusReply.
  args.insert(args.begin(), {"busctl", "--json=short"});
  return cmd::run(args, {.capture = cmd::Capture::kStdout, .timeout = kCheckpointCallLimit});
}

Result<std::string> callManager(std::string_view method, std::vector<std::string> args) {
  // Every manager call goes to the NetworkManager root object on its own interface. args begins
  // with the D-Bus signature of the values that follow, e.g. {"s", name}.
  std::vector<std::string> call{"call", std::string(kBusName), std::string(kBusPath),
                                std::string(kBusName), std::string(method)};
  call.insert(call.end(), std::make_move_iterator(args.begin()),
              std::make_move_iterator(args.end()));
  return busctl(std::move(call));
}

Result<std::string> nmcliValue(std::string_view field, const std::string& conn) {
  // -g prints only the field's value, without its name.
  return cmd::run({"nmcli", "-g", std::string(field), "con", "show", conn},
                  {.capture = cmd::Capture::kStdout, .timeout = kNetworkCommandLimit});
}

// The D-Bus paths of the connection's devices (none when it is not active:
// the checkpoint then covers every device).
Result<std::vector<std::string>> devicePaths(const std::string& conn) {
  auto names = nmcliValue("GENERAL.DEVICES", conn);
  if (!names) return fail(Error::wrap("nmcli show: ", std::move(names.error())));
  std::vector<std::string> paths;
  // Device names are split on commas, "|" or newlines. They are kept whole here, since they carry
  // no prefix.
  for (const std::string& name : splitNmcliValues(*names, false)) {
    if (!isInterfaceName(name))
      return fail("device name " + name + " not usable", ErrorKind::kInvalidInput);
    // Each device name is translated to the object path the checkpoint call takes.
    auto out = callManager("GetDeviceByIpIface", {"s", name});
    if (!out) return fail(Error::wrap("device " + name + ": ", std::move(out.error())));
    auto path = parseBusObject(*out);
    if (!path) return fail(Error::wrap("device " + name + ": ", std::move(path.error())));
    paths.push_back(std::move(*path));
  }
  return paths;
}

Result<std::string> createCheckpoint(const std::vector<std::string>& devices,
                                     std::int64_t rollback) {
  // Signature aouu means a count of device paths, the paths, the rollback seconds and the flags.
  // For example, two devices and 30 s give: aouu 2 /p1 /p2 30 0.
  std::vector<std::string> args{"aouu", std::to_string(devices.size())};
  args.insert(args.end(), devices.begin(), devices.end());
  args.push_back(std::to_string(rollback));
  args.push_back("0");  // no flags: an overlapping checkpoint is refused, never destroyed
  auto out = callManager("CheckpointCreate", std::move(args));
  if (!out) return fail(Error::wrap("checkpoint: ", std::move(out.error())));
  auto path = parseBusObject(*out);
  if (!path) return fail(Error::wrap("checkpoint: ", std::move(path.error())));
  return path;
}

// Reads the manager's Checkpoints property; a checkpoint rolled back at its deadline is no longer
// listed there.
Result<bool> checkpointExists(const std::string& path) {
  auto out = busctl({"get-property", std::string(kBusName), std::string(kBusPath),
                     std::string(kBusName), "Checkpoints"});
  if (!out) return fail(Error::wrap("checkpoints: ", std::move(out.error())));
  auto list = parseBusObjectList(*out);
  if (!list) return fail(Error::wrap("checkpoints: ", std::move(list.error())));
  return std::find(list->begin(), list->end(), path) != list->end();
}

Status endCheckpoint(std::string_view method, const std::string& path) {
  // The path comes from the saved file, so it is checked again before busctl reads it as an
  // argument.
  if (!isObjectPath(path)) return fail("invalid checkpoint " + path, ErrorKind::kInvalidInput);
  auto out = callManager(method, {"o", path});
  if (!out) return fail(Error::wrap("checkpoint: ", std::move(out.error())));
  return {};
}

Result<std::optional<SavedChange>> load() {
  auto text = readWholeFile(config::networkChangeFile());
  // A missing file means no change was ever saved, which is not an error.
  if (!text && text.error().is(ErrorKind::kNotFound)) return std::optional<SavedChange>();
  if (!text) return fail(Error::wrap("read network change: ", std::move(text.error())));
  auto saved = json::bindWhole<SavedChange>(*text);
  if (!saved) return fail(Error::wrap("read network change: ", std::move(saved.error())));
  return std::optional<SavedChange>(std::move(*saved));
}

Status save(const SavedChange& saved) {
  const std::string path = config::networkChangeFile();
  std::error_code ec;
  // A failure here is not reported itself; the write below reports its own failure.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  // Mode 0600 lets only the file's owner read the saved digest.
  if (Status st = replaceFile(path, json::write(saved), 0600); !st)
    return fail(Error::wrap("write network change: ", std::move(st.error())));
  return {};
}

// A pending change whose checkpoint the connection manager no longer holds
// was rolled back at its deadline: saved as such.
Status refresh(SavedChange& saved) {
  // Only pending records are checked; every other state is final.
  if (saved.change.state != kPending) return {};
  auto exists = checkpointExists(saved.change.checkpoint);
  if (!exists) return fail(std::move(exists.error()));
  if (*exists) return {};
  // Saved at once as expired, so later reads see it ended without asking the manager again.
  saved.change.state = kExpired;
  return save(saved);
}

// The error for a change that is no longer pending.
Error notPending(const config::NetworkChange& change) {
  if (change.state == kConfirmed)
    return Error("the network change is confirmed already", ErrorKind::kConflict);
  if (change.state == kUndone) return Error("the network change was undone", ErrorKind::kGone);
  if (change.state == kFailed)
    return Error("the network change failed and was rolled back", ErrorKind::kGone);
  // Expired, and any state not named above, land here.
  return Error("the network change was rolled back at its deadline", ErrorKind::kGone);
}

// The saved change, refreshed, when one is pending; nullopt when none is.
Result<std::optional<SavedChange>> pendingChange() {
  auto saved = load();
  if (!saved) return fail(std::move(saved.error()));
  if (!*saved) return saved;
  if (Status st = refresh(**saved); !st) return fail(std::move(st.error()));
  // A change that refresh found expired counts as none, so a new change may start.
  if ((*saved)->change.state != kPending) return std::optional<SavedChange>();
  return saved;
}

Error alreadyPending() {
  return Error("a network change is pending: confirm or undo it first", ErrorKind::kConflict);
}

// The saved change for a confirmation or undo: there must be one, the digest
// (when given) must be its secret's, and it must still be pending.
Result<SavedChange> changeToEnd(const std::string& digest) {
  auto saved = load();
  if (!saved) return fail(std::move(saved.error()));
  if (!*saved) return fail("no network change is pending", ErrorKind::kNotFound);
  SavedChange& s = **saved;
  // An empty digest, as undo passes it, skips the check. Lengths are compared first because
  // sodium_memcmp only compares equal lengths. It takes the same time wherever the bytes differ.
  if (!digest.empty() && (s.digest.size() != digest.size() ||
                          sodium_memcmp(s.digest.data(), digest.data(), digest.size()) != 0))
    return fail("invalid confirmation secret", ErrorKind::kDenied);
  // The secret is checked before refresh, so a wrong one gets kDenied even for a change that has
  // already ended.
  if (Status st = refresh(s); !st) return fail(std::move(st.error()));
  if (s.change.state != kPending) return fail(notPending(s.change));
  return std::move(s);
}

// Ends the pending change by `method`, saving `state`. A call that fails
// because the checkpoint has just expired reports the change rolled back.
Result<config::NetworkChange> endChange(const std::string& digest, std::string_view method,
                                        std::string_view state) {
  // Held across the read, the D-Bus call and the save, so a confirm and an undo cannot both end
  // the same change.
  std::lock_guard lock(changeMu);
  auto saved = changeToEnd(digest);
  if (!saved) return fail(std::move(saved.error()));
  if (Status st = endCheckpoint(method, saved->change.checkpoint); !st) {
    // If the call failed because the checkpoint had just expired, the record is now saved as
    // expired. The caller then gets the rolled-back error instead of the D-Bus one.
    if (Status again = refresh(*saved); again && saved->change.state != kPending)
      return fail(notPending(saved->change));
    return fail(std::move(st.error()));
  }
  saved->change.state = state;
  // The secret confirms once; its holder may still learn how a change ended
  // otherwise.
  if (state == kConfirmed) saved->digest.clear();
  if (Status st = save(*saved); !st) return fail(std::move(st.error()));
  return std::move(saved->change);
}

}  // namespace

// ---- checks and parts

Status checkRollback(std::int64_t seconds) {
  // Both bounds are inclusive.
  if (seconds < kMinRollback || seconds > kMaxRollback)
    return fail("rollback must be a whole number of seconds from 10 to 600",
                ErrorKind::kInvalidInput);
  return {};
}

bool isDigest(std::string_view digest) {
  // Exactly 64 lowercase hex characters, the form secretDigest writes.
  if (digest.size() != 2 * crypto_hash_sha256_BYTES) return false;
  for (char c : digest)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

Result<std::string> newConfirmSecret() {
  if (!sodiumReady()) return fail("random numbers not available");
  std::array<unsigned char, kSecretBytes> raw{};
  randombytes_buf(raw.data(), raw.size());
  // The encoded length includes a terminating NUL. The resize below cuts the string to
  // kSecretLength, the exact length secretDigest requires.
  std::string out(sodium_base64_ENCODED_LEN(raw.size(), kB64), '\0');
  sodium_bin2base64(out.data(), out.size(), raw.data(), raw.size(), kB64);
  out.resize(kSecretLength);
  return out;
}

Result<std::string> secretDigest(std::string_view secret) {
  // One byte more than kSecretBytes, so a decoding that is too long shows in len.
  std::array<unsigned char, kSecretBytes + 1> raw{};
  std::size_t len = 0;
  if (!sodiumReady() || secret.size() != kSecretLength ||
      sodium_base642bin(raw.data(), raw.size(), secret.data(), secret.size(), nullptr, &len,
                        nullptr, kB64) != 0 ||
      len != kSecretBytes)
    return fail("invalid confirmation secret", ErrorKind::kInvalidInput);
  std::array<unsigned char, crypto_hash_sha256_BYTES> hash{};
  // The digest is taken over the secret's text, not its decoded bytes.
  crypto_hash_sha256(hash.data(), reinterpret_cast<const unsigned char*>(secret.data()),
                     secret.size());
  std::array<char, 2 * crypto_hash_sha256_BYTES + 1> hex{};
  sodium_bin2hex(hex.data(), hex.size(), hash.data(), hash.size());
  return std::string(hex.data(), 2 * crypto_hash_sha256_BYTES);
}

Result<std::string> parseBusObject(std::string_view out) {
  auto reply = json::bind<BusReply>(out);
  if (!reply) return fail(std::move(reply.error()));
  const auto* data = reply->data.if_array();
  // Only a single object path under signature "o" is accepted; anything else is refused with the
  // trimmed reply in the message.
  if (reply->type != "o" || data == nullptr || data->size() != 1 || !data->front().is_string() ||
      !isObjectPath(data->front().get_string()))
    return fail("unexpected reply: " + std::string(ascii::trim(out)), ErrorKind::kInvalidInput);
  return std::string(data->front().get_string());
}

Result<std::vector<std::string>> parseBusObjectList(std::string_view out) {
  auto reply = json::bind<BusReply>(out);
  if (!reply) return fail(std::move(reply.error()));
  const auto* data = reply->data.if_array();
  // An empty array is a valid, empty list of checkpoints.
  if (reply->type != "ao" || data == nullptr)
    return fail("unexpected reply: " + std::string(ascii::trim(out)), ErrorKind::kInvalidInput);
  std::vector<std::string> paths;
  for (const auto& v : *data) {
    if (!v.is_string() || !isObjectPath(v.get_string()))
      return fail("unexpected reply: " + std::string(ascii::trim(out)), ErrorKind::kInvalidInput);
    paths.emplace_back(v.get_string());
  }
  return paths;
}

std::vector<std::string> splitNmcliValues(std::string_view out, bool dropPrefix) {
  std::vector<std::string> values;
  std::string_view rest = out;
  while (!rest.empty()) {
    // Example: "x/24, y/16" gives "x" and "y" with dropPrefix, and "x/24" and "y/16" without it.
    // Empty pieces are skipped.
    std::size_t end = rest.find_first_of(",|\n");
    std::string_view v = ascii::trim(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (dropPrefix) v = v.substr(0, v.find('/'));
    if (!v.empty()) values.emplace_back(v);
  }
  return values;
}

// ---- the front's side

Result<GuardedChange> guardedSetIPv4Prop(const std::string& conn, const config::Iface& o,
                                         std::int64_t rollback, std::string secret) {
  // Checked here as well as in the executor, so a bad request fails before any secret is made.
  if (Status st = checkIPv4Request(conn, o); !st) return fail(std::move(st.error()));
  if (Status st = checkRollback(rollback); !st) return fail(std::move(st.error()));
  // A secret passed in is kept as given. Only its digest goes to the executor; the secret itself
  // goes back to the caller.
  if (secret.empty()) {
    auto fresh = newConfirmSecret();
    if (!fresh) return fail(std::move(fresh.error()));
    secret = std::move(*fresh);
  }
  auto digest = secretDigest(secret);
  if (!digest) return fail(std::move(digest.error()));
  // The rollback passed checkRollback above, so the cast to uint32 keeps its value.
  auto change = exec::perform<exec::GuardedSetIPv4>({{conn, o.Method, o.Address, o.Gateway, o.Dns},
                                                     static_cast<std::uint32_t>(rollback),
                                                     std::move(*digest)});
  if (!change) return fail(std::move(change.error()));
  return GuardedChange{std::move(*change), std::move(secret)};
}

Result<std::optional<config::NetworkChange>> readNetworkChange() {
  return exec::perform<exec::ReadNetworkChange>({});
}

Result<config::NetworkChange> confirmNetworkChange(std::optional<std::string_view> secret) {
  std::string digest;
  // No secret sends an empty digest, which skips the comparison in changeToEnd.
  if (secret) {
    auto d = secretDigest(*secret);
    // A malformed secret is answered like a wrong one, with kDenied.
    if (!d) return fail("invalid confirmation secret", ErrorKind::kDenied);
    digest = std::move(*d);
  }
  return exec::perform<exec::ConfirmNetworkChange>({std::move(digest)});
}

Result<config::NetworkChange> undoNetworkChange() {
  return exec::perform<exec::UndoNetworkChange>({});
}

// ---- the executor's side

Result<config::NetworkChange> guardedSetIPv4Here(const std::string& conn, const config::Iface& o,
                                                 std::int64_t rollback, const std::string& digest) {
  if (Status st = checkIPv4Request(conn, o); !st) return fail(std::move(st.error()));
  if (Status st = checkRollback(rollback); !st) return fail(std::move(st.error()));
  // The digest comes from the front, so only its form can be checked here.
  if (!isDigest(digest)) return fail("invalid confirmation secret", ErrorKind::kInvalidInput);
  std::lock_guard lock(changeMu);
  // An expired record does not block a new change; a pending one does.
  auto pending = pendingChange();
  if (!pending) return fail(std::move(pending.error()));
  if (*pending) return fail(alreadyPending());

  // Devices and current addresses are read before the checkpoint, so a failure here leaves nothing
  // to undo.
  auto devices = devicePaths(conn);
  if (!devices) return fail(std::move(devices.error()));
  auto before = nmcliValue("IP4.ADDRESS", conn);
  if (!before) return fail(Error::wrap("nmcli show: ", std::move(before.error())));

  SavedChange saved;
  config::NetworkChange& change = saved.change;
  change.connection = conn;
  change.method = o.Method;
  change.address = o.Address;
  change.gateway = o.Gateway;
  change.dns = o.Dns;
  change.rollback = rollback;
  // before holds the connection's current addresses and after the requested ones, both without
  // prefix lengths.
  change.before = splitNmcliValues(*before, true);
  if (!o.Address.empty()) change.after = splitNmcliValues(o.Address, true);
  change.state = kPending;
  saved.digest = digest;
  // The deadline is taken before the checkpoint, whose clock starts later:
  // the old settings never come back before the time the page is told.
  change.deadline = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count() +
                    rollback;
  // From here on the checkpoint exists; each later failure either ends it or leaves it to expire.
  auto checkpoint = createCheckpoint(*devices, rollback);
  if (!checkpoint) return fail(std::move(checkpoint.error()));
  change.checkpoint = std::move(*checkpoint);
  // With no record saved, the change could not be confirmed or undone. The checkpoint is therefore
  // destroyed, which keeps the settings, since nothing has been applied yet.
  if (Status st = save(saved); !st) {
    if (Status undone = endCheckpoint("CheckpointDestroy", change.checkpoint); !undone)
      log::line("network change: " + undone.error().message());
    return fail(std::move(st.error()));
  }

  // Applied only after the record is saved, so a change under way can be seen, confirmed or
  // undone.
  if (Status st = setIPv4PropHere(conn, o); !st) {
    if (Status back = endCheckpoint("CheckpointRollback", change.checkpoint); !back) {
      // The connection manager still rolls back at the deadline; the change
      // stays pending, to be seen and undone.
      log::line("network change: rollback after a failed step: " + back.error().message());
      return fail(std::move(st.error()));
    }
    // The rollback succeeded, so the record is marked failed. A failure to save that is only
    // logged.
    change.state = kFailed;
    if (Status kept = save(saved); !kept) log::line(kept.error().message());
    return fail(std::move(st.error()));
  }
  return std::move(change);
}

Result<std::optional<config::NetworkChange>> readNetworkChangeHere() {
  std::lock_guard lock(changeMu);
  auto saved = load();
  if (!saved) return fail(std::move(saved.error()));
  if (!*saved) return std::optional<config::NetworkChange>();
  // Unlike pendingChange, this also returns ended records, so the outcome of the last change can
  // be read.
  if (Status st = refresh(**saved); !st) return fail(std::move(st.error()));
  return std::optional<config::NetworkChange>(std::move((*saved)->change));
}

Result<config::NetworkChange> confirmNetworkChangeHere(const std::string& digest) {
  // Destroying the checkpoint keeps the new settings.
  return endChange(digest, "CheckpointDestroy", kConfirmed);
}

Result<config::NetworkChange> undoNetworkChangeHere() {
  // Undo needs no secret. The rollback restores the settings the checkpoint recorded.
  return endChange({}, "CheckpointRollback", kUndone);
}

Status setIPv4PropUnguardedHere(const std::string& conn, const config::Iface& o) {
  if (Status st = checkIPv4Request(conn, o); !st) return st;
  // A plain change takes changeMu like the guarded path and is refused while a guarded change is
  // pending.
  std::lock_guard lock(changeMu);
  auto pending = pendingChange();
  if (!pending) return fail(std::move(pending.error()));
  if (*pending) return fail(alreadyPending());
  return setIPv4PropHere(conn, o);
}

}  // namespace tarvo::helper
