// Guarded IPv4 changes: a change that cannot lock the administrator out.
//
// Before the settings change runs (SetIPv4Prop's mod, down and up), the
// connection manager takes a checkpoint of the connection's device(s) with a
// rollback timeout; unless the change is confirmed before that deadline, the
// connection manager itself puts the old settings back, whatever becomes of
// this service's processes. The checkpoint is reached over D-Bus with
// `busctl` (systemd's own client, on every gateway), run by the executor like
// every other host program.
//
// The change is confirmed with a session token or with a one-time secret: the
// page that made the change may have to confirm from the gateway's new
// address, another origin, where it holds no token. Only the secret's SHA-256
// digest is kept, and only until the change is confirmed.
//
// The executor keeps the change under way, or the last one, in
// config::networkChangeFile() (root only), so that it survives a restart of
// either process; whether it is still pending is asked of the connection
// manager (its list of checkpoints) each time the change is read.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/error.hpp"
#include "common/record.hpp"
#include "config/network.hpp"

namespace tarvo::helper {

// The rollback timeouts a guarded change may ask for, in seconds.
inline constexpr std::int64_t kMinRollback = 10;
inline constexpr std::int64_t kMaxRollback = 600;
// Each busctl call is limited to this (a rollback re-activates the devices).
inline constexpr std::chrono::seconds kCheckpointCallLimit{15};
// A confirmation secret: 32 random bytes in base64url without padding.
inline constexpr std::size_t kSecretBytes = 32;
inline constexpr std::size_t kSecretLength = 43;

// What a guarded change answers: the change and the secret that confirms it.
struct GuardedChange {
  config::NetworkChange change;
  std::string secret;

  static constexpr auto fields() {
    return std::tuple{record::field("change", &GuardedChange::change),
                      record::field("secret", &GuardedChange::secret)};
  }
};

// ---- the front's side (each performed by the executor where one is in use)

// Takes the checkpoint (rollback seconds, kMinRollback to kMaxRollback), then
// changes the connection's IPv4 settings as SetIPv4Prop does. `secret` is the
// confirmation secret the caller chose (a page that may lose this answer
// when the address changes under it) or empty for a new random one. Refused
// before anything runs: checkIPv4Request's failures, "rollback must be a
// whole number of seconds from 10 to 600" and "invalid confirmation secret"
// (kInvalidInput); "a network change is pending: confirm or undo it first"
// (kConflict) while one is. A failed step rolls the checkpoint back at once
// and answers the step's error ("nmcli mod: %w", ...).
Result<GuardedChange> guardedSetIPv4Prop(const std::string& conn, const config::Iface& o,
                                         std::int64_t rollback, std::string secret);
// The change under way or the last one (nullopt: none since the system
// started); one whose checkpoint is gone is reported "expired".
Result<std::optional<config::NetworkChange>> readNetworkChange();
// Keeps the pending change (the checkpoint is destroyed). `secret`: nullopt
// when the caller proved itself with a session token, else the secret, good
// once. Failures: "no network change is pending" (kNotFound), "invalid
// confirmation secret" (kDenied), a change no longer pending (kGone, its text
// saying how it ended; kConflict when it was confirmed already).
Result<config::NetworkChange> confirmNetworkChange(std::optional<std::string_view> secret);
// Rolls the pending change back now. Failures as confirmNetworkChange's.
Result<config::NetworkChange> undoNetworkChange();

// ---- the executor's side

Result<config::NetworkChange> guardedSetIPv4Here(const std::string& conn, const config::Iface& o,
                                                 std::int64_t rollback, const std::string& digest);
Result<std::optional<config::NetworkChange>> readNetworkChangeHere();
// `digest`: empty when the front checked a token.
Result<config::NetworkChange> confirmNetworkChangeHere(const std::string& digest);
Result<config::NetworkChange> undoNetworkChangeHere();
// SetIPv4Prop's change, refused (kConflict) while a guarded change is pending.
Status setIPv4PropUnguardedHere(const std::string& conn, const config::Iface& o);

// ---- checks and parts, apart for the tests and the executor's checks

// kInvalidInput unless kMinRollback <= seconds <= kMaxRollback.
Status checkRollback(std::int64_t seconds);
// A digest as the executor takes it: 64 lowercase hexadecimal digits.
bool isDigest(std::string_view digest);
// A new random secret; the digest of a well-formed one (kInvalidInput else).
Result<std::string> newConfirmSecret();
Result<std::string> secretDigest(std::string_view secret);

// The object path(s) of busctl's --json=short output: of a method call that
// returns one object path ({"type":"o","data":["/..."]}), and of a property
// holding a list of them ({"type":"ao","data":["/...", ...]}). kInvalidInput
// for anything else.
Result<std::string> parseBusObject(std::string_view out);
Result<std::vector<std::string>> parseBusObjectList(std::string_view out);
// The values of an `nmcli -g` field: separated by "," (devices) or " | "
// (addresses), blanks trimmed, empty ones dropped; a prefix length cut off
// when `dropPrefix`.
std::vector<std::string> splitNmcliValues(std::string_view out, bool dropPrefix);

}  // namespace tarvo::helper
