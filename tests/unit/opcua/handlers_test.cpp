// The ten instance handlers: answers, statuses and the identifier check.
#include <gtest/gtest.h>

#include "common/http.hpp"
#include "common/json.hpp"
#include "config/opcua.hpp"
#include "handler/opcua.hpp"
#include "opcua_fixture.hpp"

namespace {

using namespace tarvo;
using opcua_test::OpcuaRoot;
namespace fs = std::filesystem;
using Strings = std::vector<std::string>;
using HandlerFn = void (*)(http::Request&, http::Response&);

class Handlers : public OpcuaRoot {
 protected:
  // An empty id leaves the request without an id parameter, which is how the last identifier check
  // builds a request with no identifier; the body is moved in, and the handler fills in a fresh
  // response that is returned whole.
  static http::Response call(HandlerFn handler, const std::string& id = "", std::string body = {}) {
    http::Request req;
    if (!id.empty()) req.params = {{"id", id}};
    req.body = std::move(body);
    http::Response res;
    handler(req, res);
    return res;
  }
};

// One instance file with a description holding <, > and &, so the listings below show how those
// characters come out in the answer.
constexpr const char* kInstance =
    "service_id: \"1\"\n"
    "grpc_urls:\n    - 127.0.0.1:50100\n"
    "authenticationoption:\n    authmode: Anonymous\n"
    "description: Press <1> & co\n"
    "opcuaoption:\n"
    "    monitorinterval: 1000\n    samplinginterval: 0.25\n    monitorenabled: true\n"
    "    nodes:\n        pressure:\n            nodeid: ns=2;s=P\n            path: L/P\n";

constexpr const char* kInstanceJson =
    R"({"service_id":"1","grpc_urls":["127.0.0.1:50100"],)"
    R"("authenticationoption":{"username":"","password":"","encryptmethod":"","signmethod":"",)"
    R"("authmode":"Anonymous"},"debugmode":false,)"
    R"("opcuaoption":{"url_opcua":"","readcycle":"","monitorinterval":1000,)"
    R"("samplinginterval":0.25,"deadbandvalue":0,"monitorworkers":0,"monitorenabled":true,)"
    R"("intervalenabled":false,"browseenabled":false,)"
    R"("nodes":{"pressure":{"nodeid":"ns=2;s=P","mongoid":"","path":"L/P"}},"rootnode":"",)"
    R"("maxstorednodes":0,"endpointmustexist":false,"createdpendpoint":"","baseurl":"",)"
    R"("gencert":false,"keyfile":"","certfile":""},)"
    R"("description":"Press \u003c1\u003e \u0026 co","gatewayuid":"","api_key":"","version":""})";

TEST_F(Handlers, ListAndReadInstances) {
  // With no instance files the listing is a null message, not an empty array.
  auto none = call(handler::OpcuaGetServices);
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, R"({"message":null})");
  EXPECT_EQ(none.header("Content-Type").value_or(""), "application/json; charset=utf-8");

  file("1.yaml", kInstance);
  file("2.yaml", "service_id: \"2\"\n");
  // The two records come in the order of their file names; the second holds only its identifier,
  // so every other field takes its empty value.
  auto list = call(handler::OpcuaGetServices);
  EXPECT_EQ(list.status, 200);
  config::OpcuaConfig two;
  two.Service_ID = "2";
  EXPECT_EQ(list.body,
            std::string(R"({"message":[)") + kInstanceJson + "," + json::write(two) + "]}");
  // Lists and node maps the file does not hold are null.
  EXPECT_TRUE(json::write(two).starts_with(R"({"service_id":"2","grpc_urls":null,)"));
  EXPECT_NE(json::write(two).find(R"("nodes":null,)"), std::string::npos);

  auto one = call(handler::OpcuaGetService, "1");
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(one.body, std::string(R"({"message":)") + kInstanceJson + "}");

  file("3.yaml", "opcuaoption: {monitorinterval: \"5s\"}\n");
  // One file whose number field holds text turns the whole listing into a 500, carrying the YAML
  // decoder's message unchanged.
  auto broken = call(handler::OpcuaGetServices);
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(broken.body,
            R"({"error":"yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `5s` into a )"
            R"(whole number"})");
  auto missing = call(handler::OpcuaGetService, "9");
  // An absent instance on a single read is a 500, unlike node removal below, which answers 404.
  EXPECT_EQ(missing.status, 500);
  EXPECT_TRUE(missing.body.starts_with(R"({"error":"Config File \"opcuaConfig_9\" Not Found)"));
}

TEST_F(Handlers, AddSetAndRemoveNodes) {
  instance("1");
  instance("3");
  // Instances 1 and 3 exist, so the next identifier would be 2; neither the empty body nor the bad
  // flag value leaves a file for it, and both answer 400.
  auto empty = call(handler::OpcuaAddService);
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.body, R"({"error":"invalid YAML: EOF"})");
  auto wrong = call(handler::OpcuaAddService, "", "debugmode: maybe");
  EXPECT_EQ(wrong.status, 400);
  EXPECT_TRUE(wrong.body.starts_with(R"({"error":"invalid YAML: yaml: unmarshal errors:)"));
  EXPECT_FALSE(hasSettings("2"));

  // The first accepted body takes 2, the gap between 1 and 3, and the new unit is both started and
  // enabled.
  auto added = call(handler::OpcuaAddService, "", "description: line 2");
  EXPECT_EQ(added.status, 200);
  EXPECT_EQ(added.body, R"({"id":"2"})");
  EXPECT_EQ(added.header("Content-Type").value_or(""), "application/json; charset=utf-8");
  EXPECT_NE(settings("2").find("description: line 2\n"), std::string::npos);
  EXPECT_TRUE(active("2") && enabled("2"));

  failing("start");
  // Once starting fails, the file is still chosen but the answer is 500 with the start error
  // behind "start unit: ".
  auto unstarted = call(handler::OpcuaAddService, "", "{}");
  EXPECT_EQ(unstarted.status, 500);
  EXPECT_EQ(unstarted.body, R"({"error":"start unit: exit status 1"})");

  // The path names the instance.
  auto put = call(handler::OpcuaSetConfig, "7", "service_id: \"99\"\ndescription: seven");
  // The stored service_id is replaced by the path's 7, no file 99 appears, and the unit ends up
  // active but, unlike an addition, not enabled; success has an empty body.
  EXPECT_EQ(put.status, 200);
  EXPECT_EQ(put.body, "");
  EXPECT_NE(settings("7").find("service_id: \"7\"\n"), std::string::npos);
  EXPECT_FALSE(hasSettings("99"));
  EXPECT_TRUE(active("7"));
  EXPECT_FALSE(enabled("7"));
  // A map where grpc_urls needs a list is refused with 400.
  auto badPut = call(handler::OpcuaSetConfig, "7", "grpc_urls: {a: 1}");
  EXPECT_EQ(badPut.status, 400);
  // From here sudo exits with status 1, so the restart after writing fails, and the setter reports
  // that as 400 rather than 500.
  standIn("sudo", "exit 1");
  auto unrestarted = call(handler::OpcuaSetConfig, "7", "description: x");
  EXPECT_EQ(unrestarted.status, 400);
  EXPECT_EQ(unrestarted.body, R"({"error":"exit status 1"})");

  // Node removal of an absent instance is the only 404 in these handlers, under the key "Not
  // found", with the searched directory in brackets.
  auto gone = call(handler::OpcuaRemoveNodes, "9");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, R"({"Not found":"Config File \"opcuaConfig_9\" Not Found in \"[)" +
                           settingsDir().string() + R"(]\""})");
  // Instance 7 exists, so removal goes on to the step that runs sudo, which still exits with
  // status 1, and answers 500 with the bare exit status.
  auto unwritten = call(handler::OpcuaRemoveNodes, "7");
  EXPECT_EQ(unwritten.status, 500);
  EXPECT_EQ(unwritten.body, R"({"error":"exit status 1"})");
}

TEST_F(Handlers, UnitsStatusAndLogs) {
  instance("1");
  instance("2");
  instance("3");
  running("1");
  running("2");
  // Each instance's unit is queried in turn and only active ones are restarted; 3 is not running,
  // so it gets just the is-active query and stays inactive.
  auto all = call(handler::OpcuaRestartAllService);
  EXPECT_EQ(all.status, 200);
  EXPECT_EQ(all.body, "");
  EXPECT_EQ(systemctlCalls(),
            (Strings{"is-active tarvo-opcua@1", "restart tarvo-opcua@1", "is-active tarvo-opcua@2",
                     "restart tarvo-opcua@2", "is-active tarvo-opcua@3"}));
  EXPECT_FALSE(active("3"));
  // With restarting made to fail, the all-instances call stops with 500; a single restart of the
  // active 2 fails too, while the inactive 3 answers 200 without a restart.
  failing("restart");
  auto failed = call(handler::OpcuaRestartAllService);
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, R"({"error":"restart unit: exit status 1"})");
  EXPECT_EQ(call(handler::OpcuaRestartService, "2").status, 500);
  EXPECT_EQ(call(handler::OpcuaRestartService, "3").status, 200);

  // Status is a boolean message; an unknown identifier such as 5 is simply false, not an error.
  EXPECT_EQ(call(handler::OpcuaGetStatus, "1").body, R"({"message":true})");
  EXPECT_EQ(call(handler::OpcuaGetStatus, "5").body, R"({"message":false})");

  tarvo::test::put(logDir() / "opcuaLogs_1.log", "a\r\nb\n");
  // The log comes back with the CRLF turned into LF and the final line end dropped: "a\r\nb\n"
  // becomes "a\nb".
  auto logs = call(handler::OpcuaGetLogs, "1");
  EXPECT_EQ(logs.status, 200);
  EXPECT_EQ(logs.body, R"({"message":"a\nb"})");
  auto nolog = call(handler::OpcuaGetLogs, "2");
  // Without a log file the answer is 500 with the file system's error text.
  EXPECT_EQ(nolog.status, 500);
  EXPECT_NE(nolog.body.find("no such file or directory"), std::string::npos);

  auto removed = call(handler::OpcuaRemoveService, "2");
  // Removing 2 fails at the log step after its settings file is already gone, so the failure
  // leaves a partial removal.
  EXPECT_EQ(removed.status, 500);
  EXPECT_EQ(removed.body, R"({"error":"removing logs: exit status 1"})");
  EXPECT_FALSE(hasSettings("2"));
  EXPECT_EQ(call(handler::OpcuaRemoveService, "1").status, 200);
}

TEST_F(Handlers, UnsafeIdentifiersAreRefusedBeforeAnythingHappens) {
  // Every handler that takes an identifier from the path; OpcuaAddService and
  // OpcuaRestartAllService take none.
  const HandlerFn withId[] = {handler::OpcuaGetService,    handler::OpcuaSetConfig,
                              handler::OpcuaRemoveService, handler::OpcuaRestartService,
                              handler::OpcuaRemoveNodes,   handler::OpcuaGetStatus,
                              handler::OpcuaGetLogs};
  for (const char* id : {"..", ".", "-x", "a b", "a/b", "*"}) {
    for (HandlerFn h : withId) {
      auto res = call(h, id, "description: x");
      EXPECT_EQ(res.status, 400) << id;
      // The refusal echoes the identifier, and the checks after the loop show that no systemctl or
      // sudo call was made for any of them.
      EXPECT_EQ(res.body,
                R"({"error":"invalid instance identifier \")" + std::string(id) + R"(\""})");
    }
  }
  // A request with no id parameter at all is refused the same way.
  EXPECT_EQ(call(handler::OpcuaGetStatus).status, 400);  // no identifier at all
  EXPECT_TRUE(systemctlCalls().empty());
  EXPECT_TRUE(sudoCalls().empty());
}

}  // namespace
