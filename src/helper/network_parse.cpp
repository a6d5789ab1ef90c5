/*
 * Implements the pure parsers and rewriters of the header: nmcli listings, /proc/net/route and the
 * time services' configuration texts. Everything rests on a local split that keeps empty pieces
 * and a join that undoes it, so splitting and joining at the same character gives the text back
 * exactly and a rewrite changes only the lines it replaces. Nothing here fails: malformed input
 * gives empty strings, skipped lines or nullopt. All results are owned strings except
 * cleanNTPServer's, a view into its argument that the caller must keep alive.
 */
#include "helper/network_parse.hpp"

#include "common/text.hpp"

namespace tarvo::helper {
namespace {

// The pieces of s between the separators, empty ones included ("" gives one
// empty piece, "a\n" gives "a" and "").
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    // Skips the separator with its piece, so consecutive separators leave an empty piece between
    // them ("a::b" gives "a", "", "b").
    s.remove_prefix(at + 1);
  }
}

std::string join(const std::vector<std::string_view>& lines, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += sep;
    out += lines[i];
  }
  return out;
}

// A lookup that never inserts, so the const details stay unchanged and a missing property reads as
// "".
std::string valueOf(const ConnectionDetails& details, const std::string& key) {
  auto it = details.find(key);
  return it == details.end() ? std::string() : it->second;
}

// The value of one hexadecimal digit in either case, or -1 so hexToIP stops at the first
// non-digit.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A control character: C0, DEL and C1.
bool isControl(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
}

}  // namespace

std::vector<std::string> parseEthernetUUIDs(std::string_view listing) {
  std::vector<std::string> uuids;
  for (std::string_view line : split(trimSpace(listing), '\n')) {
    const auto pieces = split(line, ':');
    if (pieces.size() == 2 && pieces[1].find("ethernet") != std::string_view::npos)
      uuids.emplace_back(pieces[0]);
  }
  return uuids;
}

ConnectionDetails parseConnectionDetails(std::string_view detail) {
  constexpr std::string_view kIPv4 = "ipv4.";
  ConnectionDetails details;
  for (std::string_view line : split(detail, '\n')) {
    // Splitting at the first colon keeps values that contain colons whole.
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = line.substr(0, colon);
    // Only the prefix is stripped, so "ipv4.method" and a plain "method" line share one key and
    // the later line wins.
    if (key.starts_with(kIPv4)) key.remove_prefix(kIPv4.size());
    details.insert_or_assign(std::string(trimSpace(key)),
                             std::string(trimSpace(line.substr(colon + 1))));
  }
  return details;
}

config::Iface ifaceFromDetails(const ConnectionDetails& details) {
  // Only "method" lost a prefix; the GENERAL., IP4. and connection. names stay whole, and only the
  // first DNS server and first address ([1]) are taken.
  return config::Iface{.Name = valueOf(details, "connection.id"),
                       .Active = valueOf(details, "GENERAL.STATE"),
                       .Method = valueOf(details, "method"),
                       .Dns = valueOf(details, "IP4.DNS[1]"),
                       .Gateway = valueOf(details, "IP4.GATEWAY"),
                       .Address = valueOf(details, "IP4.ADDRESS[1]")};
}

std::vector<std::string> parseDeviceNames(std::string_view listing) {
  std::vector<std::string> names;
  // Lines are not trimmed one by one, and an empty listing gives one empty name.
  for (std::string_view line : split(trimSpace(listing), '\n'))
    names.emplace_back(line);
  return names;
}

std::vector<config::RouteTable> parseRoutes(std::string_view table,
                                            const std::vector<std::string>& devices) {
  std::vector<config::RouteTable> routes;
  auto lines = split(trimSpace(table), '\n');
  // Starts at 1 to skip the header; an empty table gives a single piece, so the loop never runs.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto f = splitFields(lines[i]);
    // Eleven is the route table's column count; only columns 0 to 7 are read, Mask being column 7.
    if (f.size() < 11) continue;
    bool known = false;
    for (const std::string& d : devices)
      known = known || f[0] == d;
    if (!known) continue;
    routes.push_back(config::RouteTable{.Destination = hexToIP(f[1]),
                                        .Gateway = hexToIP(f[2]),
                                        .Genmask = hexToIP(f[7]),
                                        .Flags = std::string(f[3]),
                                        .Refcnt = std::string(f[4]),
                                        .Use = std::string(f[5]),
                                        .Iface = std::string(f[0])});
  }
  return routes;
}

std::string hexToIP(std::string_view hexStr) {
  unsigned char bytes[4];
  std::size_t n = 0;
  for (std::size_t i = 0; i + 1 < hexStr.size(); i += 2) {
    const int hi = hexDigit(hexStr[i]);
    const int lo = hexDigit(hexStr[i + 1]);
    if (hi < 0 || lo < 0) break;
    // Checked before storing, so a ninth and tenth digit give "" instead of writing past bytes:
    // "0100A8C0FF" fails.
    if (n == 4) return "";  // a fifth byte
    bytes[n++] = static_cast<unsigned char>(hi * 16 + lo);
  }
  if (n != 4) return "";
  // bytes[0] holds the first pair, so "0100A8C0" stores 1, 0, 168, 192 and prints 192.168.0.1.
  return std::to_string(bytes[3]) + '.' + std::to_string(bytes[2]) + '.' +
         std::to_string(bytes[1]) + '.' + std::to_string(bytes[0]);
}

std::optional<std::string_view> cleanNTPServer(std::string_view server) {
  server = trimSpace(server);
  if (server.empty() || server.front() == '-') return std::nullopt;
  // Walks by decoded code point, so i lands on character starts; spaceAt is asked of the rest of
  // the text before each decode.
  for (std::size_t i = 0; i < server.size();) {
    if (spaceAt(server.substr(i)) != 0 || server[i] == '#') return std::nullopt;
    char32_t cp = 0;
    const std::size_t len = utf8::decode(server, i, cp);
    if (len != 0 && isControl(cp)) return std::nullopt;
    i += len != 0 ? len : 1;  // a byte that is not UTF-8 is neither space nor control
  }
  // The view points into the caller's text.
  return server;
}

std::string rewriteTimesyncd(std::string_view content, std::string_view server) {
  const std::string entry = "NTP=" + std::string(server);
  auto lines = split(content, '\n');
  bool replaced = false;
  // Lines are views into content, replaced ones into entry; both outlive the join. Every "NTP="
  // line is replaced, so a file with two keeps two identical ones.
  for (std::string_view& line : lines) {
    if (line.starts_with("NTP=")) {
      line = entry;
      replaced = true;
    }
  }
  // Appended after the last piece, so "a\n" becomes "a\n\nNTP=x" and "" becomes "\nNTP=x".
  if (!replaced) lines.push_back(entry);
  return join(lines, "\n");
}

std::string rewriteNTPConf(std::optional<std::string_view> content, std::string_view server) {
  const std::string entry = "pool " + std::string(server) + " iburst";
  std::vector<std::string_view> kept;
  if (content) {
    for (std::string_view line : split(*content, '\n')) {
      const std::string_view t = trimSpace(line);
      // Comments and blank lines are always kept, and so is a lone "server" with no argument.
      if (!t.empty() && !t.starts_with('#')) {
        const auto f = splitFields(t);
        if (f.size() >= 2 && (f[0] == "server" || f[0] == "pool")) continue;
      }
      kept.push_back(line);
    }
  }
  // kept.back() is the file's last piece, empty when the file ended with a line end: "server a\n"
  // keeps only "", so no blank is added and the result is "\npool x iburst\n".
  if (!kept.empty() && !trimSpace(kept.back()).empty()) kept.emplace_back();
  kept.push_back(entry);
  std::string out = join(kept, "\n");
  // out ends with entry, so the line end is added unless server itself ends with one.
  if (!out.ends_with('\n')) out += '\n';
  return out;
}

}  // namespace tarvo::helper
