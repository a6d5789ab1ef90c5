// The pure readers and writers of the network and time texts, byte for byte.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/json_write.hpp"
#include "helper/network_parse.hpp"

namespace tarvo::helper {
namespace {

using Strings = std::vector<std::string>;

TEST(EthernetListing, KeepsTwoPieceLinesWhoseTypeMentionsEthernet) {
  struct Case {
    const char* listing;
    Strings uuids;
  };
  const Case cases[] = {
      {"", {}},
      {"\n \n", {}},
      {"a1:802-3-ethernet\nb2:802-11-wireless\nc3:bridge\nd4:loopback\ne5:vlan\n", {"a1"}},
      // Any type text containing "ethernet", in listing order.
      {"z9:802-3-ethernet\na1:ethernet\nm5:pppoe-ethernet-x", {"z9", "a1", "m5"}},
      // Exactly two pieces: three are skipped even when they mention ethernet.
      {"a1:802-3-ethernet:x\nb2:802-3-ethernet", {"b2"}},
      {"a1\n:ethernet\nb2:", {""}},
      // The whole output is trimmed, single lines are not.
      {"  \n a1:802-3-ethernet \n", {"a1"}},
      {"a1:802-3-ethernet\r\nb2 :802-3-ethernet\n", {"a1", "b2 "}},
      {"a1:802-3-Ethernet", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listing);
    EXPECT_EQ(parseEthernetUUIDs(c.listing), c.uuids);
  }
}

TEST(ConnectionDetails, SplitAtTheFirstColonDropTheIPv4PrefixAndTrim) {
  const ConnectionDetails details = parseConnectionDetails(
      "connection.id:                          Wired connection 1\n"
      "connection.uuid:                        0b1c-22\n"
      "ipv4.method:                            manual\n"
      "ipv4.dns:                               192.168.1.1\n"
      "ipv6.addresses:                         fe80::1/64\n"
      "IP4.ADDRESS[1]:                         192.168.1.10/24\n"
      "GENERAL.HWADDR:                         52:54:00:12:34:56\n"
      "no colon on this line\n"
      " ipv4.gateway : --\n"
      "ipv4.:empty key after the prefix\n"
      "IPV4.method: capitals are not the prefix\n"
      "GENERAL.STATE:  activating\n"
      "GENERAL.STATE:\tactivated\r\n"
      ":\n");
  const ConnectionDetails want{
      {"connection.id", "Wired connection 1"},
      {"connection.uuid", "0b1c-22"},
      {"method", "manual"},
      {"dns", "192.168.1.1"},
      {"ipv6.addresses", "fe80::1/64"},
      {"IP4.ADDRESS[1]", "192.168.1.10/24"},
      {"GENERAL.HWADDR", "52:54:00:12:34:56"},
      // The prefix is removed before trimming, so a blank in front keeps it.
      {"ipv4.gateway", "--"},
      {"", ""},  // the later of the two empty keys
      {"IPV4.method", "capitals are not the prefix"},
      {"GENERAL.STATE", "activated"},
  };
  EXPECT_EQ(details, want);
}

TEST(ConnectionDetails, BuildTheRecordFromTheSixProperties) {
  config::Iface full = ifaceFromDetails({{"connection.id", "lan"},
                                         {"GENERAL.STATE", "activated"},
                                         {"method", "manual"},
                                         {"IP4.DNS[1]", "192.168.1.1"},
                                         {"IP4.DNS[2]", "192.168.1.2"},
                                         {"IP4.GATEWAY", "--"},
                                         {"IP4.ADDRESS[1]", "192.168.1.10/24"},
                                         {"gateway", "192.168.1.254"}});
  EXPECT_EQ(json::write(full),
            R"({"name":"lan","active":"activated","method":"manual","dns":"192.168.1.1",)"
            R"("gateway":"--","address":"192.168.1.10/24"})");
  // A connection that is not active has no run-time properties.
  EXPECT_EQ(json::write(ifaceFromDetails({{"connection.id", "spare"}, {"method", "auto"}})),
            R"({"name":"spare","active":"","method":"auto","dns":"","gateway":"","address":""})");
}

TEST(HexToIP, ReversedBytesOrEmpty) {
  struct Case {
    const char* hex;
    const char* ip;
  };
  const Case cases[] = {
      {"0100A8C0", "192.168.0.1"},
      {"0101a8c0", "192.168.1.1"},
      {"00000000", "0.0.0.0"},
      {"FFFFFFFF", "255.255.255.255"},
      {"00FFFFFF", "255.255.255.0"},
      {"0A000001", "1.0.0.10"},
      // A lone last digit is dropped; decoding stops at the first bad pair.
      {"0100A8C0F", "192.168.0.1"},
      {"0100A8C0ZZ", "192.168.0.1"},
      {"0100A8C0Z", "192.168.0.1"},
      // Anything but four bytes.
      {"0100A8C", ""},
      {"0100A8", ""},
      {"0100A8ZZ", ""},
      {"0100A8CZ", ""},
      {"0100A8C000", ""},
      {"", ""},
      {"G100A8C0", ""},
      {" 0100A8C0", ""},
      {"0x00A8C0", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(hexToIP(c.hex), c.ip);
  }
}

TEST(RouteLines, KnownDevicesInFileOrder) {
  const std::string table =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT    "
      "                                                   \n"
      "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0                         \n"
      "eth0\t0001A8C0\t00000000\t0001\t2\t17\t100\t00FFFFFF\t0\t0\t0                        \n"
      "docker0\t000011AC\t00000000\t0001\t0\t0\t0\t0000FFFF\t0\t0\t0                        \n"
      "eth1\t0000000A\t00000000\t0001\t0\t0\t0\t000000FF\t0\t0\t0\n"
      "eth1\t0000000A\t00000000\t0001\t0\t0\t0\t000000FF\t0\t0\n"  // ten fields
      "ETH0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
      "eth0\tXYZ\t0101A8\t0003\t0\t0\t100\t00000000\t0\t0\t0\textra\n"
      "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n";
  const auto routes = parseRoutes(table, {"eth0", "eth1", "lo"});
  std::string got;
  for (const auto& r : routes)
    got += json::write(r) + "\n";
  EXPECT_EQ(got, R"({"destination":"0.0.0.0","gateway":"192.168.1.1","genmask":"0.0.0.0",)"
                 R"("flags":"0003","refcnt":"0","use":"0","interface":"eth0"})"
                 "\n"
                 R"({"destination":"192.168.1.0","gateway":"0.0.0.0","genmask":"255.255.255.0",)"
                 R"("flags":"0001","refcnt":"2","use":"17","interface":"eth0"})"
                 "\n"
                 R"({"destination":"10.0.0.0","gateway":"0.0.0.0","genmask":"255.0.0.0",)"
                 R"("flags":"0001","refcnt":"0","use":"0","interface":"eth1"})"
                 "\n"
                 R"({"destination":"","gateway":"","genmask":"0.0.0.0",)"
                 R"("flags":"0003","refcnt":"0","use":"0","interface":"eth0"})"
                 "\n"
                 R"({"destination":"0.0.0.0","gateway":"192.168.1.1","genmask":"0.0.0.0",)"
                 R"("flags":"0003","refcnt":"0","use":"0","interface":"eth0"})"
                 "\n");
}

TEST(RouteLines, HeaderOnlyOrNothingKnown) {
  const std::string header = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\n";
  EXPECT_TRUE(parseRoutes(header, {"eth0"}).empty());
  EXPECT_TRUE(parseRoutes("", {"eth0"}).empty());
  EXPECT_TRUE(
      parseRoutes(header + "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n", {})
          .empty());
  // The first line is the header whatever it holds.
  EXPECT_TRUE(
      parseRoutes("eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n", {"eth0"})
          .empty());
}

TEST(RouteLines, DeviceNamesOneALine) {
  EXPECT_EQ(parseDeviceNames("eth0\nwlan0 \nlo\n\n"), (Strings{"eth0", "wlan0 ", "lo"}));
  EXPECT_EQ(parseDeviceNames(""), Strings{""});
}

TEST(NTPServer, TrimmedAndOneTokenThatCannotChangeTheFile) {
  struct Case {
    const char* server;
    std::optional<std::string> clean;
  };
  const Case cases[] = {
      {"pool.ntp.org", "pool.ntp.org"},
      {"  192.0.2.1\t\n", "192.0.2.1"},
      {"2001:db8::1", "2001:db8::1"},
      {"[2001:db8::1]", "[2001:db8::1]"},
      {"ntp-1.example.com", "ntp-1.example.com"},
      {"\u00a0time.example\u3000", "time.example"},  // Unicode blanks around are trimmed
      {"zeit.bücher.example", "zeit.bücher.example"},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"a b", std::nullopt},
      {"a\tb", std::nullopt},
      {"a\nNTP=evil", std::nullopt},
      {"a\rb", std::nullopt},
      {"a\u00a0b", std::nullopt},
      {"a\u2028b", std::nullopt},
      {"a\x01", std::nullopt},
      {"a\x7f", std::nullopt},
      {"a\u0085b", std::nullopt},
      {"a\u0090b", std::nullopt},
      {"-4", std::nullopt},
      {"-minpoll", std::nullopt},
      {"a#comment", std::nullopt},
      {"#", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    auto got = cleanNTPServer(c.server);
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.clean);
  }
  EXPECT_EQ(cleanNTPServer(std::string("a\0b", 3)), std::nullopt);
  EXPECT_EQ(cleanNTPServer("a\xff"), std::optional<std::string_view>("a\xff"));
}

TEST(TimesyncdRewrite, ReplacesNTPLinesInPlaceOrAppendsOne) {
  struct Case {
    const char* content;
    const char* result;
  };
  const Case cases[] = {
      // Only a commented line, ending in a line end: the new line lands after the
      // empty last line, and no line end is added.
      {"[Time]\n#NTP=\n#FallbackNTP=0.pool.example\n",
       "[Time]\n#NTP=\n#FallbackNTP=0.pool.example\n\nNTP=time.example"},
      // Saving again replaces that line and nothing else.
      {"[Time]\n#NTP=\n#FallbackNTP=0.pool.example\n\nNTP=time.example",
       "[Time]\n#NTP=\n#FallbackNTP=0.pool.example\n\nNTP=time.example"},
      // Every uncommented line that starts with NTP= in the first column.
      {"[Time]\nNTP=a b\nFallbackNTP=c\nNTP=\n  NTP=indented\nntp=lower\n",
       "[Time]\nNTP=time.example\nFallbackNTP=c\nNTP=time.example\n  NTP=indented\nntp=lower\n"},
      {"", "\nNTP=time.example"},
      {"[Time]", "[Time]\nNTP=time.example"},
      {"[Time]\r\nNTP=old\r\n", "[Time]\r\nNTP=time.example\n"},
      // No section header is looked for: the line goes into the last section.
      {"[Time]\n[Other]\nX=1\n", "[Time]\n[Other]\nX=1\n\nNTP=time.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    EXPECT_EQ(rewriteTimesyncd(c.content, "time.example"), c.result);
  }
}

TEST(NTPConfRewrite, DropsSourceLinesAndAppendsOnePool) {
  struct Case {
    std::optional<std::string> content;
    const char* result;
  };
  const Case cases[] = {
      // Pool lines gone, the commented server stays, then an empty line, the
      // new pool line and a line end.
      {"driftfile /var/lib/ntpsec/ntp.drift\n"
       "pool 0.debian.pool.ntp.org iburst\n"
       "pool 1.debian.pool.ntp.org iburst\n"
       "#server ntp.example.org\n"
       "restrict default kod nomodify\n",
       "driftfile /var/lib/ntpsec/ntp.drift\n"
       "#server ntp.example.org\n"
       "restrict default kod nomodify\n"
       "\n"
       "pool time.example iburst\n"},
      // Saving again: the blank line before the old pool line and the empty last
      // line both stay, so one more blank line each time.
      {"driftfile x\n\npool old.example iburst\n", "driftfile x\n\n\npool time.example iburst\n"},
      {"driftfile x\n\n\npool old.example iburst\n",
       "driftfile x\n\n\n\npool time.example iburst\n"},
      // Wherever they stand, indented or with options; a bare keyword stays, and
      // so does every other first word.
      {"  server a.example iburst\nserver\nservers b.example\n\tpool\tc.example\nPool d\n"
       "peer e.example\n# pool f.example\nserver g.example",
       "server\nservers b.example\nPool d\npeer e.example\n# pool f.example\n"
       "\npool time.example iburst\n"},
      // A last kept line that is blank after trimming needs no empty line.
      {"restrict -4 default\n \t", "restrict -4 default\n \t\npool time.example iburst\n"},
      // Missing file: the single pool line; an existing empty file is one empty line.
      {std::nullopt, "pool time.example iburst\n"},
      {"", "\npool time.example iburst\n"},
      {"pool a.example iburst\n", "\npool time.example iburst\n"},
      {"pool a.example iburst", "pool time.example iburst\n"},
      {"server\u00a0a.example\n", "\npool time.example iburst\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content.value_or("<missing>"));
    std::optional<std::string_view> content;
    if (c.content) content = *c.content;
    EXPECT_EQ(rewriteNTPConf(content, "time.example"), c.result);
  }
}

}  // namespace
}  // namespace tarvo::helper
