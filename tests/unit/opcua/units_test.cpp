// Instance units against a stand-in systemctl that holds their state, and the
// read-change-write sequences: additions, node removal, the portal token.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "config/opcua.hpp"
#include "helper/opcua.hpp"
#include "matchers.hpp"
#include "opcua_fixture.hpp"

namespace {

using namespace tarvo;
using opcua_test::OpcuaRoot;
namespace fs = std::filesystem;
using tarvo::test::FailsWith;
using tarvo::test::IsOk;
using Strings = std::vector<std::string>;

// Groups the unit tests; OpcuaRoot's scripted systemctl logs every call and keeps each unit's
// state as .active and .enabled files under units().
class Units : public OpcuaRoot {};

// GetOpcuaStatus returns a plain bool, so a non-zero exit, other output or a missing binary all
// read as not running rather than as an error.
TEST_F(Units, StatusAsksTheServiceManagerAndNeverFails) {
  // No .active file exists yet, so the scripted systemctl reports inactive; this call is still
  // logged and is the first of the two recorded calls.
  EXPECT_FALSE(helper::GetOpcuaStatus("1"));
  running("1");
  EXPECT_TRUE(helper::GetOpcuaStatus("1"));
  // Each status query costs exactly one is-active call and nothing else: no enable, start or sudo.
  EXPECT_EQ(systemctlCalls(), (Strings{"is-active tarvo-opcua@1", "is-active tarvo-opcua@1"}));

  // Only "active", white space aside, with a zero exit.
  standIn("systemctl", "printf ' active\\n'");
  // The leading blank and trailing newline are trimmed before the output is compared with active.
  EXPECT_TRUE(helper::GetOpcuaStatus("1"));
  // A transition state such as activating is not active.
  standIn("systemctl", "echo activating");
  EXPECT_FALSE(helper::GetOpcuaStatus("1"));
  // Matching text is not enough: exit status 3 makes the answer false.
  standIn("systemctl", "echo active; exit 3");
  EXPECT_FALSE(helper::GetOpcuaStatus("1"));
  // With the binary gone from binDir the command cannot run at all, and the answer is still false
  // rather than a failure.
  fs::remove(binDir() / "systemctl");
  EXPECT_FALSE(helper::GetOpcuaStatus("1"));
}

// StartOpcuaService calls enable before start, both through systemctl directly and never through
// sudo.
TEST_F(Units, StartEnablesThenStarts) {
  ASSERT_THAT(helper::StartOpcuaService("2"), IsOk());
  EXPECT_EQ(systemctlCalls(), (Strings{"enable tarvo-opcua@2", "start tarvo-opcua@2"}));
  EXPECT_TRUE(active("2"));
  EXPECT_TRUE(enabled("2"));

  // Clearing the log leaves only instance 3's calls for the next comparison.
  clearCalls();
  // With enable failing, start is never tried: the log stops after enable and the unit stays
  // inactive.
  failing("enable");
  // The error message puts the step name before the exit status.
  EXPECT_THAT(helper::StartOpcuaService("3"), FailsWith("enable unit: exit status 1"));
  EXPECT_EQ(systemctlCalls(), Strings{"enable tarvo-opcua@3"});
  EXPECT_FALSE(active("3"));

  // Removing the marker file makes enable work again, and the failure moves to start; enable has
  // already taken effect, so instance 3 is left enabled but not active.
  fs::remove(units() / "fail-enable");
  failing("start");
  EXPECT_THAT(helper::StartOpcuaService("3"), FailsWith("start unit: exit status 1"));
  EXPECT_TRUE(enabled("3"));
  EXPECT_TRUE(sudoCalls().empty());
}

// The two restart helpers differ only in case: RestartOpcuaService restarts a unit only if
// is-active reports it running, while restartOpcuaService restarts through sudo without checking
// and so brings a stopped unit up.
TEST_F(Units, RestartTouchesOnlyActiveInstancesButTheWriteRestartStartsThem) {
  // Instance 1 is not running, so only is-active is called and the result is still success, with
  // the unit left inactive.
  ASSERT_THAT(helper::RestartOpcuaService("1"), IsOk());
  EXPECT_EQ(systemctlCalls(), Strings{"is-active tarvo-opcua@1"});
  EXPECT_FALSE(active("1"));

  // Marking 2 as running lets the is-active check pass so that restart follows it.
  running("2");
  clearCalls();
  ASSERT_THAT(helper::RestartOpcuaService("2"), IsOk());
  EXPECT_EQ(systemctlCalls(), (Strings{"is-active tarvo-opcua@2", "restart tarvo-opcua@2"}));
  // A failing restart comes back as an error that names the restart step.
  failing("restart");
  EXPECT_THAT(helper::RestartOpcuaService("2"), FailsWith("restart unit: exit status 1"));
  EXPECT_TRUE(sudoCalls().empty());

  fs::remove(units() / "fail-restart");
  // The lower-case helper skips is-active; sudo logs its arguments and then runs systemctl, so the
  // unit ends up active.
  ASSERT_THAT(helper::restartOpcuaService("1"), IsOk());
  EXPECT_EQ(sudoCalls(), Strings{"systemctl restart tarvo-opcua@1"});
  EXPECT_TRUE(active("1"));
  // sudo now refuses: only the exit status reaches the message, and the text on stderr does not.
  standIn("sudo", "echo 'a password is required' >&2; exit 1");
  EXPECT_THAT(helper::restartOpcuaService("1"), FailsWith("exit status 1"));
}

// Removal deletes the settings file first, then runs stop and disable, then removes the log;
// whichever step fails is named in the error.
TEST_F(Units, RemovalDeletesTheFileStopsDisablesAndRemovesTheLog) {
  instance("4");
  tarvo::test::put(logDir() / "opcuaLogs_4.log", "line\n");
  // Starting first leaves the unit both active and enabled, so removal has something to undo.
  ASSERT_THAT(helper::StartOpcuaService("4"), IsOk());
  clearCalls();
  ASSERT_THAT(helper::RemoveOpcuaService("4"), IsOk());
  // Only stop and disable go to systemctl; deleting the file and the log leaves no entry in its
  // log.
  EXPECT_EQ(systemctlCalls(), (Strings{"stop tarvo-opcua@4", "disable tarvo-opcua@4"}));
  EXPECT_FALSE(hasSettings("4"));
  EXPECT_FALSE(fs::exists(logDir() / "opcuaLogs_4.log"));
  EXPECT_FALSE(active("4"));
  EXPECT_FALSE(enabled("4"));

  // Again, with neither file nor log: only the log removal fails.
  EXPECT_THAT(helper::RemoveOpcuaService("4"), FailsWith("removing logs: exit status 1"));

  // Instance 5 is set up with a failing stop: its settings file is gone even though stop failed,
  // which shows the file is deleted before the unit steps run.
  instance("5");
  running("5");
  failing("stop");
  EXPECT_THAT(helper::RemoveOpcuaService("5"), FailsWith("stop unit: exit status 1"));
  EXPECT_FALSE(hasSettings("5"));
  fs::remove(units() / "fail-stop");
  failing("disable");
  // Once stop works again, disable fails; the settings file already missing from the first attempt
  // does not keep removal from reaching disable.
  EXPECT_THAT(helper::RemoveOpcuaService("5"), FailsWith("disable unit: exit status 1"));
}

// Every systemctl call runs under a time limit and is killed when it hangs; all three calls
// together must finish within 30 seconds.
TEST_F(Units, HungCommandsAreKilledAtTheirLimits) {
  running("1");
  hanging("is-active");
  auto start = std::chrono::steady_clock::now();
  // A killed is-active reads as not running.
  EXPECT_FALSE(helper::GetOpcuaStatus("1"));
  EXPECT_THAT(helper::RestartOpcuaService("1"), IsOk());  // not known to be active
  hanging("stop");
  // A killed stop reports the signal in its message instead of an exit status.
  EXPECT_THAT(helper::RemoveOpcuaService("1"), FailsWith("stop unit: signal: killed"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

// Groups the read-change-write sequences over settings files, their units and the sudo restarts.
class Sequences : public OpcuaRoot {};

// opcuaConfig_2.yaml already exists, so eight concurrent additions must take the lowest free
// numbers, 1 and 3 to 9, with no identifier handed out twice.
TEST_F(Sequences, ConcurrentAdditionsGetDistinctIdentifiers) {
  instance("2");
  constexpr int kAdditions = 8;
  std::vector<std::string> ids(kAdditions);
  std::vector<std::thread> threads;
  for (int i = 0; i < kAdditions; ++i)
    threads.emplace_back([&, i] {
      config::OpcuaConfig cfg;
      cfg.Description = "added " + std::to_string(i);
      // addOpcuaService returns the new identifier or an error carrying the failed step; a failure
      // is kept as text so the comparison below shows it.
      auto r = helper::addOpcuaService(cfg);
      ids[i] = r ? *r : "failed: " + r.error().error.message();
    });
  for (auto& t : threads)
    t.join();
  // The threads finish in any order, so the identifiers are sorted before comparing.
  std::ranges::sort(ids);
  EXPECT_EQ(ids, (Strings{"1", "3", "4", "5", "6", "7", "8", "9"}));
  // Each added instance needs a readable file whose service_id matches its identifier, plus an
  // active and enabled unit.
  for (const auto& id : ids) {
    auto cfg = helper::ReadOpcuaConfig(id);
    ASSERT_THAT(cfg, IsOk()) << id;
    EXPECT_EQ(cfg->Service_ID, id);
    EXPECT_TRUE(cfg->Description.starts_with("added ")) << id;
    EXPECT_TRUE(active(id) && enabled(id)) << id;
  }
}

TEST_F(Sequences, AdditionFailuresSayWhichStepFailed) {
  instance("1");
  // A body that did not bind uses up no identifier.
  auto unbound = helper::addOpcuaService(tarvo::fail("invalid YAML: EOF"));
  // The failure is reported at kBind and no identifier is taken, so no opcuaConfig_2.yaml appears
  // and no restart runs.
  ASSERT_FALSE(unbound.has_value());
  EXPECT_EQ(unbound.error().step, helper::OpcuaStep::kBind);
  EXPECT_EQ(unbound.error().error.message(), "invalid YAML: EOF");
  EXPECT_FALSE(hasSettings("2"));
  EXPECT_TRUE(sudoCalls().empty());

  // With enable failing, the step is kUnit; the settings file for 2 has already been written by
  // then.
  failing("enable");
  auto unstarted = helper::addOpcuaService(config::OpcuaConfig{});
  ASSERT_FALSE(unstarted.has_value());
  EXPECT_EQ(unstarted.error().step, helper::OpcuaStep::kUnit);
  EXPECT_EQ(unstarted.error().error.message(), "enable unit: exit status 1");
  EXPECT_TRUE(hasSettings("2"));  // the settings file stays

  // sudo exits 1 for everything, so the next addition fails at kWrite with only the exit status as
  // its message.
  standIn("sudo", "exit 1");
  auto unwritten = helper::addOpcuaService(config::OpcuaConfig{});
  ASSERT_FALSE(unwritten.has_value());
  EXPECT_EQ(unwritten.error().step, helper::OpcuaStep::kWrite);
  EXPECT_EQ(unwritten.error().error.message(), "exit status 1");

  // A listing that fails comes first, whatever the body.
  file("9.yaml", "debugmode: maybe\n");
  // opcuaConfig_9.yaml holds a value that cannot become a flag, so the listing fails at kList even
  // though this body would also fail to bind; listing is checked before binding.
  auto unlisted = helper::addOpcuaService(tarvo::fail("invalid YAML: EOF"));
  ASSERT_FALSE(unlisted.has_value());
  EXPECT_EQ(unlisted.error().step, helper::OpcuaStep::kList);
  EXPECT_EQ(unlisted.error().error.message(),
            "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `maybe` into a flag");
}

// removeOpcuaNodes rewrites the instance's file without its nodes map, keeps unknown keys, the
// other options and the description, then restarts the unit once through sudo.
TEST_F(Sequences, RemovingNodesEmptiesTheMapAndKeepsTheRest) {
  instance("3",
           "extra: kept\nopcuaoption:\n    readcycle: 5s\n    nodes:\n"
           "        a: {nodeid: n1}\n        b: {nodeid: n2}\n        c: {nodeid: n3}\n");
  ASSERT_TRUE(helper::removeOpcuaNodes("3").has_value());
  const std::string after = settings("3");
  // The nodes key disappears entirely rather than being written back as an empty map.
  EXPECT_EQ(after.find("    nodes:"), std::string::npos) << after;
  EXPECT_NE(after.find("extra: kept\n"), std::string::npos) << after;
  EXPECT_NE(after.find("    readcycle: 5s\n"), std::string::npos) << after;
  EXPECT_NE(after.find("description: d3\n"), std::string::npos) << after;
  EXPECT_EQ(sudoCalls(), Strings{"systemctl restart tarvo-opcua@3"});

  // A missing file fails at kRead, and the message names the searched settings directory.
  auto missing = helper::removeOpcuaNodes("9");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().step, helper::OpcuaStep::kRead);
  EXPECT_EQ(missing.error().error.message(),
            "Config File \"opcuaConfig_9\" Not Found in \"[" + settingsDir().string() + "]\"");

  // The instance asked for is the one written, whatever service_id its file holds.
  file("4.yaml", "service_id: \"7\"\nopcuaoption:\n    nodes:\n        a: {nodeid: n1}\n");
  // The file for 4 claims service_id 7, yet the rewrite goes to opcuaConfig_4.yaml with service_id
  // set to 4, and no opcuaConfig_7.yaml is created.
  ASSERT_TRUE(helper::removeOpcuaNodes("4").has_value());
  EXPECT_FALSE(hasSettings("7"));
  EXPECT_EQ(settings("4").find("    nodes:"), std::string::npos);
  EXPECT_NE(settings("4").find("service_id: \"4\"\n"), std::string::npos);
}

// SetApiConfig writes the token and the url without its scheme into every listed instance, keeps
// the other fields, and restarts each instance through sudo in identifier order.
TEST_F(Sequences, PortalTokenReachesEveryInstance) {
  // Instance 1 carries its own OPC UA url, which must survive the update.
  instance("1", "opcuaoption:\n    url_opcua: opc.tcp://plc:4840\n");
  instance("2");
  // Only 1 is running beforehand; both are active afterwards because the sudo restart also starts
  // stopped units.
  running("1");
  ASSERT_THAT(helper::SetApiConfig("tok", "https://portal.example.com:8443/api"), IsOk());
  for (const char* id : {"1", "2"}) {
    auto cfg = helper::ReadOpcuaConfig(id);
    ASSERT_THAT(cfg, IsOk());
    EXPECT_EQ(cfg->Api_key, "tok");
    // BaseURL keeps the host, port and path but drops the scheme and its //.
    EXPECT_EQ(cfg->OpcuaOption.BaseURL, "portal.example.com:8443/api");
    EXPECT_EQ(cfg->Description, std::string("d") + id);
    EXPECT_TRUE(active(id)) << id;
  }
  EXPECT_EQ(helper::ReadOpcuaConfig("1")->OpcuaOption.URL_OPCUA, "opc.tcp://plc:4840");
  EXPECT_EQ(sudoCalls(),
            (Strings{"systemctl restart tarvo-opcua@1", "systemctl restart tarvo-opcua@2"}));

  ASSERT_THAT(helper::SetApiConfig("t2", "http://a.example//b"), IsOk());
  // In this case the rest of the url, a.example//b, is cut again at its own //, leaving only
  // a.example.
  EXPECT_EQ(helper::ReadOpcuaConfig("2")->OpcuaOption.BaseURL, "a.example");

  // A url without "//" and a listing that fails change nothing.
  const std::string one = settings("1");
  // Clearing the log lets the two failing calls below be checked for restarting nothing.
  clearCalls();
  // A url without // is refused before any file is touched.
  EXPECT_FALSE(helper::SetApiConfig("t3", "portal.example.com"));
  // This malformed file makes the listing fail, so neither 1 nor 2 is updated.
  file("3.yaml", "a: [\n");
  EXPECT_FALSE(helper::SetApiConfig("t3", "https://p"));
  // File 1 stays byte-for-byte the same after both failures.
  EXPECT_EQ(settings("1"), one);
  EXPECT_TRUE(sudoCalls().empty());
}

// A connector removed on the page can leave copies of its file behind (a
// backup, a copy in a subdirectory); the listing still names it. The token
// goes only to instances whose own file exists: the removed one is neither
// written back nor started.
TEST_F(Sequences, PortalTokenBringsNoRemovedInstanceBack) {
  instance("1");
  file("2.yaml.bak", "service_id: \"2\"\ndescription: d2\n");
  tarvo::test::put(settingsDir() / "old" / "opcuaConfig_3.yaml", "service_id: \"3\"\n");
  // The backup and the copy in a subdirectory both name an instance in the listing, yet only 1 is
  // written back and restarted.
  ASSERT_THAT(helper::SetApiConfig("tok", "https://p.example"), IsOk());
  EXPECT_EQ(helper::ReadOpcuaConfig("1")->Api_key, "tok");
  EXPECT_FALSE(hasSettings("2"));
  EXPECT_FALSE(hasSettings("3"));
  EXPECT_EQ(sudoCalls(), Strings{"systemctl restart tarvo-opcua@1"});
  EXPECT_FALSE(active("2"));
  EXPECT_FALSE(active("3"));
  // The backup file itself is left exactly as it was.
  EXPECT_EQ(tarvo::test::slurp(settingsDir() / "opcuaConfig_2.yaml.bak"),
            "service_id: \"2\"\ndescription: d2\n");
}

// Each instance file is read again just before it is written, so a change made while an earlier
// instance restarts is kept and also gains the token.
TEST_F(Sequences, PortalTokenLosesNoWriteMadeAfterTheListing) {
  instance("1");
  instance("2");
  // While instance 1 restarts, another request changes instance 2's file.
  standIn("sudo", "echo \"$*\" >> " + opcua_test::shellQuote(callsLog("sudo").string()) +
                      "\n"
                      "if [ \"$3\" = tarvo-opcua@1 ]; then\n"
                      "  printf 'service_id: \"2\"\\ndescription: changed\\n' > " +
                      opcua_test::shellQuote((settingsDir() / "opcuaConfig_2.yaml").string()) +
                      "\nfi\nexit 0");
  ASSERT_THAT(helper::SetApiConfig("tok", "https://p.example"), IsOk());
  auto two = helper::ReadOpcuaConfig("2");
  ASSERT_THAT(two, IsOk());
  // The description written by the other request while 1 restarted survives the token write.
  EXPECT_EQ(two->Description, "changed");
  EXPECT_EQ(two->Api_key, "tok");

  // One instance that cannot take the token does not keep it from the next.
  standIn("sudo", "[ \"$3\" = tarvo-opcua@1 ] && exit 1; exit 0");
  // sudo fails for instance 1 only; SetApiConfig still reports success and goes on to instance 2.
  ASSERT_THAT(helper::SetApiConfig("tok2", "https://p.example"), IsOk());
  EXPECT_EQ(helper::ReadOpcuaConfig("2")->Api_key, "tok2");
  EXPECT_EQ(helper::ReadOpcuaConfig("1")->Api_key, "tok2");  // written, restart failed
}

}  // namespace
