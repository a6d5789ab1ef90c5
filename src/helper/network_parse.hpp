// The texts of the host network and time services read and written as pure
// functions: the connection manager's listings, the kernel's routing table and
// the time services' configuration files. No I/O here; networks.cpp runs the
// programs and moves the files.
//
// Given names, kept as the gateway's interface spells them: hexToIP.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/network.hpp"

namespace tarvo::helper {

// ---------------------------------------------------------------------------
// Connections (nmcli).

// One connection's detail output as property name -> value.
using ConnectionDetails = std::map<std::string, std::string>;

// The UUIDs of the wired connections in the terse "UUID:TYPE" listing, in line
// order: a line counts when splitting it at every ":" gives exactly two pieces
// and the type piece contains "ethernet".
std::vector<std::string> parseEthernetUUIDs(std::string_view listing);

// The "key: value" lines of a connection's detail output. Each line splits at
// its first ":" (lines without one are skipped), a key's "ipv4." prefix is
// dropped ("ipv4.method" becomes "method"), key and value are trimmed, and a
// key seen twice keeps its later value.
ConnectionDetails parseConnectionDetails(std::string_view detail);

// The record of one connection; a property missing from the details gives "".
config::Iface ifaceFromDetails(const ConnectionDetails& details);

// ---------------------------------------------------------------------------
// Routing table (/proc/net/route).

// The device names of the terse device listing, one a line.
std::vector<std::string> parseDeviceNames(std::string_view listing);

// The routes of the kernel's table whose interface is one of `devices`
// (exact, case-sensitive), in file order. The first line is the header; lines
// with fewer than 11 fields are skipped.
std::vector<config::RouteTable> parseRoutes(std::string_view table,
                                            const std::vector<std::string>& devices);

// The kernel's eight hexadecimal digits of an address as dotted decimal, bytes
// in reverse order ("0100A8C0" -> "192.168.0.1"). Pairs are decoded from the
// left up to the first one that is not hexadecimal, a lone last digit is
// dropped, and anything but exactly four bytes gives "".
std::string hexToIP(std::string_view hexStr);

// ---------------------------------------------------------------------------
// Time server configuration.

// A server text fit to be written into a time service's configuration: the
// trimmed text, or nullopt when nothing is left or it could change what the
// file says beyond naming one server (white space or a control character
// would start another entry or line, a leading "-" is read as an option and a
// "#" starts a comment).
std::optional<std::string_view> cleanNTPServer(std::string_view server);

// The timesyncd file with every line that begins with "NTP=" replaced by
// "NTP=<server>", or that line appended after the last line when none does.
// Lines are split and joined at "\n"; nothing else changes and no line end is
// added.
std::string rewriteTimesyncd(std::string_view content, std::string_view server);

// The ntp.conf file (nullopt: the file does not exist) without its active
// "server" and "pool" lines (first field exactly that, at least two fields),
// then an empty line unless the last kept line is already blank, then
// "pool <server> iburst". The result ends with a line end.
std::string rewriteNTPConf(std::optional<std::string_view> content, std::string_view server);

}  // namespace tarvo::helper
