// The state of the gateway's units at a glance: the sibling services and every
// OPC UA connector instance, from one `systemctl show` call for all of them,
// cheap enough for the page to ask every few seconds.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "config/health.hpp"

namespace tarvo::helper {

// The units asked about, in the order the overview shows them: the three
// sibling services, then one per connector whose settings file
// (opcuaConfig_<id> with the store's extensions) is in the settings directory,
// in number order (identifiers that are no number after them, by name). Names
// that checkOpcuaId refuses are left out.
std::vector<std::string> watchedUnits();

// The properties asked for, one `--property=` list.
inline constexpr std::string_view kHealthProperties =
    "Id,LoadState,ActiveState,SubState,UnitFileState,StateChangeTimestamp,Result,ExecMainCode,"
    "ExecMainStatus,ExecMainExitTimestamp,NRestarts";

// `systemctl show --timestamp=unix --property=<kHealthProperties> <units...>`
// (5 s), its standard output. A unit the service manager does not know is no
// failure: it shows as LoadState=not-found. Performed by the executor where one
// is in use (ShowUnits); this is the run itself.
Result<std::string> showUnitsHere();

// The output of that call, one record per block (blocks are separated by blank
// lines, a line is Name=value). Blocks of units other than the gateway's are
// left out. Fails ("unit states: ...", kInvalidInput) on a line without "=", a
// block without Id, or a number or timestamp ("@<seconds>", or empty for
// never) that does not read.
Result<std::vector<config::UnitHealth>> parseUnitHealth(std::string_view out);

// showUnits, parsed.
Result<std::vector<config::UnitHealth>> readServiceHealth();

}  // namespace tarvo::helper
