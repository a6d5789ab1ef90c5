// The parsers of what host programs print: nmcli's connection and device
// listings and a connection's details, /proc/net/route, `apt-cache policy` and
// `df`. The first byte picks the parser. No crash, and what they give is made
// of the input's own pieces.
#include <algorithm>

#include "check.hpp"
#include "helper/network_parse.hpp"
#include "helper/system.hpp"

namespace {

using namespace tarvo;

bool within(std::string_view part, std::string_view whole) {
  return whole.find(part) != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view in = fuzz::text(data + 1, size - 1);
  switch (data[0] % 6) {
    case 0:
      for (const std::string& uuid : helper::parseEthernetUUIDs(in))
        FUZZ_CHECK(within(uuid, in) && uuid.find('\n') == std::string::npos, "a UUID not listed");
      break;
    case 1: {
      const helper::ConnectionDetails d = helper::parseConnectionDetails(in);
      for (const auto& [k, v] : d) {
        FUZZ_CHECK(k.find('\n') == std::string::npos && v.find('\n') == std::string::npos,
                   "a detail spanning lines");
      }
      (void)helper::ifaceFromDetails(d);
      break;
    }
    case 2: {
      // The device listing, a NUL, the routing table.
      const std::size_t cut = std::min(in.find('\0'), in.size());
      const std::vector<std::string> devices = helper::parseDeviceNames(in.substr(0, cut));
      for (const auto& r : helper::parseRoutes(in.substr(cut), devices)) {
        FUZZ_CHECK(within(r.Iface, in), "a route of an interface not in the table");
        FUZZ_CHECK(r.Destination.empty() || r.Destination.size() <= 15, "not an IPv4 address");
      }
      break;
    }
    case 3: {
      std::string ip = helper::hexToIP(in);
      FUZZ_CHECK(ip.empty() || std::count(ip.begin(), ip.end(), '.') == 3, "not dotted");
      break;
    }
    case 4:
      for (auto field : {helper::AptField::kInstalled, helper::AptField::kCandidate}) {
        auto v = helper::versionFromPolicy(in, "tarvo-gateway", field);
        if (v) FUZZ_CHECK(!v->empty() && within(*v, in), "a version not in the output");
      }
      break;
    case 5: {
      std::string use = helper::usageFromDf(in);
      FUZZ_CHECK(use == "N.A." || (within(use, in) && within("%", use)), "a use figure not in df");
      break;
    }
  }
  return 0;
}
