// The settings, restart and log handlers, with a stand-in sudo.
#include <gtest/gtest.h>

#include "common/envelope.hpp"
#include "common/http.hpp"
#include "handler/amqp.hpp"
#include "handler/buffer.hpp"
#include "handler/influx.hpp"
#include "settings_fixture.hpp"
#include "stderr_capture.hpp"

namespace {

using namespace tarvo;
using settings_test::SettingsDir;

// The fixture's settings and log directories and its recorded sudo calls back each test. Handlers
// are invoked directly, without a server.
class Handlers : public SettingsDir {
 protected:
  // A request is built carrying only a body. The handler runs synchronously and the response it
  // filled is returned.
  http::Response call(void (*handler)(http::Request&, http::Response&), std::string body = {}) {
    http::Request req;
    req.body = std::move(body);
    http::Response res;
    handler(req, res);
    return res;
  }
  static std::string type(const http::Response& r) {
    return std::string(r.header("Content-Type").value_or(""));
  }
};

TEST_F(Handlers, AmqpConfigRoundTrip) {
  put("amqpConfig.yaml",
      "url:\n  amqp_host: b\n  amqp_port: 5671\ndebugmode: true\nqueue: q\nretries: 3\n");
  auto get = call(handler::AmqpGetConfig);
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(type(get), "application/json; charset=utf-8");
  const std::string message =
      R"({"url":{"amqp_protocol":"","amqp_host":"b","amqp_port":"5671","amqp_user":"",)"
      R"("amqp_password":"","amqp_vhost":""},"debugmode":true,"queue":"q","queuewidth":"",)"
      R"("gatewayuid":"","pullrate":""})";
  // The GET answer wraps the record under "message". Its keys are the lower-case file keys, so the
  // same JSON can be sent back as a set body, which the next call does.
  EXPECT_EQ(get.body, R"({"message":)" + message + "}");

  // The GET answer sent back as a body writes the same values.
  const std::string before = this->get("amqpConfig.yaml");
  auto same = call(handler::AmqpSetConfig, message);
  EXPECT_EQ(same.status, 200);
  EXPECT_EQ(same.body, R"({"message":"ok"})");
  EXPECT_EQ(call(handler::AmqpGetConfig).body, get.body);

  // A set rewrites the whole file. Fields the body leaves out go back to their defaults, as
  // debugmode and the url fields do here, while the unknown key "retries" is kept. Keys come out
  // sorted, nested ones indented four spaces, and empty strings quoted.
  auto put2 = call(handler::AmqpSetConfig, "queue: q2");
  EXPECT_EQ(put2.status, 200);
  EXPECT_EQ(this->get("amqpConfig.yaml"),
            "debugmode: false\ngatewayuid: \"\"\npullrate: \"\"\nqueue: q2\nqueuewidth: \"\"\n"
            "retries: 3\nurl:\n    amqp_host: \"\"\n    amqp_password: \"\"\n    amqp_port: \"\"\n"
            "    amqp_protocol: \"\"\n    amqp_user: \"\"\n    amqp_vhost: \"\"\n");
  EXPECT_TRUE(sudoCalls().empty());  // the uplink is not restarted
}

// A missing file answers 500 with the message JSON-escaped and logs it once. The log line has a
// 20-character "YYYY/MM/DD HH:MM:SS " prefix, so the text starts at index 20.
TEST_F(Handlers, AmqpConfigFailures) {
  std::string logged;
  http::Response missing;
  {
    tarvo::test::StderrCapture err;
    missing = call(handler::AmqpGetConfig);
    logged = err.text();
  }
  const std::string notFound =
      "Config File \"amqpConfig\" Not Found in \"[" + dir().string() + "]\"";
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(missing.body, R"({"error":")" +
                              std::string("Config File \\\"amqpConfig\\\" Not Found in \\\"[") +
                              dir().string() + R"(]\""})");
  // One standard log line: "YYYY/MM/DD HH:MM:SS <text>\n".
  ASSERT_EQ(logged.size(), 20 + notFound.size() + 1) << logged;
  EXPECT_EQ(logged.substr(20), notFound + "\n");
  EXPECT_EQ(logged[4], '/');
  EXPECT_EQ(logged[13], ':');

  // Setting into a missing file answers 400 and creates no file.
  auto putMissing = call(handler::AmqpSetConfig, "queue: q");
  EXPECT_EQ(putMissing.status, 400);
  EXPECT_TRUE(listing().empty());

  // An empty or invalid body answers 400 and leaves the file byte for byte as it was.
  put("amqpConfig.yaml", "queue: q\n");
  auto empty = call(handler::AmqpSetConfig, "");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.body, R"({"error":"invalid YAML: EOF"})");
  auto maybe = call(handler::AmqpSetConfig, "debugmode: maybe");
  EXPECT_EQ(maybe.status, 400);
  EXPECT_NE(maybe.body.find("line 1: cannot unmarshal"), std::string::npos) << maybe.body;
  EXPECT_EQ(get("amqpConfig.yaml"), "queue: q\n");
}

TEST_F(Handlers, BufferConfig) {
  put("bufferConfig.yaml",
      "memorybuffer: 1024\ngrpc_port: 50100\ncategory_patterns:\n  temp: [a]\n  press: [p_*]\n"
      "whitelist_tag_patterns: \"a*,b*\"\n");
  // The buffer GET uses capitalised field names. The comma-joined whitelist string in the file is
  // split into a list, and categories appear in key order.
  auto get = call(handler::BufferGetConfig);
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(
      get.body,
      R"({"message":{"MemoryBuffer":1024,"PersistanceBuffer":0,"DebugMode":false,)"
      R"("ValueThreshold":0,"BlockCacheSize":0,"GrpcPort":50100,"Namespace":"",)"
      R"("WhiteListTagPatterns":["a*","b*"],"CategoryPatterns":{"press":["p_*"],"temp":["a"]},)"
      R"("HealthCheck":false}})");

  // Categories the body does not name stay; the service is restarted.
  auto set = call(handler::BufferSetConfig, "grpc_port: 50200\ncategory_patterns: {temp: [t_*]}");
  // Unlike the AMQP set, a successful buffer set answers 200 with no body and no Content-Type, and
  // it restarts the buffer service through sudo.
  EXPECT_EQ(set.status, 200);
  EXPECT_EQ(set.body, "");
  EXPECT_FALSE(set.header("Content-Type").has_value());
  EXPECT_EQ(sudoCalls(), std::vector<std::string>{"systemctl restart tarvo-buffer.service"});
  auto after = call(handler::BufferGetConfig);
  EXPECT_NE(after.body.find(R"("GrpcPort":50200)"), std::string::npos);
  EXPECT_NE(after.body.find(R"("CategoryPatterns":{"press":["p_*"],"temp":["t_*"]})"),
            std::string::npos);
  EXPECT_NE(after.body.find(R"("WhiteListTagPatterns":[])"), std::string::npos);

  // A failed restart answers 400 with the runner's text; the file holds the new values.
  sudo(1);
  auto refused = call(handler::BufferSetConfig, "memorybuffer: 7");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, R"({"error":"exit status 1"})");
  EXPECT_NE(call(handler::BufferGetConfig).body.find(R"("MemoryBuffer":7)"), std::string::npos);

  // A body refused at binding never reaches the restart. The recorded sudo calls stay at the two
  // made so far.
  auto badBody = call(handler::BufferSetConfig, "whitelist_tag_patterns: \"a*,b*\"");
  EXPECT_EQ(badBody.status, 400);
  EXPECT_TRUE(badBody.body.starts_with(R"({"error":"invalid YAML: )"));
  EXPECT_EQ(sudoCalls().size(), 2u);
}

TEST_F(Handlers, BufferAbsentListsAreNullAndMissingFileRestartsNothing) {
  // Lists and maps absent from the file come out as JSON null, not as empty values.
  put("bufferConfig.yaml", "namespace: n\n");
  EXPECT_NE(call(handler::BufferGetConfig)
                .body.find(R"("WhiteListTagPatterns":null,"CategoryPatterns":null)"),
            std::string::npos);

  std::filesystem::remove(dir() / "bufferConfig.yaml");
  auto get = call(handler::BufferGetConfig);
  EXPECT_EQ(get.status, 500);
  EXPECT_NE(get.body.find("Config File \\\"bufferConfig\\\" Not Found"), std::string::npos);
  // Setting into a missing file gives the same error body as GET, but status 400. It writes
  // nothing and restarts nothing.
  auto set = call(handler::BufferSetConfig, "memorybuffer: 1");
  EXPECT_EQ(set.status, 400);
  EXPECT_EQ(set.body, get.body);
  EXPECT_TRUE(listing().empty());
  EXPECT_TRUE(sudoCalls().empty());
}

TEST_F(Handlers, InfluxConfig) {
  put("influxConfig.yaml", "influxdb_name: db\ninfluxdb_url: http://x:8086\nretention: 7d\n");
  // The influx record is answered under lower-case file keys, as the AMQP one is.
  auto get = call(handler::InfluxGetConfig);
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, R"({"message":{"influxdb_name":"db","influxdb_url":"http://x:8086",)"
                      R"("influxdb_username":"","influxdb_password":"","debugmode":false}})");
  // Fields the body leaves out are reset to defaults, so influxdb_url becomes empty, while the
  // unknown key "retention" survives. The influx service is restarted.
  auto set = call(handler::InfluxSetConfig, R"({"influxdb_name":"db2","debugmode":true})");
  EXPECT_EQ(set.status, 200);
  EXPECT_EQ(set.body, "");
  EXPECT_EQ(sudoCalls(), std::vector<std::string>{"systemctl restart tarvo-influx.service"});
  EXPECT_EQ(this->get("influxConfig.yaml"),
            "debugmode: true\ninfluxdb_name: db2\ninfluxdb_password: \"\"\ninfluxdb_url: \"\"\n"
            "influxdb_username: \"\"\nretention: 7d\n");

  sudo(1);
  // "no" is accepted as a flag here, so the call gets as far as the restart, which fails with the
  // runner's text.
  EXPECT_EQ(call(handler::InfluxSetConfig, "debugmode: no").body, R"({"error":"exit status 1"})");
  std::filesystem::remove(dir() / "influxConfig.yaml");
  EXPECT_EQ(call(handler::InfluxGetConfig).status, 500);
}

TEST_F(Handlers, RestartsAndLogs) {
  // Restart handlers answer 200 with an empty body. When sudo fails they answer 500, not the 400 a
  // failed set gives.
  EXPECT_EQ(call(handler::AmqpRestartService).status, 200);
  EXPECT_EQ(call(handler::BufferRestartService).body, "");
  EXPECT_EQ(sudoCalls(), (std::vector<std::string>{"systemctl restart tarvo-amqp.service",
                                                   "systemctl restart tarvo-buffer.service"}));
  sudo(1);
  auto refused = call(handler::AmqpRestartService);
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body, R"({"error":"exit status 1"})");
  EXPECT_EQ(call(handler::BufferRestartService).status, 500);

  tarvo::test::put(logDir() / "amqpLogs.log", "one\r\ntwo <b>\nthree");
  auto logs = call(handler::AmqpGetLogs);
  EXPECT_EQ(logs.status, 200);
  EXPECT_EQ(logs.body, R"({"message":"one\ntwo \u003cb\u003e\nthree"})");

  std::string many;
  for (int i = 1; i <= 250; ++i)
    many += "line " + std::to_string(i) + "\n";
  tarvo::test::put(logDir() / "bufferLogs.log", many);
  auto tail = call(handler::BufferGetLogs);
  EXPECT_TRUE(tail.body.starts_with(R"({"message":"line 151\nline 152)")) << tail.body;
  EXPECT_TRUE(tail.body.ends_with(R"(line 250"})"));

  std::filesystem::remove(logDir() / "bufferLogs.log");
  auto missing = call(handler::BufferGetLogs);
  EXPECT_EQ(missing.status, 500);
  // A missing log gives 500 with the open error naming the full path.
  EXPECT_EQ(missing.body, R"({"error":"open )" + (logDir() / "bufferLogs.log").string() +
                              R"(: no such file or directory"})");
}

// A tail far larger than one piece of a streamed answer is written in pieces;
// together they are exactly the message written whole, whatever the lines hold.
TEST_F(Handlers, ALargeLogTailIsTheWholeMessageInPieces) {
  // Each line grows by 37 items, so the total is well over a megabyte. Only lines from index 20 on
  // are expected, the last 100, joined by \n whatever their original ending.
  std::string log, lines;
  for (int i = 0; i < 120; ++i) {
    // Escapes six times their size, characters of two to four bytes across
    // every cut, bytes that are no UTF-8, carriage returns.
    std::string line = "line " + std::to_string(i) + " ";
    for (int k = 0; k < 2000 + 37 * i; ++k) {
      static const char* const kBits[] = {
          "\x01", "<",    "\xC3\xA9", "\xE2\x80\xA8", "\xF0\x9F\x98\x80",
          "\xFF", "\x80", "x",        "\"",           "\xE2\x82"};
      // The (k * 7 + i) % 10 choice shifts the sequence from line to line. This lets multi-byte
      // characters and escapes fall on different piece boundaries.
      line += kBits[(k * 7 + i) % 10];
    }
    log += line + (i % 3 == 0 ? "\r\n" : "\n");
    if (i >= 20) lines += (lines.empty() ? "" : "\n") + line;
  }
  tarvo::test::put(logDir() / "amqpLogs.log", log);
  auto answer = call(handler::AmqpGetLogs);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.header("Content-Type"), "application/json; charset=utf-8");
  // The expected bytes come from replyMessage writing the same lines as one message. The streamed
  // answer must equal it exactly.
  http::Response whole;
  http::replyMessage(whole, 200, boost::json::string_view(lines));
  EXPECT_GT(whole.body.size(), 1u << 20);  // many pieces of 64 KiB
  EXPECT_TRUE(answer.body == whole.body)
      << "answers of " << answer.body.size() << " and " << whole.body.size() << " bytes differ";
}

}  // namespace
