#include "helper/opcua.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <unordered_set>
#include <utility>

#include "common/command.hpp"
#include "common/file.hpp"
#include "common/number.hpp"
#include "common/quote.hpp"
#include "common/text.hpp"
#include "config/paths.hpp"
#include "config/services.hpp"
#include "helper/exec_client.hpp"
#include "helper/services.hpp"
#include "helper/settings_body_binder.hpp"
#include "helper/tail_file.hpp"

namespace tarvo::helper {
namespace {

using namespace std::chrono_literals;

constexpr auto kStatusLimit = 2s;
constexpr auto kUnitLimit = 5s;

std::unexpected<OpcuaFailure> failAt(OpcuaStep step, Error error) {
  return std::unexpected(OpcuaFailure{step, std::move(error)});
}

// One instance file, read strictly.
Result<config::OpcuaConfig> readInstanceFile(const std::string& path) {
  auto text = readWholeFile(path);
  if (!text) return fail(text.error());
  return bindStrict<config::OpcuaConfig>(*text, kFileLimits, /*nullOk=*/true);
}

// A file the walk found, or the failure that ended the walk there: the files
// before it are still read first, as a walk reading while it goes would.
struct InstanceFile {
  std::string path;
  std::uint64_t size = 0;
  std::optional<Error> failure;
};

// Every entry below dir that is no directory and whose name starts with the
// instance prefix, in the walk's order (depth first, byte order of names; a
// link is listed, never entered). A failure of the walk is the last entry.
void walkInstances(const std::string& dir, std::vector<InstanceFile>& files) {
  Status walked = walkTree(dir, [&](const WalkEntry& w) -> Status {
    if (w.entry.type != EntryType::kDirectory &&
        w.entry.name.starts_with(config::kOpcuaSettingsPrefix))
      files.push_back({w.path, w.entry.size, std::nullopt});
    return {};
  });
  if (!walked) files.push_back({dir, 0, std::move(walked.error())});
}

// What a listed service_id says about the numbers in use.
std::optional<std::int64_t> numberInUse(std::string_view id) {
  const auto n = number::parseInt(trimSpace(id));
  if (!n || *n <= 0) return std::nullopt;
  return n;
}

// The instance's record to receive the portal's token: its own file as it is
// now. An instance listed only from a leftover copy (a backup, a copy in a
// subdirectory) or removed since the listing has no file of its own: writing
// the listed record would bring a removed connector back, and the restart
// after the write would start it. Such an instance gets nothing (the read's
// error, which the caller passes over). The restart runs once the lock is
// released.
Status setApiConfigOf(std::string service_id, std::string_view token, std::string_view address) {
  if (auto st = checkOpcuaId(service_id); !st) return st;
  {
    SettingsLock lock;
    auto tree = readSettingsPath(config::opcuaSettingsPath(service_id));
    if (!tree) return fail(std::move(tree.error()));
    auto cfg = decodeSettings<config::OpcuaConfig>(*tree);
    if (!cfg) return fail(std::move(cfg.error()));
    cfg->Service_ID = service_id;
    cfg->Api_key = token;
    cfg->OpcuaOption.BaseURL = address;
    if (auto st = writeOpcuaConfigLocked(lock, *cfg); !st) return st;
  }
  return restartOpcuaService(service_id);
}

Status runUnitCommand(std::string_view verb, std::string_view id, std::string_view context) {
  auto out = cmd::run({"systemctl", std::string(verb), config::opcuaUnit(id)},
                      {.capture = cmd::Capture::kNone, .timeout = kUnitLimit});
  if (!out) return fail(Error::wrap(context, std::move(out.error())));
  return {};
}

}  // namespace

Status checkPortalUrl(std::string_view url) {
  if (url.find("//") == std::string_view::npos)
    return fail("portal url " + quote(url) + " holds no \"//\"", ErrorKind::kInvalidInput);
  return {};
}

Status checkOpcuaId(std::string_view id) {
  const bool safe = !id.empty() && id != "." && id != ".." && id.front() != '-' &&
                    std::ranges::all_of(id, [](char c) {
                      return ascii::isAlnum(c) || c == '_' || c == '-' || c == '.' || c == '@';
                    });
  if (!safe) return fail("invalid instance identifier " + quote(id), ErrorKind::kInvalidInput);
  return {};
}

Status forEachOpcuaInstance(const std::function<void(config::OpcuaConfig&&)>& each,
                            const std::function<void(const OpcuaFiles&)>& found) {
  std::vector<InstanceFile> files;
  walkInstances(config::settingsDir(), files);  // a failure is the last entry
  if (found) {
    OpcuaFiles all;
    for (const auto& f : files) {
      all.count += f.failure ? 0 : 1;
      all.bytes += f.size;
    }
    found(all);
  }
  for (auto& f : files) {
    if (f.failure) return fail(std::move(*f.failure));
    auto cfg = readInstanceFile(f.path);
    if (!cfg) return fail(std::move(cfg.error()));
    each(std::move(*cfg));
  }
  return {};
}

Result<std::vector<config::OpcuaConfig>> ReadOpcuaEcoSystem() {
  std::vector<config::OpcuaConfig> list;
  auto st = forEachOpcuaInstance([&](config::OpcuaConfig&& c) { list.push_back(std::move(c)); });
  if (!st) return fail(std::move(st.error()));
  return list;
}

Result<std::string> GetNewServiceID() {
  std::unordered_set<std::int64_t> used;
  auto st = forEachOpcuaInstance([&](config::OpcuaConfig&& c) {
    if (auto n = numberInUse(c.Service_ID)) used.insert(*n);
  });
  if (!st) return fail(std::move(st.error()));
  for (std::int64_t n = 1;; ++n) {
    std::string id = std::to_string(n);
    if (!used.contains(n) && !findSettingsFile(config::opcuaSettingsBase(id))) return id;
  }
}

Result<yaml::Node> readOpcuaRaw(std::string_view id) {
  if (auto st = checkOpcuaId(id); !st) return fail(std::move(st.error()));
  return readSettingsTree(config::opcuaSettingsBase(id));
}

Result<config::OpcuaConfig> ReadOpcuaConfig(std::string_view id) {
  auto tree = readOpcuaRaw(id);
  if (!tree) return fail(std::move(tree.error()));
  return decodeSettings<config::OpcuaConfig>(*tree);
}

Status writeOpcuaConfigLocked(const SettingsLock& held, const config::OpcuaConfig& cfg,
                              std::span<const std::string> clear) {
  if (auto st = checkOpcuaId(cfg.Service_ID); !st) return st;
  const std::string path = config::opcuaSettingsPath(cfg.Service_ID);
  return mergeWritePathLocked(held, path, encodeSettings(cfg), clear);
}

Status WriteOpcuaConfig(const config::OpcuaConfig& cfg) {
  if (auto st = checkOpcuaId(cfg.Service_ID); !st) return st;
  return exec::perform<exec::WriteOpcuaSettings>({cfg});
}

Status writeOpcuaConfigHere(const config::OpcuaConfig& cfg) {
  {
    SettingsLock lock;
    if (auto st = writeOpcuaConfigLocked(lock, cfg); !st) return st;
  }
  return restartOpcuaService(cfg.Service_ID);
}

Status SetApiConfig(std::string_view token, std::string_view url) {
  if (Status st = checkPortalUrl(url); !st) return st;
  return exec::perform<exec::SetApiConfig>({std::string(token), std::string(url)});
}

Status setApiConfigHere(std::string_view token, std::string_view url) {
  if (Status st = checkPortalUrl(url); !st) return st;
  const std::size_t schemeEnd = url.find("//");
  std::string_view address = url.substr(schemeEnd + 2);
  address = address.substr(0, address.find("//"));

  auto listed = ReadOpcuaEcoSystem();
  if (!listed) return fail(std::move(listed.error()));
  // A backup file lists its instance a second time: once is enough.
  std::unordered_set<std::string> done;
  for (auto& instance : *listed) {
    if (!done.insert(instance.Service_ID).second) continue;
    // One instance that cannot take the token must not keep it from the others.
    (void)setApiConfigOf(std::move(instance.Service_ID), token, address);
  }
  return {};
}

bool GetOpcuaStatus(std::string_view id) {
  if (!checkOpcuaId(id)) return false;
  auto active = exec::perform<exec::OpcuaStatus>({std::string(id)});
  return active && *active;
}

Result<bool> getOpcuaStatusHere(std::string_view id) {
  if (!checkOpcuaId(id)) return false;
  auto out = cmd::run({"systemctl", "is-active", config::opcuaUnit(id)},
                      {.capture = cmd::Capture::kCombined, .timeout = kStatusLimit});
  return out && trimSpace(*out) == "active";
}

Status StartOpcuaService(std::string_view id) {
  if (auto st = checkOpcuaId(id); !st) return st;
  if (auto st = runUnitCommand("enable", id, "enable unit: "); !st) return st;
  return runUnitCommand("start", id, "start unit: ");
}

Status RestartOpcuaService(std::string_view id) {
  // An identifier that is not one names no active instance: nothing to do.
  if (!checkOpcuaId(id)) return {};
  return exec::perform<exec::RestartOpcua>({std::string(id)});
}

Status restartOpcuaIfActiveHere(std::string_view id) {
  if (!GetOpcuaStatus(id)) return {};
  return runUnitCommand("restart", id, "restart unit: ");
}

Status restartOpcuaService(std::string_view id) {
  if (auto st = checkOpcuaId(id); !st) return st;
  auto out = cmd::run({"sudo", "systemctl", "restart", config::opcuaUnit(id)},
                      {.capture = cmd::Capture::kCombined, .timeout = cmd::kNoLimit});
  if (!out) return fail(std::move(out.error()));
  return {};
}

Status startOpcuaUnitHere(std::string_view id) {
  if (auto st = checkOpcuaId(id); !st) return st;
  return runUnitCommand("start", id, "start unit: ");
}

Status stopOpcuaUnitHere(std::string_view id) {
  if (auto st = checkOpcuaId(id); !st) return st;
  return runUnitCommand("stop", id, "stop unit: ");
}

Status startOpcuaUnit(std::string_view id) {
  if (auto st = checkOpcuaId(id); !st) return st;
  return exec::perform<exec::DriveOpcua>({.verb = exec::UnitVerb::kStart, .id = std::string(id)});
}

Status stopOpcuaUnit(std::string_view id) {
  if (auto st = checkOpcuaId(id); !st) return st;
  return exec::perform<exec::DriveOpcua>({.verb = exec::UnitVerb::kStop, .id = std::string(id)});
}

Status RemoveOpcuaService(std::string_view id) {
  if (auto st = checkOpcuaId(id); !st) return st;
  return exec::perform<exec::RemoveOpcua>({std::string(id)});
}

Status removeOpcuaServiceHere(std::string_view id) {
  if (auto st = checkOpcuaId(id); !st) return st;
  // A settings file already gone is no reason to leave the unit running: a
  // removal that failed half-way can be asked for again.
  (void)::unlink(config::opcuaSettingsPath(id).c_str());
  if (auto st = runUnitCommand("stop", id, "stop unit: "); !st) return st;
  if (auto st = runUnitCommand("disable", id, "disable unit: "); !st) return st;
  auto out = cmd::run({"rm", "-r", config::opcuaLogPath(id)},
                      {.capture = cmd::Capture::kNone, .timeout = kUnitLimit});
  if (!out) return fail(Error::wrap("removing logs: ", std::move(out.error())));
  return {};
}

OpcuaResult<std::string> addOpcuaService(Result<config::OpcuaConfig> body) {
  if (!body) {
    // Nothing is written: the listing's failure, if any, comes first as in a
    // whole addition.
    auto fresh = GetNewServiceID();
    if (!fresh) return failAt(OpcuaStep::kList, std::move(fresh.error()));
    return failAt(OpcuaStep::kBind, std::move(body.error()));
  }
  return exec::perform<exec::AddOpcua>({std::move(*body)});
}

OpcuaResult<std::string> addOpcuaServiceHere(config::OpcuaConfig cfg) {
  std::string id;
  {
    SettingsLock lock;
    auto fresh = GetNewServiceID();
    if (!fresh) return failAt(OpcuaStep::kList, std::move(fresh.error()));
    id = std::move(*fresh);
    cfg.Service_ID = id;
    if (auto st = writeOpcuaConfigLocked(lock, cfg); !st)
      return failAt(OpcuaStep::kWrite, std::move(st.error()));
  }
  if (auto st = restartOpcuaService(id); !st)
    return failAt(OpcuaStep::kWrite, std::move(st.error()));
  if (auto st = StartOpcuaService(id); !st) return failAt(OpcuaStep::kUnit, std::move(st.error()));
  return id;
}

OpcuaResult<void> restartAllOpcuaServices() {
  return exec::perform<exec::RestartAllOpcua>({});
}

OpcuaResult<void> restartAllOpcuaServicesHere() {
  std::vector<std::string> ids;
  auto st = forEachOpcuaInstance(
      [&](config::OpcuaConfig&& c) { ids.push_back(std::move(c.Service_ID)); });
  if (!st) return failAt(OpcuaStep::kList, std::move(st.error()));
  for (const auto& id : ids)
    if (auto r = RestartOpcuaService(id); !r) return failAt(OpcuaStep::kUnit, std::move(r.error()));
  return {};
}

OpcuaResult<void> removeOpcuaNodes(std::string_view id) {
  if (auto st = checkOpcuaId(id); !st) return failAt(OpcuaStep::kRead, std::move(st.error()));
  return exec::perform<exec::RemoveOpcuaNodes>({std::string(id)});
}

OpcuaResult<void> removeOpcuaNodesHere(std::string_view id) {
  static const std::string kNodes[] = {"opcuaoption.nodes"};
  {
    SettingsLock lock;
    auto cfg = ReadOpcuaConfig(id);
    if (!cfg) return failAt(OpcuaStep::kRead, std::move(cfg.error()));
    cfg->OpcuaOption.Nodes.reset();
    // Written back as the instance asked for, whatever service_id its file holds.
    cfg->Service_ID = id;
    if (auto st = writeOpcuaConfigLocked(lock, *cfg, kNodes); !st)
      return failAt(OpcuaStep::kWrite, std::move(st.error()));
  }
  if (auto st = restartOpcuaService(id); !st)
    return failAt(OpcuaStep::kWrite, std::move(st.error()));
  return {};
}

Result<Fd> openOpcuaLog(std::string_view id) {
  if (auto st = checkOpcuaId(id); !st) return fail(std::move(st.error()));
  return exec::perform<exec::OpenOpcuaLog>({std::string(id)});
}

Result<LogTail> opcuaLog(std::string_view id) {
  auto file = openOpcuaLog(id);
  if (!file) return fail(std::move(file.error()));
  return LogTail::read(std::move(*file), config::opcuaLogPath(id), kLogLines);
}

Result<Fd> openOpcuaLogHere(std::string_view id) {
  if (auto st = checkOpcuaId(id); !st) return fail(std::move(st.error()));
  return openFile(config::opcuaLogPath(id), O_RDONLY);
}

}  // namespace tarvo::helper
