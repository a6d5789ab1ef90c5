// Connections, IPv4 settings and the routing table through a stand-in nmcli
// that records its exact argument vectors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json_write.hpp"
#include "gateway_root.hpp"
#include "helper/networks.hpp"
#include "matchers.hpp"

namespace tarvo::helper {
namespace {

using Argv = std::vector<std::string>;
using Calls = std::vector<Argv>;

// Sets only the four IPv4 fields; Name and Active stay empty, and SetIPv4Prop never passes them to
// nmcli.
config::Iface ipv4(std::string method, std::string address = "", std::string gateway = "",
                   std::string dns = "") {
  config::Iface o;
  o.Method = std::move(method);
  o.Address = std::move(address);
  o.Gateway = std::move(gateway);
  o.Dns = std::move(dns);
  return o;
}

// Every nmcli call is logged and answered from files keyed by its first three arguments, so each
// test states per query what nmcli prints and how it exits.
class Nmcli : public test::GatewayRoot {
 protected:
  // nmcli answers from files below root()/nm: "<first three arguments>.out" is
  // printed, "<...>.err" goes to standard error, "<...>.status" is the exit
  // status (0 when missing).
  void SetUp() override {
    GatewayRoot::SetUp();
    const std::string nm = test::shellQuote((root() / "nm").string());
    // Only three arguments form the key, so "con mod c" answers every modify call on c, whatever
    // properties follow.
    argvRecorder("nmcli",
                 "key=\"$1 $2 $3\"\n"
                 "[ -f " +
                     nm + "/\"$key.err\" ] && cat " + nm +
                     "/\"$key.err\" >&2\n"
                     "[ -f " +
                     nm + "/\"$key.out\" ] && cat " + nm +
                     "/\"$key.out\"\n"
                     "[ -f " +
                     nm + "/\"$key.status\" ] && exit $(cat " + nm +
                     "/\"$key.status\")\n"
                     "exit 0");
  }

  // Replaces the output and status for a key; the error file is written only for a non-empty err,
  // so an earlier one for the same key stays.
  void answer(const std::string& key, const std::string& out, int status = 0,
              const std::string& err = "") const {
    test::put(root() / "nm" / (key + ".out"), out);
    test::put(root() / "nm" / (key + ".status"), std::to_string(status));
    if (!err.empty()) test::put(root() / "nm" / (key + ".err"), err);
  }
  Calls nmcliCalls() const { return argvCalls("nmcli"); }

  // Writes one json::write line per connection, so a whole listing compares as one string with the
  // field order fixed.
  static std::string lines(const std::vector<config::Iface>& v) {
    std::string out;
    for (const auto& i : v)
      out += json::write(i) + "\n";
    return out;
  }
};

// ---------------------------------------------------------------------------
// Connections.

TEST_F(Nmcli, ListsWiredConnectionsWithTheirDetails) {
  // Only 802-3-ethernet entries are queried, in listing order, so the wireless w1 is skipped.
  answer("-t -f UUID,TYPE", "u1:802-3-ethernet\nw1:802-11-wireless\nu2:802-3-ethernet\n", 0,
         "u9:802-3-ethernet\n");  // standard error is not part of the listing
  answer("con show u1",
         "connection.id:                          Wired connection 1\n"
         "GENERAL.STATE:                          activated\n"
         "ipv4.method:                            manual\n"
         "IP4.ADDRESS[1]:                         192.168.1.10/24\n"
         "IP4.GATEWAY:                            192.168.1.1\n"
         "IP4.DNS[1]:                             192.168.1.2\n");
  // u2's state arrives only on standard error yet fills "active", so detail queries read both
  // streams.
  answer("con show u2", "connection.id: spare\nipv4.method: auto\n", 0,
         "GENERAL.STATE: from standard error\n");

  auto got = GetNetworks();
  ASSERT_THAT(got, test::IsOk());
  // Fields missing from a detail answer come out as empty strings.
  EXPECT_EQ(lines(*got),
            R"({"name":"Wired connection 1","active":"activated","method":"manual",)"
            R"("dns":"192.168.1.2","gateway":"192.168.1.1","address":"192.168.1.10/24"})"
            "\n"
            R"({"name":"spare","active":"from standard error","method":"auto","dns":"",)"
            R"("gateway":"","address":""})"
            "\n");
  EXPECT_EQ(nmcliCalls(), (Calls{{"-t", "-f", "UUID,TYPE", "con", "show"},
                                 {"con", "show", "u1"},
                                 {"con", "show", "u2"}}));
}

// An empty result is a success, and only the listing query runs.
TEST_F(Nmcli, NoWiredConnectionRunsNoDetailQuery) {
  answer("-t -f UUID,TYPE", "w1:802-11-wireless\n");
  auto got = GetNetworks();
  ASSERT_THAT(got, test::IsOk());
  EXPECT_TRUE(got->empty());
  EXPECT_EQ(nmcliCalls().size(), 1u);
}

TEST_F(Nmcli, AnyFailingRunFailsTheListingWithTheRunnersText) {
  // The error keeps the exit status and drops nmcli's standard error text.
  answer("-t -f UUID,TYPE", "u1:802-3-ethernet\nu2:802-3-ethernet\nu3:802-3-ethernet\n", 10,
         "Error: NetworkManager is not running.\n");
  EXPECT_THAT(GetNetworks(), test::FailsWith("exit status 10"));

  // A failed detail query fails the whole listing and stops there; the log is removed first so
  // only this run's calls are compared.
  answer("-t -f UUID,TYPE", "u1:802-3-ethernet\nu2:802-3-ethernet\nu3:802-3-ethernet\n");
  answer("con show u2", "", 10, "Error: u2 - no such connection profile.\n");
  std::filesystem::remove(argvLog("nmcli"));
  EXPECT_THAT(GetNetworks(), test::FailsWith("exit status 10"));
  EXPECT_EQ(nmcliCalls(), (Calls{{"-t", "-f", "UUID,TYPE", "con", "show"},
                                 {"con", "show", "u1"},
                                 {"con", "show", "u2"}}));  // u3 is not asked

  ::setenv("PATH", binDir().c_str(), 1);
  // With PATH limited to binDir and nmcli deleted, the runner's not-found message is passed
  // through unchanged.
  std::filesystem::remove(binDir() / "nmcli");
  EXPECT_THAT(GetNetworks(),
              test::FailsWith(R"(exec: "nmcli": executable file not found in $PATH)"));
}

// ---------------------------------------------------------------------------
// IPv4 settings.

TEST_F(Nmcli, StaticAddressingModifiesThenTakesTheConnectionDownAndUp) {
  // Name and Active hold "ignored" to show that they never reach nmcli.
  config::Iface o{.Name = "ignored",
                  .Active = "ignored",
                  .Method = "manual",
                  .Dns = "192.168.1.2",
                  .Gateway = "192.168.1.1",
                  .Address = "192.168.1.10/24"};
  EXPECT_THAT(SetIPv4Prop("Wired connection 1", o), test::IsOk());
  // For manual, one modify sets method, addresses, gateway and dns in that order, and then down
  // and up follow.
  EXPECT_EQ(nmcliCalls(),
            (Calls{{"con", "mod", "Wired connection 1", "ipv4.method", "manual", "ipv4.addresses",
                    "192.168.1.10/24", "ipv4.gateway", "192.168.1.1", "ipv4.dns", "192.168.1.2"},
                   {"con", "down", "Wired connection 1"},
                   {"con", "up", "Wired connection 1"}}));
}

TEST_F(Nmcli, ModifyVectors) {
  struct Case {
    config::Iface o;
    Argv modify;
  };
  const Case cases[] = {
      // Empty DNS and gateway clear those properties.
      {ipv4("manual", "10.1.2.3"),
       {"con", "mod", "c", "ipv4.method", "manual", "ipv4.addresses", "10.1.2.3", "ipv4.gateway",
        "", "ipv4.dns", ""}},
      // Automatic: gateway and addresses cleared, then the method; DNS untouched.
      {ipv4("auto", "", "192.168.1.1", "192.168.1.2"),
       {"con", "mod", "c", "ipv4.gateway", "", "ipv4.addresses", "", "ipv4.method", "auto"}},
      {config::Iface{},
       {"con", "mod", "c", "ipv4.gateway", "", "ipv4.addresses", "", "ipv4.method", ""}},
      // Values reach nmcli as they are, one argument each.
      {ipv4("manual", "1.2.3.4/24 ipv4.dns 9.9.9.9", "a b"),
       {"con", "mod", "c", "ipv4.method", "manual", "ipv4.addresses", "1.2.3.4/24 ipv4.dns 9.9.9.9",
        "ipv4.gateway", "a b", "ipv4.dns", ""}},
  };
  // The log is cleared for each case, so each comparison holds exactly that case's modify, down
  // and up.
  for (const Case& c : cases) {
    std::filesystem::remove(argvLog("nmcli"));
    EXPECT_THAT(SetIPv4Prop("c", c.o), test::IsOk());
    EXPECT_EQ(nmcliCalls(), (Calls{c.modify, {"con", "down", "c"}, {"con", "up", "c"}}));
  }
}

// Each step's error carries its verb, and nothing after the failing step runs.
TEST_F(Nmcli, FailuresStopAtTheFailingStep) {
  const config::Iface o = ipv4("manual");
  answer("con mod c", "", 2, "Error: failed to modify ipv4.addresses: method 'manual' ...\n");
  EXPECT_THAT(SetIPv4Prop("c", o), test::FailsWith("nmcli mod: exit status 2"));
  EXPECT_EQ(nmcliCalls().size(), 1u);

  // A zero status lets the step pass; the log is kept, so the counts add up: 1 call, then 1 + 2 =
  // 3, then 3 + 3 = 6.
  answer("con mod c", "");
  answer("con down c", "", 10, "Error: 'c' is not an active connection.\n");
  EXPECT_THAT(SetIPv4Prop("c", o), test::FailsWith("nmcli down: exit status 10"));
  EXPECT_EQ(nmcliCalls().size(), 3u);  // the earlier mod, this mod and down; no up

  answer("con down c", "");
  answer("con up c", "", 4);
  EXPECT_THAT(SetIPv4Prop("c", o), test::FailsWith("nmcli up: exit status 4"));
  EXPECT_EQ(nmcliCalls().size(), 6u);
}

TEST_F(Nmcli, UpKilledAtItsLimit) {
  // Only up sleeps; mod and down exit 0 at once.
  argvRecorder("nmcli", "[ \"$2\" = up ] && exec sleep 30\nexit 0");
  auto st = SetIPv4Prop("c", ipv4("auto"));
  // The limit on up falls short of the 30-second sleep, and the kill is reported both as the
  // runner's text and as kTimedOut.
  EXPECT_THAT(st, test::FailsWith("nmcli up: signal: killed"));
  EXPECT_THAT(st, test::FailsWithKind(ErrorKind::kTimedOut));
}

TEST_F(Nmcli, RefusesWhatNmcliWouldNotTakeAsTheConnectionOrAValue) {
  // Refused names are the empty name, any name with a leading dash, nmcli's keywords id, uuid,
  // path, apath and filename, and every prefix of "help" from "h" up.
  for (const char* conn : {"", "-", "--ask", "-h", "id", "uuid", "path", "apath", "filename", "h",
                           "he", "hel", "help"}) {
    SCOPED_TRACE(conn);
    auto st = SetIPv4Prop(conn, ipv4("auto"));
    EXPECT_THAT(st, test::FailsWith("invalid connection name"));
    EXPECT_THAT(st, test::FailsWithKind(ErrorKind::kInvalidInput));
  }
  // Five bytes with a NUL inside, built with an explicit length so the NUL is kept.
  EXPECT_THAT(SetIPv4Prop(std::string("lan\0x", 5), ipv4("auto")),
              test::FailsWith("invalid connection name"));
  // A value starting with a dash, tried in each of the four fields, or an address holding a NUL is
  // refused.
  for (const config::Iface& o :
       {ipv4("--ask"), ipv4("manual", "-a"), ipv4("manual", "1.2.3.4", "-1"),
        ipv4("manual", "1.2.3.4", "", "--show-secrets"),
        ipv4("manual", std::string("1.2.3.4\0/8", 10))}) {
    EXPECT_THAT(SetIPv4Prop("c", o), test::FailsWith("invalid IPv4 setting"));
  }
  // Every refusal above happens before nmcli runs.
  EXPECT_TRUE(nmcliCalls().empty());

  // Names that merely contain those words, or are longer than "help", are names.
  for (const char* conn : {"ID", "ids", "helpdesk", "my-id", "a -b", "/org/freedesktop/1"})
    EXPECT_THAT(SetIPv4Prop(conn, ipv4("auto")), test::IsOk()) << conn;
}

// ---------------------------------------------------------------------------
// Routing table.

class Routes : public Nmcli {
 protected:
  // Routes keeps Nmcli's script, so answer() also sets the device listing.
  std::filesystem::path routeFile() const { return root() / "proc/net/route"; }
};

TEST_F(Routes, KernelRoutesOfKnownDevices) {
  // eth1 is printed only on standard error, so it is not a known device and its route row is
  // dropped.
  answer("-t -f DEVICE", "eth0\nlo\n", 0, "eth1\n");
  test::put(routeFile(),
            "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
            "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
            "eth1\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n");
  auto got = GetRoutingTable();
  ASSERT_THAT(got, test::IsOk());
  ASSERT_EQ(got->size(), 1u);
  // Destination, gateway and mask come out as dotted quads, flags, refcnt and use keep the file's
  // text, and metric, MTU, window and IRTT are not reported.
  EXPECT_EQ(json::write((*got)[0]),
            R"({"destination":"0.0.0.0","gateway":"192.168.1.1","genmask":"0.0.0.0",)"
            R"("flags":"0003","refcnt":"0","use":"0","interface":"eth0"})");
  // The routes themselves come from the file, not from another nmcli call.
  EXPECT_EQ(nmcliCalls(), (Calls{{"-t", "-f", "DEVICE", "device"}}));
}

TEST_F(Routes, Failures) {
  // The device query is checked first: its exit status 8 is reported even though the route file is
  // also missing.
  answer("-t -f DEVICE", "eth0\n", 8);
  EXPECT_THAT(GetRoutingTable(), test::FailsWith("exit status 8"));

  answer("-t -f DEVICE", "eth0\n");
  // With nmcli succeeding, the missing file gives the open error with its full path.
  EXPECT_THAT(GetRoutingTable(),
              test::FailsWith("open " + routeFile().string() + ": no such file or directory"));
}

}  // namespace
}  // namespace tarvo::helper
