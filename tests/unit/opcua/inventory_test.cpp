// The inventory of instance files, new identifiers, and one instance's reads
// and writes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include "config/opcua.hpp"
#include "helper/opcua.hpp"
#include "helper/settings_body_binder.hpp"
#include "matchers.hpp"
#include "opcua_fixture.hpp"

namespace {

using namespace tarvo;
using opcua_test::OpcuaRoot;
namespace fs = std::filesystem;
using tarvo::test::FailsWith;
using tarvo::test::IsOk;
using Strings = std::vector<std::string>;

class Inventory : public OpcuaRoot {
 protected:
  // Returns the Service_ID of each listed record in listing order; a failed listing is recorded as
  // a test failure and gives an empty list.
  Strings listedIds() {
    auto list = helper::ReadOpcuaEcoSystem();
    EXPECT_THAT(list, IsOk());
    Strings ids;
    for (const auto& c : list.value_or(std::vector<config::OpcuaConfig>{}))
      ids.push_back(c.Service_ID);
    return ids;
  }
  // The exact not-found text, with the settings directory between brackets.
  std::string notFound(const std::string& id) const {
    return "Config File \"opcuaConfig_" + id + "\" Not Found in \"[" + settingsDir().string() +
           "]\"";
  }
};

TEST_F(Inventory, ListsEveryInstanceFileDepthFirstInByteOrder) {
  EXPECT_EQ(listedIds(), Strings{});
  instance("2");
  instance("10");
  instance("1");
  instance("3");
  file("3.yaml.bak", "service_id: \"3\"\n");
  file("e.yaml", "");  // an empty file is an empty record
  tarvo::test::put(settingsDir() / "sub/opcuaConfig_9.yaml", "service_id: \"9\"\n");
  tarvo::test::put(settingsDir() / "opcuaConfig_dir/opcuaConfig_8.yaml", "service_id: \"8\"\n");
  tarvo::test::put(settingsDir() / "amqpConfig.yaml", "queue: q\n");
  // Byte order of names gives 1, 10, 2, 3; opcuaConfig_3.yaml.bak is read too and repeats 3;
  // opcuaConfig_dir is entered where its name sorts and gives 8; e.yaml gives an empty id; sub
  // comes last with 9; amqpConfig.yaml is not listed.
  EXPECT_EQ(listedIds(), (Strings{"1", "10", "2", "3", "3", "8", "", "9"}));

  // Single-instance reads find a file by its name in the settings directory only.
  EXPECT_THAT(helper::ReadOpcuaConfig("9"), FailsWith(notFound("9")));
  // The .bak file is not a match for this name lookup, and the description d3 is the one
  // instance() writes.
  auto three = helper::ReadOpcuaConfig("3");
  ASSERT_THAT(three, IsOk());
  EXPECT_EQ(three->Description, "d3");
}

TEST_F(Inventory, ListingReadsStrictlyAndOneBadFileFailsIt) {
  instance("1");
  // Keys other than the exact lower-case ones are ignored by the listing and
  // read by the lenient single read.
  file("2.yaml", "SERVICE_ID: \"2\"\ndescription: two\n");
  // Flags also as yes/no/on/off, which the lenient read does not take.
  file("3.yaml", "debugmode: yes\nopcuaoption: {gencert: on, monitorworkers: 2.9}\n");
  auto list = helper::ReadOpcuaEcoSystem();
  ASSERT_THAT(list, IsOk());
  // The listing ignores the upper-case SERVICE_ID and leaves the id empty, while the single read
  // takes it as 2.
  EXPECT_EQ(list->at(1).Service_ID, "");
  EXPECT_EQ(list->at(1).Description, "two");
  EXPECT_EQ(helper::ReadOpcuaConfig("2")->Service_ID, "2");
  // The listing takes yes and on as true and cuts 2.9 down to 2 workers; the single read fails on
  // the same file.
  EXPECT_TRUE(list->at(2).DebugMode);
  EXPECT_TRUE(list->at(2).OpcuaOption.GenCert);
  EXPECT_EQ(list->at(2).OpcuaOption.MonitorWorkers, 2);
  EXPECT_FALSE(helper::ReadOpcuaConfig("3"));
  // File 3 is removed so that only file 5 can break the reads in the loop below.
  fs::remove(settingsDir() / "opcuaConfig_3.yaml");

  struct Case {
    const char* text;
    const char* listing;
  };
  // Each broken file, a duplicate key included, fails both the listing and the new-identifier
  // search with the same YAML message.
  for (const Case& c : {
           Case{"service_id: \"5\"\nopcuaoption:\n    monitorinterval: \"5s\"\n",
                "yaml: unmarshal errors:\n  line 3: cannot unmarshal !!str `5s` into a whole "
                "number"},
           Case{"description: a\ndescription: b\n",
                "yaml: line 2: mapping key \"description\" already defined at line 1"},
           Case{"grpc_urls: [unclosed\n", "yaml: line 2: did not find expected ',' or ']'"},
       }) {
    file("5.yaml", c.text);
    EXPECT_THAT(helper::ReadOpcuaEcoSystem(), FailsWith(c.listing)) << c.text;
    EXPECT_THAT(helper::GetNewServiceID(), FailsWith(c.listing)) << c.text;
  }
  // Text where a number belongs reads through neither.
  file("5.yaml", "opcuaoption:\n    monitorinterval: \"5s\"\n");
  // The single read also refuses text in a number field, but with its own decoding message rather
  // than the YAML one.
  auto lenient = helper::ReadOpcuaConfig("5");
  ASSERT_FALSE(lenient);
  EXPECT_TRUE(
      lenient.error().message().starts_with("decoding failed due to the following error(s):\n\n"))
      << lenient.error().message();

  fs::remove_all(settingsDir());
  // Without the settings directory the listing fails with the open error naming it, not with an
  // empty list.
  EXPECT_THAT(helper::ReadOpcuaEcoSystem(),
              FailsWith("open " + settingsDir().string() + ": no such file or directory"));
}

TEST_F(Inventory, NewIdentifierIsTheSmallestNumberNotInUse) {
  struct Case {
    Strings ids;
    const char* expected;
  };
  // With 1 and 02 present the answer is 3, so 02 counts as 2; in the next case +1 counts as 1, and
  // 0, a negative and a number too large to fit cause no failure, leaving 3 free.
  const Case cases[] = {
      {{}, "1"},
      {{"1", "2", "4"}, "3"},
      {{"1", "02", "x", " 5 "}, "3"},
      {{"+1", "-2", "0", "2", "99999999999999999999"}, "3"},
      {{"2", "3"}, "1"},
  };
  for (const Case& c : cases) {
    // Each case starts from an empty settings directory, so no earlier case's ids remain.
    fs::remove_all(settingsDir());
    fs::create_directories(settingsDir());
    // Files named so that their names take no number.
    for (std::size_t i = 0; i < c.ids.size(); ++i)
      file(std::string(1, char('a' + i)) + ".yaml", "service_id: \"" + c.ids[i] + "\"\n");
    EXPECT_EQ(helper::GetNewServiceID().value_or("failed"), c.expected)
        << ::testing::PrintToString(c.ids);
  }
}

TEST_F(Inventory, AFileTakesTheNumberOfItsNameWhateverItHolds) {
  instance("1");
  instance("2");
  instance("3");
  file("4.yaml", "service_id: \"7\"\n");
  file("5", "service_id: x\n");           // found by the lookup without extension
  file("6.yaml.bak", "service_id: y\n");  // not found by the lookup: 6 is free
  // Names take 4 and 5 whatever the files hold, and the 7 written inside file 4 does not matter,
  // so 6 is the smallest free number.
  EXPECT_EQ(helper::GetNewServiceID().value_or("failed"), "6");

  // The addition writes its own file and leaves the others alone.
  const std::string four = settings("4");
  // The addition picks the identifier itself; the empty record is written with service_id 6.
  auto added = helper::addOpcuaService(config::OpcuaConfig{});
  ASSERT_TRUE(added.has_value()) << added.error().error.message();
  EXPECT_EQ(*added, "6");
  EXPECT_EQ(settings("4"), four);
  EXPECT_TRUE(settings("6").find("service_id: \"6\"\n") != std::string::npos);
}

TEST_F(Inventory, WriteCreatesTheWholeRecordAndRestartsTheInstance) {
  config::OpcuaConfig cfg;
  cfg.Service_ID = "5";
  cfg.Description = "line 2";
  cfg.OpcuaOption.SamplingInterval = 0.5;
  ASSERT_THAT(helper::WriteOpcuaConfig(cfg), IsOk());
  // Every field is written, keys in sorted order, nested maps indented four spaces, empty strings
  // quoted and the empty url list as []; nodes, never set, do not appear.
  EXPECT_EQ(settings("5"),
            "api_key: \"\"\n"
            "authenticationoption:\n"
            "    authmode: \"\"\n    encryptmethod: \"\"\n    password: \"\"\n"
            "    signmethod: \"\"\n    username: \"\"\n"
            "debugmode: false\n"
            "description: line 2\n"
            "gatewayuid: \"\"\n"
            "grpc_urls: []\n"
            "opcuaoption:\n"
            "    baseurl: \"\"\n    browseenabled: false\n    certfile: \"\"\n"
            "    createdpendpoint: \"\"\n    deadbandvalue: 0\n    endpointmustexist: false\n"
            "    gencert: false\n    intervalenabled: false\n    keyfile: \"\"\n"
            "    maxstorednodes: 0\n    monitorenabled: false\n    monitorinterval: 0\n"
            "    monitorworkers: 0\n    readcycle: \"\"\n    rootnode: \"\"\n"
            "    samplinginterval: 0.5\n    url_opcua: \"\"\n"
            "service_id: \"5\"\n"
            "version: \"\"\n");
  struct stat st {};
  ASSERT_EQ(::stat((settingsDir() / "opcuaConfig_5.yaml").c_str(), &st), 0);
  // The file is created with mode 0644.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Writing restarts exactly this unit through sudo, which leaves it active but not enabled.
  EXPECT_EQ(sudoCalls(), Strings{"systemctl restart tarvo-opcua@5"});
  EXPECT_TRUE(active("5"));  // the restart starts it
  EXPECT_FALSE(enabled("5"));

  // Keys and nodes the record does not hold stay; names are written in lower case.
  file("5.yaml", "extra: 1\nopcuaoption:\n    nodes:\n        a: {nodeid: n1}\n");
  // Node B is stored as b beside the file's a, giving two nodes, and the unknown extra key stays.
  cfg.OpcuaOption.Nodes = {{"B", config::NodeMapping{"n2", "m2", "p2"}}};
  ASSERT_THAT(helper::WriteOpcuaConfig(cfg), IsOk());
  auto back = helper::ReadOpcuaConfig("5");
  ASSERT_THAT(back, IsOk());
  ASSERT_TRUE(back->OpcuaOption.Nodes.has_value());
  EXPECT_EQ(back->OpcuaOption.Nodes->size(), 2u);
  EXPECT_EQ(back->OpcuaOption.Nodes->at("b").Path, "p2");
  EXPECT_NE(settings("5").find("extra: 1\n"), std::string::npos);

  // A failed restart leaves the new settings in the file.
  standIn("sudo", "exit 1");
  cfg.Description = "after";
  // The restart fails only after the new description is saved.
  EXPECT_THAT(helper::WriteOpcuaConfig(cfg), FailsWith("exit status 1"));
  EXPECT_NE(settings("5").find("description: after\n"), std::string::npos);

  // A broken file is not rewritten.
  file("5.yaml", "a: [\n");
  auto broken = helper::WriteOpcuaConfig(cfg);
  ASSERT_FALSE(broken);
  // The parse error carries the "read config: While parsing config: " prefix, and the file keeps
  // its exact bytes.
  EXPECT_TRUE(broken.error().message().starts_with("read config: While parsing config: yaml: "));
  EXPECT_EQ(settings("5"), "a: [\n");
}

TEST_F(Inventory, UnsafeIdentifiersReachNoFileAndNoCommand) {
  // Empty, dot-only, option-like, path, blank, line-end, non-ASCII and wildcard identifiers are
  // each refused as invalid input before any file or command is touched.
  for (const char* id : {"", ".", "..", "-x", "--now", "a/b", "../x", "a b", "a\nb", "ü", "a*"}) {
    EXPECT_THAT(helper::checkOpcuaId(id), tarvo::test::FailsWithKind(ErrorKind::kInvalidInput))
        << id;
    config::OpcuaConfig cfg;
    cfg.Service_ID = id;
    EXPECT_FALSE(helper::WriteOpcuaConfig(cfg)) << id;
    EXPECT_FALSE(helper::ReadOpcuaConfig(id)) << id;
    EXPECT_FALSE(helper::GetOpcuaStatus(id)) << id;
    EXPECT_FALSE(helper::StartOpcuaService(id)) << id;
    EXPECT_THAT(helper::RestartOpcuaService(id), IsOk()) << id;  // never active
    // The lower-case restartOpcuaService refuses the identifier, unlike RestartOpcuaService just
    // above, which passes.
    EXPECT_FALSE(helper::restartOpcuaService(id)) << id;
    EXPECT_FALSE(helper::RemoveOpcuaService(id)) << id;
    EXPECT_FALSE(helper::opcuaLog(id)) << id;
  }
  // Letters, digits, dots, dashes, underscores and @ pass, as does a leading .. followed by more
  // text.
  for (const char* id : {"1", "a.b", "x-1", "node_2@site", "..x", "A"})
    EXPECT_THAT(helper::checkOpcuaId(id), IsOk()) << id;
  EXPECT_TRUE(systemctlCalls().empty());
  EXPECT_TRUE(sudoCalls().empty());
  // No command ran and the settings directory is still empty after all the refused calls.
  EXPECT_EQ(std::distance(fs::directory_iterator(settingsDir()), fs::directory_iterator()), 0);
}

}  // namespace
