// OPC UA connector instances: the inventory of their settings files, new
// identifiers, reads and writes of one instance's settings, the instance units,
// and the sequences that read an instance's settings and write them back.
//
// An instance exists while its file opcuaConfig_<id>.yaml does. Identifiers go
// into file names, unit names and command arguments, so every operation taking
// one refuses an unsafe identifier (see checkOpcuaId) before it touches a file
// or runs a command.
//
// Given names, kept as the gateway's interface spells them: GetNewServiceID, GetOpcuaStatus,
// ReadOpcuaConfig, ReadOpcuaEcoSystem, RemoveOpcuaService, RestartOpcuaService, SetApiConfig,
// StartOpcuaService, WriteOpcuaConfig, readOpcuaRaw, restartOpcuaService.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/fd.hpp"
#include "common/yaml_tree.hpp"
#include "config/opcua.hpp"
#include "helper/settings.hpp"
#include "helper/tail_file.hpp"

namespace tarvo::helper {

// ---- Identifiers ----

// An identifier that may name files, units and command arguments: not empty,
// not "." or "..", not starting with "-", and made of ASCII letters, digits,
// "_", "-", "." and "@" only. Otherwise `invalid instance identifier "<id>"`
// (kind kInvalidInput).
Status checkOpcuaId(std::string_view id);

// ---- Inventory and settings ----

// Walks the settings directory and its subdirectories depth first, each
// directory's entries in byte order of their names, and reads every file (not
// directory) whose name starts with "opcuaConfig_", backups such as
// opcuaConfig_2.yaml.bak included. Each file is read strictly into a fresh
// record (the rules of a settings body: exact lower-case keys, values of their
// field's kind, no key twice); an empty file gives an empty record. `each`
// gets the records in walk order; the first failure (a directory or file that
// cannot be read, a file that does not parse or bind) ends the walk with the
// system's or the reader's text. No lock.
//
// `found`, when given, learns how many files the walk found and their size in
// all before the first is read (the listing sizes its answer by it).
struct OpcuaFiles {
  std::size_t count = 0;
  std::uint64_t bytes = 0;
};
Status forEachOpcuaInstance(const std::function<void(config::OpcuaConfig&&)>& each,
                            const std::function<void(const OpcuaFiles&)>& found = {});

// The same, gathered into a list.
Result<std::vector<config::OpcuaConfig>> ReadOpcuaEcoSystem();

// The smallest positive number that no instance uses, in decimal. A number is
// in use when a listed instance's service_id, less surrounding white space, is
// that number in decimal (sign allowed), or when a file of the settings
// directory answers the lookup of the base name opcuaConfig_<number>: a file
// whose service_id says otherwise still takes its name's number. Fails with the
// listing's error. Reserves nothing: callers that write under the identifier
// hold the settings lock from here to their write.
Result<std::string> GetNewServiceID();

// The instance's file (by base name opcuaConfig_<id>, so a .json or .toml file
// is preferred to the .yaml one) as a tree; no lock.
Result<yaml::Node> readOpcuaRaw(std::string_view id);
// The same, decoded leniently; no lock.
Result<config::OpcuaConfig> ReadOpcuaConfig(std::string_view id);

// Merge-writes the record into opcuaConfig_<Service_ID>.yaml (created when
// missing; the key paths given are cleared from the file first) under the
// settings lock, then, once the lock is released and the file complete,
// restarts the instance (restartOpcuaService): a restart that hangs holds up no
// other settings write. Failures: "read config: %w", "write config: %w", or the
// restart's error unchanged.
Status WriteOpcuaConfig(const config::OpcuaConfig& cfg);
// The write alone, for a caller that holds the lock; it restarts the instance
// after releasing it. Its key paths are cleared from the file first.
Status writeOpcuaConfigLocked(const SettingsLock& held, const config::OpcuaConfig& cfg,
                              std::span<const std::string> clear = {});

// Hands the portal's token and address to every listed instance: each gets
// api_key = token and opcuaoption.baseurl = the url less its scheme and "//"
// (up to a further "//"), and is written and restarted. Each instance takes the
// settings lock once, from a fresh read of its file to its write, so that no
// write made since the listing is lost, and is restarted after it. Only
// instances whose own file opcuaConfig_<id>.yaml exists get it: one listed only
// from a leftover copy, or removed since the listing, is not written back and
// not started. An instance that fails (an unsafe identifier, no own file, a
// file that no longer reads, a failed write or restart) is passed over and the
// others still get the token. Fails, writing nothing, when the listing fails or
// when url holds no "//" (checkPortalUrl).
Status SetApiConfig(std::string_view token, std::string_view url);
Status checkPortalUrl(std::string_view url);

// ---- Units ----

// Whether `systemctl is-active tarvo-opcua@<id>` answers "active" within 2 s.
// Never fails: every failure, an unsafe identifier included, means false.
bool GetOpcuaStatus(std::string_view id);
// systemctl enable, then start (5 s each): "enable unit: %w", "start unit: %w".
Status StartOpcuaService(std::string_view id);
// systemctl restart (5 s) when the instance is active; nothing otherwise.
// "restart unit: %w".
Status RestartOpcuaService(std::string_view id);
// sudo systemctl restart, without a time limit: the restart after every write,
// which also starts a stopped instance. The runner's error unchanged.
Status restartOpcuaService(std::string_view id);
// systemctl start, or systemctl stop, of the instance (5 s, run directly like
// the other unit commands of the connectors): "start unit: %w", "stop unit:
// %w"; an unsafe identifier is refused first. Performed by the executor where
// one is in use (DriveOpcua); the ...Here forms are the runs themselves.
Status startOpcuaUnit(std::string_view id);
Status stopOpcuaUnit(std::string_view id);
Status startOpcuaUnitHere(std::string_view id);
Status stopOpcuaUnitHere(std::string_view id);
// Deletes the settings file (a missing one is no error), then systemctl stop,
// systemctl disable and rm -r of the log file (5 s each), stopping at the first
// failure: "stop unit: %w", "disable unit: %w", "removing logs: %w".
Status RemoveOpcuaService(std::string_view id);

// ---- Sequences of the endpoints ----

// The step of a sequence that failed, for the caller's choice of answer.
enum class OpcuaStep { kList, kBind, kRead, kWrite, kUnit };
struct OpcuaFailure {
  OpcuaStep step;
  Error error;
};
template <class T>
using OpcuaResult = std::expected<T, OpcuaFailure>;

// Adds an instance: under the settings lock, a new identifier
// (GetNewServiceID; kList), then the bound body (`body` failed: kBind, and no
// identifier is used up) written with that identifier (kWrite); after the lock,
// restarted (kWrite), enabled and started (kUnit). The new identifier.
[[nodiscard]] OpcuaResult<std::string> addOpcuaService(Result<config::OpcuaConfig> body);

// Restarts every listed active instance, in list order (RestartOpcuaService),
// stopping at the first failure (kUnit); kList when the listing fails.
[[nodiscard]] OpcuaResult<void> restartAllOpcuaServices();

// Empties the instance's node map: under the settings lock, reads it
// (ReadOpcuaConfig; kRead), writes it back as instance <id> with the key path
// opcuaoption.nodes cleared from the file (kWrite); after the lock, restarts it
// (kWrite).
[[nodiscard]] OpcuaResult<void> removeOpcuaNodes(std::string_view id);

// The last 100 lines of the instance's log (LogTail), read here from the file
// that the executor opened.
Result<LogTail> opcuaLog(std::string_view id);
// The instance's log file opened for reading, by the executor where one is in
// use (an unsafe identifier refused).
Result<Fd> openOpcuaLog(std::string_view id);

// ---- Performed by the executor ----
//
// Where an executor is in use (exec_client.hpp), the operations above that
// touch the host have it perform them; these are the runs themselves, each
// checking its identifier again.
Status writeOpcuaConfigHere(const config::OpcuaConfig& cfg);
Status setApiConfigHere(std::string_view token, std::string_view url);
Result<bool> getOpcuaStatusHere(std::string_view id);
Status restartOpcuaIfActiveHere(std::string_view id);
Status removeOpcuaServiceHere(std::string_view id);
[[nodiscard]] OpcuaResult<std::string> addOpcuaServiceHere(config::OpcuaConfig cfg);
[[nodiscard]] OpcuaResult<void> restartAllOpcuaServicesHere();
[[nodiscard]] OpcuaResult<void> removeOpcuaNodesHere(std::string_view id);
Result<Fd> openOpcuaLogHere(std::string_view id);

}  // namespace tarvo::helper
