/*
 * Lists the gateway's units (the sibling services, then one per connector settings file), asks
 * `systemctl show` about all of them in one call and turns its output into UnitHealth records.
 * parseUnitHealth gathers each blank-line-separated block of Name=value lines into a map and hands
 * it to healthOf, which maps the unit Id back to a service name and connector id and converts the
 * timestamps and numbers. Blocks of units that are not the gateway's are dropped, but any line or
 * value that does not read fails the whole parse. readServiceHealth takes the output from the
 * executor's ShowUnits operation and parses it.
 */
#include "helper/unit_health.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <utility>

#include "common/command.hpp"
#include "common/file.hpp"
#include "common/number.hpp"
#include "common/quote.hpp"
#include "common/text.hpp"
#include "config/paths.hpp"
#include "config/services.hpp"
#include "helper/exec_client.hpp"
#include "helper/opcua.hpp"

namespace tarvo::helper {
namespace {

using namespace std::chrono_literals;

// The timeout of the `systemctl show` run in showUnitsHere.
constexpr auto kShowLimit = 5s;
constexpr std::string_view kServiceSuffix = ".service";

// Connector identifiers from the names opcuaConfig_<id>.yaml of the settings
// directory's regular files. A link of that name counts when it names a
// regular file: the connector's own reads open its file by that name.
std::vector<std::string> connectorIds() {
  std::vector<std::string> ids;
  const std::string dir = config::settingsDir();
  auto entries = listDirectory(dir);
  // A settings directory that cannot be listed gives no connectors, not an error.
  if (!entries) return ids;
  constexpr std::string_view kYaml = ".yaml";
  for (const DirEntry& e : *entries) {
    std::string_view name = e.name;
    if (!name.starts_with(config::kOpcuaSettingsPrefix) || !name.ends_with(kYaml)) continue;
    // The prefix and ".yaml" are cut off, so the name opcuaConfig_3.yaml yields the id "3".
    std::string_view id = name.substr(config::kOpcuaSettingsPrefix.size());
    id.remove_suffix(kYaml.size());
    if (!checkOpcuaId(id)) continue;
    // A plain file counts as it is; a link is followed with stat, and one that dangles or names a
    // directory is skipped.
    struct stat st {};
    if (e.type == EntryType::kFile ||
        (e.type == EntryType::kLink && ::stat((dir + "/" + e.name).c_str(), &st) == 0 &&
         S_ISREG(st.st_mode)))
      ids.emplace_back(id);
  }
  // Numbers in number order, as the connector list shows them; the rest after.
  auto key = [](const std::string& id) {
    // An id that is not all digits gets UINT64_MAX and so sorts after every number, and such ids
    // are ordered by their text: {"10", "2", "a"} sorts to 2, 10, a.
    auto n = number::parseDigits(id);
    return std::pair{n ? *n : UINT64_MAX, id};
  };
  std::ranges::sort(ids, [&](const auto& a, const auto& b) { return key(a) < key(b); });
  return ids;
}

Error malformed(std::string what) {
  // Every parse failure of this file carries this prefix and ErrorKind::kInvalidInput.
  return Error("unit states: " + std::move(what), ErrorKind::kInvalidInput);
}

// "@<seconds>" as --timestamp=unix prints it; empty (or "n/a") for never.
Result<std::int64_t> timestamp(std::string_view v) {
  // Both forms mean "never" and read as 0; "@1500" reads as 1500.
  if (v.empty() || v == "n/a") return std::int64_t{0};
  if (v.front() == '@') {
    // '@' followed by anything but digits falls through to the failure below.
    if (auto n = number::parseDigits(v.substr(1))) return static_cast<std::int64_t>(*n);
  }
  return fail(malformed("bad timestamp " + quote(v)));
}

Result<std::int64_t> whole(std::string_view v) {
  // A missing or empty number reads as 0, so a property systemctl left out does not fail the
  // parse.
  if (v.empty()) return std::int64_t{0};
  if (auto n = number::parseInt(v)) return *n;
  return fail(malformed("bad number " + quote(v)));
}

using Block = std::map<std::string, std::string, std::less<>>;

// A property absent from the block reads as the empty string, which the converters above turn into
// 0 or "never".
std::string_view get(const Block& b, std::string_view name) {
  auto it = b.find(name);
  return it == b.end() ? std::string_view{} : std::string_view(it->second);
}

// The gateway's unit a block is about, or nothing for another unit.
std::optional<std::pair<std::string, std::string>> serviceOf(std::string_view unit) {
  // Sibling services match only by their exact unit name; their id stays empty.
  for (const config::SiblingService* s : config::kSiblingServices)
    if (unit == s->unit) return std::pair{std::string(s->name), std::string()};
  // A connector unit is the prefix, an id and ".service"; the id must pass the same checkOpcuaId
  // test as in connectorIds, or the unit is not the gateway's.
  if (unit.starts_with(config::kOpcuaUnitPrefix) && unit.ends_with(kServiceSuffix)) {
    std::string_view id = unit.substr(config::kOpcuaUnitPrefix.size());
    id.remove_suffix(kServiceSuffix.size());
    if (checkOpcuaId(id)) return std::pair{std::string("opcua"), std::string(id)};
  }
  return std::nullopt;
}

Result<std::optional<config::UnitHealth>> healthOf(const Block& b) {
  const std::string_view unit = get(b, "Id");
  // Id is the only property a block must have; everything else may be missing.
  if (unit.empty()) return fail(malformed("a unit without Id"));
  auto which = serviceOf(unit);
  // An empty optional tells parseUnitHealth to skip the block rather than fail.
  if (!which) return std::optional<config::UnitHealth>{};

  config::UnitHealth h;
  h.service = std::move(which->first);
  h.id = std::move(which->second);
  h.unit = unit;
  // Only "not-found" counts as unknown; an empty LoadState still counts as found.
  h.found = get(b, "LoadState") != "not-found";
  h.activeState = get(b, "ActiveState");
  h.subState = get(b, "SubState");
  h.unitFileState = get(b, "UnitFileState");
  // The prefix test also accepts forms such as "enabled-runtime".
  h.enabled = h.unitFileState.starts_with("enabled");
  h.result = get(b, "Result");

  auto since = timestamp(get(b, "StateChangeTimestamp"));
  auto exited = timestamp(get(b, "ExecMainExitTimestamp"));
  auto code = whole(get(b, "ExecMainCode"));
  auto status = whole(get(b, "ExecMainStatus"));
  auto restarts = whole(get(b, "NRestarts"));
  // The first conversion that failed, in the order since, exited, code, status, restarts, decides
  // the error.
  for (const auto* r : {&since, &exited, &code, &status, &restarts})
    if (!*r) return fail(r->error());
  h.since = *since;
  h.exitStatus = *status;
  h.restarts = *restarts;
  // The codes of waitid(2): the main process exited, was killed, dumped core.
  static constexpr std::string_view kCodes[] = {"", "exited", "killed", "dumped"};
  // ExecMainCode 2 becomes "killed"; 0, a negative or anything above 3 becomes "".
  h.exitCode = *code >= 0 && *code < 4 ? kCodes[*code] : "";
  // A failed run is told by its result; its end is when the main process
  // ended, or, for a unit that failed before one ran, when the state changed.
  if (!h.result.empty() && h.result != "success")
    h.lastFailure = *exited != 0 ? *exited : (h.activeState == "failed" ? h.since : 0);
  return std::optional<config::UnitHealth>(std::move(h));
}

}  // namespace

std::vector<std::string> watchedUnits() {
  // Sibling services come first in kSiblingServices order, then the connectors in connectorIds'
  // sorted order.
  std::vector<std::string> units;
  for (const config::SiblingService* s : config::kSiblingServices)
    units.emplace_back(s->unit);
  for (const std::string& id : connectorIds())
    units.push_back(config::opcuaUnit(id) + std::string(kServiceSuffix));
  return units;
}

Result<std::string> showUnitsHere() {
  // --timestamp=unix makes timestamps print as "@<seconds>", the only dated form timestamp()
  // accepts.
  std::vector<std::string> argv = {"systemctl", "show", "--timestamp=unix",
                                   "--property=" + std::string(kHealthProperties)};
  for (std::string& unit : watchedUnits())
    argv.push_back(std::move(unit));
  // Only standard output is kept; the run is limited to kShowLimit.
  return cmd::run(argv, {.capture = cmd::Capture::kStdout, .timeout = kShowLimit});
}

Result<std::vector<config::UnitHealth>> parseUnitHealth(std::string_view out) {
  std::vector<config::UnitHealth> units;
  Block block;
  // A block is converted and cleared at each blank line and at the end; an empty block, as from
  // two blank lines in a row, is ignored.
  auto close = [&]() -> Status {
    if (block.empty()) return {};
    auto h = healthOf(block);
    block.clear();
    if (!h) return fail(h.error());
    if (*h) units.push_back(std::move(**h));
    return {};
  };
  LineScanner lines(out);
  for (std::string_view line; lines.next(line);) {
    if (line.empty()) {
      if (Status st = close(); !st) return fail(st.error());
      continue;
    }
    const auto eq = line.find('=');
    // A line that starts with '=' has an empty name and fails like one without '='.
    if (eq == std::string_view::npos || eq == 0)
      return fail(malformed("unexpected line " + quote(line)));
    // A name repeated within a block keeps its last value.
    block.insert_or_assign(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
  }
  // The last block need not be followed by a blank line.
  if (Status st = close(); !st) return fail(st.error());
  return units;
}

Result<std::vector<config::UnitHealth>> readServiceHealth() {
  auto out = exec::perform<exec::ShowUnits>({});
  if (!out) return fail(out.error());
  return parseUnitHealth(*out);
}

}  // namespace tarvo::helper
