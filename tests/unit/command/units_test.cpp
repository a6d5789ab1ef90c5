// The units at a glance (the systemctl show call and its parser) and the start
// and stop of the sibling services and of one connector.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/error.hpp"
#include "gateway_root.hpp"
#include "helper/opcua.hpp"
#include "helper/services.hpp"
#include "helper/unit_health.hpp"
#include "matchers.hpp"

namespace tarvo::helper {
namespace {

using test::FailsWith;
using test::FailsWithKind;
using test::IsOk;

// One block as systemd 252 prints it for --property=<kHealthProperties>
// --timestamp=unix (its own order, not the asked one).
std::string block(std::string_view id, std::string_view load, std::string_view active,
                  std::string_view sub, std::string_view file, std::string_view since,
                  std::string_view result, int code, int status, std::string_view exited,
                  int restarts) {
  std::string b;
  auto add = [&](std::string_view k, std::string_view v) {
    b.append(k).append("=").append(v).append("\n");
  };
  // Id comes only after five other properties, so the parser has to attach values that precede Id
  // to the same unit rather than reading a block from its Id line down.
  add("Result", result);
  add("NRestarts", std::to_string(restarts));
  add("ExecMainExitTimestamp", exited);
  add("ExecMainCode", std::to_string(code));
  add("ExecMainStatus", std::to_string(status));
  add("Id", id);
  add("LoadState", load);
  add("ActiveState", active);
  add("SubState", sub);
  add("UnitFileState", file);
  add("StateChangeTimestamp", since);
  return b;
}

// Each block is first parsed alone and compared field by field, then all the blocks are parsed
// together as one output to check count and order.
TEST(UnitHealthParse, OneRecordPerUnitOfTheGateway) {
  struct Case {
    const char* what;
    std::string block;
    config::UnitHealth want;
  };
  const Case cases[] = {
      {"running and enabled",
       block("tarvo-amqp.service", "loaded", "active", "running", "enabled", "@1765760000",
             "success", 0, 0, "", 0),
       {.service = "amqp",
        .unit = "tarvo-amqp.service",
        .found = true,
        .activeState = "active",
        .subState = "running",
        .since = 1765760000,
        .enabled = true,
        .unitFileState = "enabled",
        .result = "success"}},
      {"failed: exit status 3, when it ended",
       block("tarvo-buffer.service", "loaded", "failed", "failed", "disabled", "@1765760100",
             "exit-code", 1, 3, "@1765760099", 0),
       {.service = "buffer",
        .unit = "tarvo-buffer.service",
        .found = true,
        .activeState = "failed",
        .subState = "failed",
        .since = 1765760100,
        .unitFileState = "disabled",
        .result = "exit-code",
        .exitCode = "exited",
        .exitStatus = 3,
        .lastFailure = 1765760099}},
      {"restarting after being killed",
       block("tarvo-influx.service", "loaded", "activating", "auto-restart", "enabled-runtime",
             "@1765760200", "signal", 2, 9, "@1765760195", 4),
       {.service = "influx",
        .unit = "tarvo-influx.service",
        .found = true,
        .activeState = "activating",
        .subState = "auto-restart",
        .since = 1765760200,
        .enabled = true,
        .unitFileState = "enabled-runtime",
        .result = "signal",
        .exitCode = "killed",
        .exitStatus = 9,
        .lastFailure = 1765760195,
        .restarts = 4}},
      {"failed before a process ran: since when it failed",
       block("tarvo-opcua@7.service", "loaded", "failed", "failed", "enabled", "@1765760300",
             "resources", 0, 0, "", 0),
       {.service = "opcua",
        .id = "7",
        .unit = "tarvo-opcua@7.service",
        .found = true,
        .activeState = "failed",
        .subState = "failed",
        .since = 1765760300,
        .enabled = true,
        .unitFileState = "enabled",
        .result = "resources",
        .lastFailure = 1765760300}},
      {"a connector the service manager does not know",
       block("tarvo-opcua@12.service", "not-found", "inactive", "dead", "", "", "success", 0, 0, "",
             0),
       {.service = "opcua",
        .id = "12",
        .unit = "tarvo-opcua@12.service",
        .found = false,
        .activeState = "inactive",
        .subState = "dead",
        .result = "success"}},
  };
  std::string all;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A single block must give exactly one record.
    auto one = parseUnitHealth(c.block);
    ASSERT_THAT(one, IsOk());
    ASSERT_EQ(one->size(), 1u);
    const config::UnitHealth& got = one->front();
    const config::UnitHealth& w = c.want;
    // std::tie compares all fourteen fields in one expectation, so any mismatch prints both whole
    // tuples.
    EXPECT_EQ(
        std::tie(got.service, got.id, got.unit, got.found, got.activeState, got.subState, got.since,
                 got.enabled, got.unitFileState, got.result, got.exitCode, got.exitStatus,
                 got.lastFailure, got.restarts),
        std::tie(w.service, w.id, w.unit, w.found, w.activeState, w.subState, w.since, w.enabled,
                 w.unitFileState, w.result, w.exitCode, w.exitStatus, w.lastFailure, w.restarts));
    // The extra newline leaves an empty line between blocks, which is how systemctl show separates
    // several units.
    all += c.block + "\n";
  }
  // All in one output, in its order; a unit not the gateway's is left out, and
  // blank lines in a row and carriage returns change nothing.
  all += "\n\n" + block("cron.service", "loaded", "active", "running", "enabled", "", "success", 0,
                        0, "", 0);
  // The cron.service block is dropped, so the count equals the number of cases and the records
  // keep the output's order.
  auto many = parseUnitHealth(all);
  ASSERT_THAT(many, IsOk());
  ASSERT_EQ(many->size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ((*many)[i].unit, cases[i].want.unit);
  // Lines ending in CRLF still parse.
  EXPECT_THAT(parseUnitHealth("Id=tarvo-amqp.service\r\nActiveState=active\r\n"), IsOk());
  // Empty output is accepted rather than treated as an error.
  EXPECT_THAT(parseUnitHealth(""), IsOk());
}

TEST(UnitHealthParse, RefusesWhatItCannotRead) {
  const std::string good = block("tarvo-amqp.service", "loaded", "active", "running", "enabled",
                                 "@1", "success", 0, 0, "", 0);
  struct Case {
    std::string out;
    const char* error;
  };
  // One bad line refuses the whole output, even after a good block. The failures covered are a
  // line with an empty key, properties before any Id, a timestamp not in the "@seconds" form, and
  // a non-numeric NRestarts.
  const Case cases[] = {
      {good + "Failed to get properties: Access denied\n",
       R"(unit states: unexpected line "Failed to get properties: Access denied")"},
      {"=x\n", R"(unit states: unexpected line "=x")"},
      {"ActiveState=active\n", "unit states: a unit without Id"},
      {"Id=tarvo-amqp.service\nStateChangeTimestamp=Mon 2025-12-15 00:00:00 UTC\n",
       R"(unit states: bad timestamp "Mon 2025-12-15 00:00:00 UTC")"},
      {"Id=tarvo-amqp.service\nNRestarts=many\n", R"(unit states: bad number "many")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    auto got = parseUnitHealth(c.out);
    EXPECT_THAT(got, FailsWith(c.error));
    EXPECT_THAT(got, FailsWithKind(ErrorKind::kInvalidInput));
  }
}

// The fixture provides the settings directory and the programs recorded or replaced on PATH.
class Units : public test::GatewayRoot {};

// One call names every unit: the three services, then each connector with a
// settings file of its own, by number; nothing else is asked about.
TEST_F(Units, OneShowCallForEveryUnit) {
  // Only opcuaConfig_<name>.yaml regular files count: "-x", ".bak", ".json", amqpConfig and the
  // directory named opcuaConfig_4.yaml are all skipped. The accepted ones are asked about as 2,
  // 10, b, so 2 comes before 10 even though "10" sorts first as text.
  for (const char* name :
       {"opcuaConfig_10.yaml", "opcuaConfig_2.yaml", "opcuaConfig_b.yaml", "opcuaConfig_-x.yaml",
        "opcuaConfig_3.yaml.bak", "opcuaConfig_5.json", "amqpConfig.yaml"})
    test::put(settingsDir() / name, "");
  std::filesystem::create_directories(settingsDir() / "opcuaConfig_4.yaml");
  // The recorder logs each argv and replies with a single not-found block, whatever units were
  // asked for.
  argvRecorder("systemctl",
               "printf 'Id=tarvo-opcua@2.service\\nLoadState=not-found\\nActiveState=inactive\\n'");
  // The result follows what systemctl printed, so only one record comes back, although six units
  // were named.
  auto health = readServiceHealth();
  ASSERT_THAT(health, IsOk());
  ASSERT_EQ(health->size(), 1u);
  EXPECT_FALSE(health->front().found);
  EXPECT_EQ(argvCalls("systemctl"),
            (std::vector<std::vector<std::string>>{
                {"show", "--timestamp=unix", "--property=" + std::string(kHealthProperties),
                 "tarvo-amqp.service", "tarvo-buffer.service", "tarvo-influx.service",
                 "tarvo-opcua@2.service", "tarvo-opcua@10.service", "tarvo-opcua@b.service"}}));

  // A failing systemctl fails the whole read with its exit status; the text it printed on stderr
  // is not part of the message.
  standIn("systemctl", "echo 'Failed to connect to bus' >&2\nexit 1");
  EXPECT_THAT(readServiceHealth(), FailsWith("exit status 1"));
}

// Start and stop of the services go through sudo without a time limit and
// report only the status, as their restart does; a connector's run systemctl
// directly, wrapped as its other unit commands are.
TEST_F(Units, StartAndStop) {
  struct Case {
    const char* what;
    std::function<Status()> call;
    const char* program;
    std::vector<std::string> argv;
    const char* refused;
  };
  // Services are named in full with ".service" and run as "sudo systemctl". Connectors pass
  // "tarvo-opcua@<id>" straight to systemctl, and their errors gain a "start unit:" or "stop
  // unit:" prefix.
  const Case cases[] = {
      {"start amqp",
       [] { return startService(config::kAmqpService); },
       "sudo",
       {"systemctl", "start", "tarvo-amqp.service"},
       "exit status 1"},
      {"stop buffer",
       [] { return stopService(config::kBufferService); },
       "sudo",
       {"systemctl", "stop", "tarvo-buffer.service"},
       "exit status 1"},
      {"start influx",
       [] { return startService(config::kInfluxService); },
       "sudo",
       {"systemctl", "start", "tarvo-influx.service"},
       "exit status 1"},
      {"start connector",
       [] { return startOpcuaUnit("3"); },
       "systemctl",
       {"start", "tarvo-opcua@3"},
       "start unit: exit status 1"},
      {"stop connector",
       [] { return stopOpcuaUnit("3"); },
       "systemctl",
       {"stop", "tarvo-opcua@3"},
       "stop unit: exit status 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clearing the log means argvCalls sees only this case's calls.
    std::filesystem::remove(argvLog(c.program));
    // Output on stderr with status 0 still counts as success.
    argvRecorder(c.program, "echo 'asked for a password' >&2");
    EXPECT_THAT(c.call(), IsOk());
    EXPECT_EQ(argvCalls(c.program), std::vector<std::vector<std::string>>{c.argv});
    // Exit status 1 becomes the refusal message, without the printed text.
    argvRecorder(c.program, "echo 'asked for a password' >&2\nexit 1");
    EXPECT_THAT(c.call(), FailsWith(c.refused));
  }
  std::filesystem::remove(argvLog("systemctl"));
  // An id like "../x" is refused as invalid input before any systemctl call, which the empty log
  // then confirms.
  EXPECT_THAT(stopOpcuaUnit("../x"), FailsWithKind(ErrorKind::kInvalidInput));
  EXPECT_TRUE(argvCalls("systemctl").empty());
}

}  // namespace
}  // namespace tarvo::helper
