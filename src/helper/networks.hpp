// The host's wired connections and their IPv4 settings (through the
// connection manager's client nmcli), its IPv4 routing table, and the server
// its clock follows.
//
// Given names, kept as the gateway's interface spells them: GetInterfaceModes,
// GetLANInterfaceUUIDs, GetNetworks, GetRoutingTable, SetIPv4Prop, SetNTP, detectTimeStack,
// unitExists, writeNTPConfServer, writeTimesyncdServer; timeStack and its fields.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "config/network.hpp"
#include "helper/network_parse.hpp"

namespace tarvo::helper {

// Each nmcli and systemctl run here is limited to this.
inline constexpr std::chrono::seconds kNetworkCommandLimit{3};

// ---------------------------------------------------------------------------
// Connections. Every failure is the command runner's error unchanged.

// The UUIDs of the wired connections, in the connection manager's order
// (`nmcli -t -f UUID,TYPE con show`, standard output only).
Result<std::vector<std::string>> GetLANInterfaceUUIDs();

// The details of each connection (`nmcli con show <uuid>`, standard output and
// standard error together), one run after another; the first failure ends it.
Result<std::map<std::string, ConnectionDetails>> GetInterfaceModes(
    const std::vector<std::string>& ifaces);

// The wired connections with their IPv4 state, in listing order. Performed by
// the executor where one is in use (exec_client.hpp), as are SetIPv4Prop and
// SetNTP; the ...Here functions are the runs themselves.
Result<std::vector<config::Iface>> GetNetworks();
Result<std::vector<config::Iface>> getNetworksHere();

// ---------------------------------------------------------------------------
// IPv4 settings.

// Stores the IPv4 method and static addressing of connection `conn` (its name,
// UUID or D-Bus path) and takes it down and up again so that they apply at
// once. A non-empty Address sets method, addresses, gateway and DNS; an empty
// one clears gateway and addresses and sets the method. Failures:
// "nmcli mod: %w", "nmcli down: %w", "nmcli up: %w". Nothing is rolled back.
//
// Values that nmcli would read as something else than this connection or this
// property's value are refused with kInvalidInput before anything runs:
// "invalid connection name" for a connection text that is empty, begins with
// "-" (an option), is one of nmcli's selector words ("id", "uuid", "path",
// "apath", "filename"; they make the next argument the connection) or asks
// for its usage text (a beginning of "help"), and "invalid IPv4 setting" for a
// method, address, gateway or DNS server beginning with "-". A NUL byte in any
// of them (an argument would end there) is refused the same way
// (checkIPv4Request, which the executor applies again).
Status SetIPv4Prop(const std::string& conn, const config::Iface& o);
Status setIPv4PropHere(const std::string& conn, const config::Iface& o);
Status checkIPv4Request(const std::string& conn, const config::Iface& o);

// ---------------------------------------------------------------------------
// Routing table.

// The kernel's IPv4 routes (/proc/net/route) whose interface is a device the
// connection manager knows (`nmcli -t -f DEVICE device`), in file order.
// Failures: the runner's error, or the file's error, unchanged.
Result<std::vector<config::RouteTable>> GetRoutingTable();

// ---------------------------------------------------------------------------
// Time server.

// The time service found on the host.
struct timeStack {
  std::string configPath;   // the configuration file to rewrite
  std::string service;      // the unit to restart
  bool useNTPConf = false;  // the file has the ntp.conf format (else timesyncd's)
};

// Names `server` as the one time server of the host's time service and
// restarts it (`systemctl restart <unit>`). Saves are taken one at a time. The
// server is trimmed; "invalid NTP server" when nothing is left or it fails
// cleanNTPServer. Further failures: detectTimeStack's, the writers',
// "restart %s: %w". A failed restart leaves the new file in place.
Status SetNTP(std::string_view server);
Status setNTPHere(std::string_view server);

// NTPsec, the NTP daemon or timesyncd, whichever unit exists first, else
// whichever configuration file exists first; else "no supported time sync
// backend detected".
Result<timeStack> detectTimeStack();

// True when `systemctl list-unit-files --type=service --no-legend --no-pager
// <unit>` succeeds and prints the unit's name.
bool unitExists(const std::string& unit);

// Rewrites a timesyncd file (rewriteTimesyncd). The file must exist:
// "read %s: %w", "write %s: %w" with the path.
Status writeTimesyncdServer(const std::string& confPath, std::string_view server);

// Rewrites an ntp.conf file (rewriteNTPConf); a missing file is created.
// "read %s: %w", "write %s: %w" with the path.
Status writeNTPConfServer(const std::string& confPath, std::string_view server);

}  // namespace tarvo::helper
