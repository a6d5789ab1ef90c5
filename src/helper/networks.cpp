/*
 * Runs the host's network and time programs and moves their files, leaving all text handling to
 * the parsers. SetIPv4Prop, SetNTP and GetNetworks pass the request to the executor through
 * exec::perform, and the ...Here functions do the work there, running nmcli or systemctl under
 * kNetworkCommandLimit and reading or replacing files. The two setting paths check their arguments
 * on both sides, so the executor refuses a malformed request even when no front checked it.
 * Time-server saves are serialized by one mutex held across detection, writing and restart.
 */
#include "helper/networks.hpp"

#include <sys/stat.h>

#include <array>
#include <mutex>
#include <optional>

#include "common/command.hpp"
#include "common/file.hpp"
#include "config/paths.hpp"
#include "helper/exec_client.hpp"

namespace tarvo::helper {
namespace {

// Prepends the program name, so args hold only nmcli's own arguments; capture picks which output
// becomes the result.
Result<std::string> nmcli(std::vector<std::string> args, cmd::Capture capture) {
  args.insert(args.begin(), "nmcli");
  return cmd::run(args, {.capture = capture, .timeout = kNetworkCommandLimit});
}

// An argument ends at its first NUL byte: what follows would be dropped
// silently, so such a text is not the one the request named.
bool hasNul(std::string_view s) {
  return s.find('\0') != std::string_view::npos;
}

// Whether nmcli would take `conn`, in the place of a connection, for that
// connection: an option, a selector word that makes the next argument the
// connection, or a request for the usage text would change what the command
// does.
bool isPlainConnection(std::string_view conn) {
  if (conn.empty() || conn.starts_with('-') || hasNul(conn)) return false;
  for (std::string_view word : {"id", "uuid", "path", "apath", "filename"})
    if (conn == word) return false;
  // Refuses "help" and each of its prefixes ("h", "he", "hel"); "helper" passes, since "help" does
  // not start with it.
  return !std::string_view("help").starts_with(conn);
}

// nmcli reads "-a", "--ask", "--show-secrets" and the like as options in any
// place; an empty value is fine (it clears the property).
bool isPlainValue(std::string_view value) {
  return !value.starts_with('-') && !hasNul(value);
}

bool fileExists(const std::string& path) {
  struct stat st;
  // Any stat success counts, whatever the file type; a failure for any reason reads as absent.
  return ::stat(path.c_str(), &st) == 0;
}

// Saves of the time server, one at a time: each is a read-modify-write of the
// same file followed by a restart, and two interleaved would lose one server.
std::mutex ntpMu;

}  // namespace

// Both sides call this: the front before asking the executor, the executor before running nmcli.
// All four values are checked, even those the empty-address path never passes on.
Status checkIPv4Request(const std::string& conn, const config::Iface& o) {
  if (!isPlainConnection(conn)) return fail("invalid connection name", ErrorKind::kInvalidInput);
  for (const std::string* v : {&o.Method, &o.Address, &o.Gateway, &o.Dns})
    if (!isPlainValue(*v)) return fail("invalid IPv4 setting", ErrorKind::kInvalidInput);
  return {};
}

// ---------------------------------------------------------------------------
// Connections.

Result<std::vector<std::string>> GetLANInterfaceUUIDs() {
  // -t gives the terse "UUID:TYPE" lines parseEthernetUUIDs expects.
  auto out = nmcli({"-t", "-f", "UUID,TYPE", "con", "show"}, cmd::Capture::kStdout);
  if (!out) return fail(std::move(out.error()));
  return parseEthernetUUIDs(*out);
}

Result<std::map<std::string, ConnectionDetails>> GetInterfaceModes(
    const std::vector<std::string>& ifaces) {
  std::map<std::string, ConnectionDetails> modes;
  // One nmcli call per UUID; the first failure discards the whole map, and a UUID listed twice
  // keeps its later details.
  for (const std::string& uuid : ifaces) {
    auto out = nmcli({"con", "show", uuid}, cmd::Capture::kCombined);
    if (!out) return fail(std::move(out.error()));
    modes.insert_or_assign(uuid, parseConnectionDetails(*out));
  }
  return modes;
}

Result<std::vector<config::Iface>> GetNetworks() {
  return exec::perform<exec::ListNetworks>({});
}

Result<std::vector<config::Iface>> getNetworksHere() {
  auto uuids = GetLANInterfaceUUIDs();
  if (!uuids) return fail(std::move(uuids.error()));
  auto modes = GetInterfaceModes(*uuids);
  if (!modes) return fail(std::move(modes.error()));
  std::vector<config::Iface> ifaces;
  ifaces.reserve(uuids->size());
  for (const std::string& uuid : *uuids)
    ifaces.push_back(ifaceFromDetails((*modes)[uuid]));
  return ifaces;
}

// ---------------------------------------------------------------------------
// IPv4 settings.

Status SetIPv4Prop(const std::string& conn, const config::Iface& o) {
  if (Status st = checkIPv4Request(conn, o); !st) return st;
  return exec::perform<exec::SetIPv4>({conn, o.Method, o.Address, o.Gateway, o.Dns});
}

Status setIPv4PropHere(const std::string& conn, const config::Iface& o) {
  if (Status st = checkIPv4Request(conn, o); !st) return st;
  // With no address, gateway and addresses are cleared, the method is set last and DNS is left as
  // it was; with one, method, addresses, gateway and DNS are all written.
  std::vector<std::string> modify =
      o.Address.empty()
          ? std::vector<std::string>{"con",   "mod",
                                     conn,    "ipv4.gateway",
                                     "",      "ipv4.addresses",
                                     "",      "ipv4.method",
                                     o.Method}
          : std::vector<std::string>{
                "con",     "mod",          conn,      "ipv4.method", o.Method, "ipv4.addresses",
                o.Address, "ipv4.gateway", o.Gateway, "ipv4.dns",    o.Dns};
  if (auto out = nmcli(std::move(modify), cmd::Capture::kNone); !out)
    return fail(Error::wrap("nmcli mod: ", std::move(out.error())));
  // Down then up re-activates the connection with the changed profile; a failed down stops before
  // up is tried, and a failed up leaves it as down left it.
  for (const char* action : {"down", "up"}) {
    if (auto out = nmcli({"con", action, conn}, cmd::Capture::kNone); !out)
      return fail(Error::wrap("nmcli " + std::string(action) + ": ", std::move(out.error())));
  }
  return {};
}

// ---------------------------------------------------------------------------
// Routing table.

Result<std::vector<config::RouteTable>> GetRoutingTable() {
  // The device list limits the table to devices nmcli lists; either read failing ends the call
  // before parsing.
  auto devices = nmcli({"-t", "-f", "DEVICE", "device"}, cmd::Capture::kStdout);
  if (!devices) return fail(std::move(devices.error()));
  auto table = readWholeFile(config::procNetRoute());
  if (!table) return fail(std::move(table.error()));
  return parseRoutes(*table, parseDeviceNames(*devices));
}

// ---------------------------------------------------------------------------
// Time server.

Status SetNTP(std::string_view server) {
  auto clean = cleanNTPServer(server);
  if (!clean) return fail("invalid NTP server", ErrorKind::kInvalidInput);
  return exec::perform<exec::SetTimeServer>({std::string(*clean)});
}

Status setNTPHere(std::string_view server) {
  auto clean = cleanNTPServer(server);
  if (!clean) return fail("invalid NTP server", ErrorKind::kInvalidInput);
  // Held until return: detection too runs inside the lock, so each save sees the file its
  // predecessor wrote.
  std::lock_guard lock(ntpMu);
  auto stack = detectTimeStack();
  if (!stack) return fail(std::move(stack.error()));
  // ntpsec and ntp take a pool line in ntp.conf form, timesyncd an "NTP=" line.
  Status written = stack->useNTPConf ? writeNTPConfServer(stack->configPath, *clean)
                                     : writeTimesyncdServer(stack->configPath, *clean);
  // A failed write returns before the service is restarted.
  if (!written) return written;
  auto out = cmd::run({"systemctl", "restart", stack->service},
                      {.capture = cmd::Capture::kNone, .timeout = kNetworkCommandLimit});
  if (!out) return fail(Error::wrap("restart " + stack->service + ": ", std::move(out.error())));
  return {};
}

Result<timeStack> detectTimeStack() {
  // Order is preference: any installed unit wins over any config file, ntpsec before ntp before
  // timesyncd; only with none installed is the first existing config file taken.
  const std::array<timeStack, 3> stacks{
      timeStack{config::ntpsecConf(), "ntpsec.service", true},
      timeStack{config::ntpConf(), "ntp.service", true},
      timeStack{config::timesyncdConf(), "systemd-timesyncd.service", false},
  };
  for (const timeStack& s : stacks)
    if (unitExists(s.service)) return s;
  for (const timeStack& s : stacks)
    if (fileExists(s.configPath)) return s;
  return fail("no supported time sync backend detected", ErrorKind::kNotFound);
}

bool unitExists(const std::string& unit) {
  auto out = cmd::run(
      {"systemctl", "list-unit-files", "--type=service", "--no-legend", "--no-pager", unit},
      {.capture = cmd::Capture::kStdout, .timeout = kNetworkCommandLimit});
  // Counts the unit when its name appears in the listing; a failed or timed-out systemctl counts
  // as absent.
  return out && out->find(unit) != std::string::npos;
}

Status writeTimesyncdServer(const std::string& confPath, std::string_view server) {
  auto content = readWholeFile(confPath);
  // Any read failure, absence included, ends the save, unlike writeNTPConfServer.
  if (!content) return fail(Error::wrap("read " + confPath + ": ", std::move(content.error())));
  if (Status st = replaceFile(confPath, rewriteTimesyncd(*content, server), 0644); !st)
    return fail(Error::wrap("write " + confPath + ": ", std::move(st.error())));
  return {};
}

Status writeNTPConfServer(const std::string& confPath, std::string_view server) {
  auto content = readWholeFile(confPath);
  std::optional<std::string_view> existing;
  if (content) {
    // existing views content's string, which lives until return, past the rewrite.
    existing = *content;
  } else if (!content.error().is(ErrorKind::kNotFound)) {
    return fail(Error::wrap("read " + confPath + ": ", std::move(content.error())));
  }
  if (Status st = replaceFile(confPath, rewriteNTPConf(existing, server), 0644); !st)
    return fail(Error::wrap("write " + confPath + ": ", std::move(st.error())));
  return {};
}

}  // namespace tarvo::helper
