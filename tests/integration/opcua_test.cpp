// OPC UA connector instances through the real server, with a stand-in systemctl
// that keeps unit state in files.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "stand_in.hpp"

namespace {

using namespace itest;
namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

const fs::path kUnits = "/tmp/opcua-units";

// Fixture on a signed-in gateway. Its helpers put the OPC UA route in front of every request, and
// plant or read settings files and unit markers by instance identifier.
class OpcuaTest : public SignedInGatewayTest {
 protected:
  // Every test starts without instances, units or logs of its own.
  void SetUp() override {
    SignedInGatewayTest::SetUp();
    // Settings files named opcuaConfig_* left by earlier tests would count as existing instances
    // and shift which identifier an addition picks, so they and the opcuaLogs_* files are cleared.
    for (const auto& e : fs::directory_iterator(kSettingsDir))
      if (e.path().filename().string().starts_with("opcuaConfig_")) fs::remove_all(e.path());
    for (const auto& e : fs::directory_iterator(kLogDir))
      if (e.path().filename().string().starts_with("opcuaLogs_")) fs::remove_all(e.path());
    // Removing the directory drops every recorded unit state, so no unit starts active or enabled.
    fs::remove_all(kUnits);
    // The sudo fake runs its arguments, so a privileged systemctl call also reaches the systemctl
    // fake and is recorded under both names.
    gw().fake("sudo", "exec \"$@\"");
    gw().fake("systemctl", tarvo::test::systemctlStandIn(kUnits));
    // Setup's own commands are forgotten, so each test compares exactly the command sequence it
    // caused.
    gw().clearCalls();
  }

  static Response call(const std::string& method, const std::string& path,
                       const std::string& body = {}) {
    // Paths are relative to the OPC UA route: "" is the collection and "/2/config" is one
    // instance's settings.
    return SignedInGatewayTest::call(method, "/api/v2/services/opcua" + path, body);
  }
  // The planted file holds service_id and the description "d<id>". The text in more is appended
  // verbatim, so it must begin at a line start and keep the YAML valid.
  static void instance(const std::string& id, const std::string& more = "") {
    writeFile(fs::path(kSettingsDir) / ("opcuaConfig_" + id + ".yaml"),
              "service_id: \"" + id + "\"\ndescription: d" + id + "\n" + more);
  }
  static std::string settings(const std::string& id) {
    return readFile(fs::path(kSettingsDir) / ("opcuaConfig_" + id + ".yaml"));
  }
  static bool hasSettings(const std::string& id) {
    return fs::exists(fs::path(kSettingsDir) / ("opcuaConfig_" + id + ".yaml"));
  }
  static void running(const std::string& id) {
    writeFile(kUnits / ("tarvo-opcua@" + id + ".active"), "");
  }
  static bool active(const std::string& id) {
    return fs::exists(kUnits / ("tarvo-opcua@" + id + ".active"));
  }
  static bool enabled(const std::string& id) {
    return fs::exists(kUnits / ("tarvo-opcua@" + id + ".enabled"));
  }
};

// With 1 and 3 present the first free identifier is 2. The empty body is refused first and must
// create nothing.
TEST_F(OpcuaTest, AddCreatesStartsAndEnablesTheFirstFreeInstance) {
  instance("1");
  instance("3");
  auto empty = call("POST", "");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.body, R"({"error":"invalid YAML: EOF"})");
  EXPECT_FALSE(hasSettings("2"));

  // The server writes service_id itself from the chosen identifier and keeps the other keys of the
  // body.
  auto added = call("POST", "", "description: line 2");
  EXPECT_EQ(added.status, 200) << added.body;
  EXPECT_EQ(added.body, R"({"id":"2"})");
  EXPECT_EQ(added.header("Content-Type"), "application/json; charset=utf-8");
  const std::string file = settings("2");
  EXPECT_NE(file.find("service_id: \"2\"\n"), std::string::npos) << file;
  EXPECT_NE(file.find("description: line 2\n"), std::string::npos) << file;
  EXPECT_TRUE(active("2"));
  EXPECT_TRUE(enabled("2"));
  // Only the restart goes through sudo. Enable and start reach systemctl directly, in the order
  // restart, enable, start.
  EXPECT_EQ(gw().calls("sudo"), Strings{"systemctl restart tarvo-opcua@2"});
  EXPECT_EQ(gw().calls("systemctl"),
            (Strings{"restart tarvo-opcua@2", "enable tarvo-opcua@2", "start tarvo-opcua@2"}));

  // The list begins with instance 1, and instance 2's absent grpc_urls is answered as an empty
  // array.
  auto list = call("GET", "/config");
  EXPECT_EQ(list.status, 200);
  EXPECT_TRUE(list.body.starts_with(R"({"message":[{"service_id":"1",)")) << list.body;
  EXPECT_NE(list.body.find(R"(},{"service_id":"2","grpc_urls":[],)"), std::string::npos)
      << list.body;
  auto one = call("GET", "/2/config");
  EXPECT_EQ(one.status, 200);
  EXPECT_NE(one.body.find(R"("description":"line 2")"), std::string::npos) << one.body;
}

// Eight additions race on an empty settings directory. Each must get its own identifier, and
// together they must be exactly 1 to 8, so no two requests may take the same free number.
TEST_F(OpcuaTest, ConcurrentAdditionsGetDistinctIdentifiers) {
  constexpr int kAdditions = 8;
  std::vector<Response> answers(kAdditions);
  std::vector<std::thread> threads;
  for (int i = 0; i < kAdditions; ++i)
    threads.emplace_back(
        [&answers, i] { answers[i] = call("POST", "", "description: c" + std::to_string(i)); });
  for (auto& t : threads)
    t.join();
  std::set<std::string> ids;
  for (const auto& a : answers) {
    EXPECT_EQ(a.status, 200) << a.body;
    // The whole body goes into the set, so its size counts distinct answers.
    ids.insert(a.body);
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kAdditions));
  for (int n = 1; n <= kAdditions; ++n)
    EXPECT_TRUE(ids.contains(R"({"id":")" + std::to_string(n) + R"("})")) << n;
}

TEST_F(OpcuaTest, PutCreatesAMissingInstanceUnderTheIdentifierOfThePath) {
  // The service_id in the body is overwritten with the path's identifier, so no file for 99
  // appears.
  auto put = call("PUT", "/7/config", "service_id: \"99\"\ndescription: seven\n");
  EXPECT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(put.body, "");
  EXPECT_NE(settings("7").find("service_id: \"7\"\n"), std::string::npos);
  EXPECT_FALSE(hasSettings("99"));
  EXPECT_TRUE(active("7"));    // the restart after the write starts it
  EXPECT_FALSE(enabled("7"));  // but does not enable it

  const std::string before = settings("7");
  // This body fails the server's unmarshalling, and the refused write must leave the file byte for
  // byte as before.
  auto wrong = call("PUT", "/7/config", "opcuaoption: {monitorinterval: 5s}");
  EXPECT_EQ(wrong.status, 400);
  EXPECT_TRUE(wrong.body.starts_with(R"({"error":"invalid YAML: yaml: unmarshal errors:)"));
  EXPECT_EQ(settings("7"), before);
}

TEST_F(OpcuaTest, RemovingNodesEmptiesTheNodeMap) {
  instance("3",
           "opcuaoption:\n    readcycle: 1s\n    nodes:\n        a: {nodeid: n1}\n"
           "        b: {nodeid: n2}\n        c: {nodeid: n3}\n");
  // Deleting nodes drops the whole nodes map but keeps its sibling readcycle, and restarts the
  // unit once through sudo.
  auto removed = call("DELETE", "/3/nodes");
  EXPECT_EQ(removed.status, 200);
  EXPECT_EQ(removed.body, "");
  EXPECT_EQ(settings("3").find("    nodes:"), std::string::npos) << settings("3");
  EXPECT_NE(settings("3").find("    readcycle: 1s\n"), std::string::npos);
  EXPECT_EQ(gw().calls("sudo"), Strings{"systemctl restart tarvo-opcua@3"});

  // An unknown instance gives 404, with a message that names the file's base name and the search
  // path.
  auto missing = call("DELETE", "/9/nodes");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(
      missing.body,
      R"({"Not found":"Config File \"opcuaConfig_9\" Not Found in \"[/etc/tarvo-gateway]\""})");
}

TEST_F(OpcuaTest, RestartsTouchOnlyActiveInstances) {
  for (const char* id : {"1", "2", "3"})
    instance(id);
  running("1");
  running("2");
  // Restarting all asks is-active for each instance and restarts only those that answer active.
  // Inactive 3 is neither restarted nor started.
  auto all = call("POST", "/all/restart");
  EXPECT_EQ(all.status, 200);
  EXPECT_EQ(all.body, "");
  EXPECT_EQ(gw().calls("systemctl"),
            (Strings{"is-active tarvo-opcua@1", "restart tarvo-opcua@1", "is-active tarvo-opcua@2",
                     "restart tarvo-opcua@2", "is-active tarvo-opcua@3"}));
  EXPECT_FALSE(active("3"));

  gw().clearCalls();
  // A single restart also checks is-active first, and here neither restart goes through sudo.
  EXPECT_EQ(call("POST", "/3/restart").status, 200);
  EXPECT_EQ(call("POST", "/1/restart").status, 200);
  EXPECT_EQ(gw().calls("systemctl"), (Strings{"is-active tarvo-opcua@3", "is-active tarvo-opcua@1",
                                              "restart tarvo-opcua@1"}));
  EXPECT_TRUE(gw().calls("sudo").empty());

  writeFile(kUnits / "fail-restart", "");
  auto failed = call("POST", "/1/restart");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, R"({"error":"restart unit: exit status 1"})");

  // With no settings files left, restarting all still succeeds, and the list answers null rather
  // than an empty array.
  for (const char* id : {"1", "2", "3"})
    fs::remove(fs::path(kSettingsDir) / ("opcuaConfig_" + std::string(id) + ".yaml"));
  EXPECT_EQ(call("POST", "/all/restart").status, 200);
  EXPECT_EQ(call("GET", "/config").body, R"({"message":null})");
}

TEST_F(OpcuaTest, StatusAndLogs) {
  running("1");
  EXPECT_EQ(call("GET", "/1/status").body, R"({"message":true})");
  // An instance without a unit marker answers 200 with false, not an error.
  auto absent = call("GET", "/5/status");
  EXPECT_EQ(absent.status, 200);
  EXPECT_EQ(absent.body, R"({"message":false})");

  std::string log;
  for (int i = 1; i <= 250; ++i)
    log += "line " + std::to_string(i) + "\n";
  writeFile(fs::path(kLogDir) / "opcuaLogs_1.log", log);
  auto tail = call("GET", "/1/logs");
  EXPECT_EQ(tail.status, 200);
  EXPECT_TRUE(tail.body.starts_with(R"({"message":"line 151\nline 152\n)")) << tail.body;
  EXPECT_TRUE(tail.body.ends_with(R"(\nline 250"})")) << tail.body;
  // A missing log file answers 500 with the open error, not 404.
  auto missing = call("GET", "/2/logs");
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(missing.body,
            R"({"error":"open /var/log/opcuaLogs_2.log: no such file or directory"})");
}

// The overview's poll costs one command however many units there are, a unit
// the service manager does not know is one record among the others, and a
// start or stop shows in the next poll.
TEST_F(OpcuaTest, UnitsAtAGlanceStartAndStop) {
  for (const char* id : {"1", "2", "10"})
    instance(id);
  running("1");
  writeFile(kUnits / "tarvo-amqp.service.active", "");
  writeFile(kUnits / "missing-tarvo-opcua@10.service", "");
  // unit: activeState, or "missing"
  auto health = [] {
    auto r = SignedInGatewayTest::call("GET", "/api/v2/services/health");
    EXPECT_EQ(r.status, 200) << r.body;
    std::string seen;
    // On a failed request an empty string comes back before parsing, so the comparison fails
    // instead of the parse throwing.
    if (r.status != 200) return seen;
    const boost::json::value answer = boost::json::parse(r.body);
    for (const auto& u : answer.at("message").as_array()) {
      const auto& o = u.as_object();
      seen += std::string(o.at("unit").as_string()) + ":" +
              std::string(o.at("found").as_bool() ? o.at("activeState").as_string() : "missing") +
              " ";
    }
    return seen;
  };
  // The fixed units come first and the instances follow, with 10 after 2. Buffer and influx have
  // no marker and show inactive.
  EXPECT_EQ(health(),
            "tarvo-amqp.service:active tarvo-buffer.service:inactive "
            "tarvo-influx.service:inactive tarvo-opcua@1.service:active "
            "tarvo-opcua@2.service:inactive tarvo-opcua@10.service:missing ");
  EXPECT_EQ(gw().calls("systemctl").size(), 1u);
  EXPECT_TRUE(gw().calls("sudo").empty());

  gw().clearCalls();
  // Instance start and stop reach systemctl directly. Only the fixed amqp and buffer units go
  // through sudo.
  for (const char* route : {"/api/v2/services/opcua/2/start", "/api/v2/services/opcua/1/stop",
                            "/api/v2/services/amqp/stop", "/api/v2/services/buffer/start"}) {
    auto r = SignedInGatewayTest::call("POST", route);
    EXPECT_EQ(r.status, 200) << route << ": " << r.body;
    EXPECT_EQ(r.body, "") << route;
  }
  EXPECT_EQ(gw().calls("sudo"),
            (Strings{"systemctl stop tarvo-amqp.service", "systemctl start tarvo-buffer.service"}));
  EXPECT_EQ(health(),
            "tarvo-amqp.service:inactive tarvo-buffer.service:active "
            "tarvo-influx.service:inactive tarvo-opcua@1.service:inactive "
            "tarvo-opcua@2.service:active tarvo-opcua@10.service:missing ");
  EXPECT_FALSE(enabled("2"));  // a start enables nothing

  // With starts failing, the instance route wraps the error as "start unit:", while the fixed-unit
  // route answers the bare exit status.
  writeFile(kUnits / "fail-start", "");
  auto refused = SignedInGatewayTest::call("POST", "/api/v2/services/opcua/1/start");
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body, R"({"error":"start unit: exit status 1"})");
  refused = SignedInGatewayTest::call("POST", "/api/v2/services/influx/start");
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body, R"({"error":"exit status 1"})");
  // Failing the single show command turns the whole overview into a 500.
  writeFile(kUnits / "fail-show", "");
  refused = SignedInGatewayTest::call("GET", "/api/v2/services/health");
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body, R"({"error":"exit status 1"})");
  // %2D is decoded before the identifier is checked, so a leading dash is refused with 400.
  auto unsafe = SignedInGatewayTest::call("POST", "/api/v2/services/opcua/%2Dr/stop");
  EXPECT_EQ(unsafe.status, 400);
  EXPECT_EQ(unsafe.body, R"({"error":"invalid instance identifier \"-r\""})");
}

TEST_F(OpcuaTest, RemovalWithoutALogStillStopsAndDisables) {
  instance("4");
  running("4");
  writeFile(kUnits / "tarvo-opcua@4.enabled", "");
  // With no log file the log step fails and the call answers 500. The stop, the disable and the
  // settings removal have still taken effect.
  auto removed = call("DELETE", "/4");
  EXPECT_EQ(removed.status, 500);
  EXPECT_EQ(removed.body, R"({"error":"removing logs: exit status 1"})");
  EXPECT_FALSE(hasSettings("4"));
  EXPECT_FALSE(active("4"));
  EXPECT_FALSE(enabled("4"));
  EXPECT_EQ(gw().calls("systemctl"), (Strings{"stop tarvo-opcua@4", "disable tarvo-opcua@4"}));

  // With a log present the same removal answers 200 and deletes the log.
  instance("5");
  writeFile(fs::path(kLogDir) / "opcuaLogs_5.log", "x\n");
  EXPECT_EQ(call("DELETE", "/5").status, 200);
  EXPECT_FALSE(fs::exists(fs::path(kLogDir) / "opcuaLogs_5.log"));
}

TEST_F(OpcuaTest, UnsafeIdentifiersAreRefused) {
  // A log outside any instance's name must survive every refused request.
  writeFile(fs::path(kLogDir) / "x.log", "secret\n");
  struct Case {
    std::string method, path, id;
  };
  // Percent-encoded forms are decoded before the check, so %2E%2E is refused as ".." and %20 as a
  // space.
  const Case cases[] = {
      {"GET", "/../logs", ".."},   {"GET", "/%2E%2E/config", ".."}, {"DELETE", "/-r", "-r"},
      {"POST", "/./restart", "."}, {"PUT", "/a%20b/config", "a b"}, {"GET", "/%2Dx/status", "-x"},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.path, "description: x");
    EXPECT_EQ(r.status, 400) << c.method << " " << c.path << ": " << r.body;
    EXPECT_EQ(r.body, R"({"error":"invalid instance identifier \")" + c.id + R"(\""})") << c.path;
  }
  // Every refusal happens before any unit command is run.
  EXPECT_TRUE(gw().calls("systemctl").empty());
  EXPECT_TRUE(gw().calls("sudo").empty());
  EXPECT_TRUE(fs::exists(fs::path(kLogDir) / "x.log"));
}

}  // namespace
