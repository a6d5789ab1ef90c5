// Settings, restart and log endpoints of the AMQP uplink, buffer and time-series
// services through the real server.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/yaml_tree.hpp"
#include "harness.hpp"

namespace {

using namespace itest;
namespace fs = std::filesystem;

class SettingsTest : public SignedInGatewayTest {
 protected:
  // Every test starts from the sample settings and logs with the default stand-ins.
  void SetUp() override {
    SignedInGatewayTest::SetUp();
    // If the base setup already failed fatally, the files below are not laid out and the test body
    // is left to report that failure.
    if (HasFatalFailure()) return;
    for (const char* name : {"amqpConfig.yaml", "bufferConfig.yaml", "influxConfig.yaml"})
      writeFile(fs::path(kSettingsDir) / name,
                readFile(sourceDir() / "sample/etc/tarvo-gateway" / name));
    for (const char* name : {"amqpLogs.log", "bufferLogs.log"})
      writeFile(fs::path(kLogDir) / name, readFile(sourceDir() / "sample/log" / name));
    // The sudo fake runs its arguments as a command, so a sudo call that wraps systemctl also
    // reaches the systemctl fake; each test can then check both call lists.
    gw().fake("sudo", "exec \"$@\"");
    gw().fake("systemctl", "exit 0");
    // Drops the calls recorded during setup, so every expectation on gw().calls() counts only what
    // the test itself caused.
    gw().clearCalls();
  }

  // Prefixes the service path, so tests write "amqp/config" for "/api/v2/services/amqp/config".
  static Response call(const std::string& method, const std::string& path,
                       const std::string& body = {}) {
    return SignedInGatewayTest::call(method, "/api/v2/services/" + path, body);
  }
  static std::string settings(const std::string& name) {
    return readFile(fs::path(kSettingsDir) / name);
  }
};

TEST_F(SettingsTest, AmqpConfig) {
  auto get = call("GET", "amqp/config");
  EXPECT_EQ(get.status, 200) << get.error;
  EXPECT_EQ(get.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(get.body,
            R"({"message":{"url":{"amqp_protocol":"amqps","amqp_host":"amqp.example.net",)"
            R"("amqp_port":"5671","amqp_user":"gateway","amqp_password":"change-me",)"
            R"("amqp_vhost":"NOT_INITIALIZED"},"debugmode":false,"queue":"gateway-data",)"
            R"("queuewidth":"100","gatewayuid":"NOT_INITIALIZED","pullrate":"500"}})");

  // Adds a key the amqp settings do not name, to show that a PUT keeps unknown keys.
  writeFile(fs::path(kSettingsDir) / "amqpConfig.yaml",
            settings("amqpConfig.yaml") + "retries: 3\n");
  // The PUT replaces every named field: fields absent from the body are written as empty strings,
  // retries survives, keys come out sorted, and the number 5672 is stored as the string "5672".
  auto put = call("PUT", "amqp/config", "queue: q2\nurl:\n  amqp_port: 5672\n");
  EXPECT_EQ(put.status, 200);
  EXPECT_EQ(put.body, R"({"message":"ok"})");
  EXPECT_EQ(settings("amqpConfig.yaml"),
            "debugmode: false\ngatewayuid: \"\"\npullrate: \"\"\nqueue: q2\nqueuewidth: \"\"\n"
            "retries: 3\nurl:\n    amqp_host: \"\"\n    amqp_password: \"\"\n"
            "    amqp_port: \"5672\"\n    amqp_protocol: \"\"\n    amqp_user: \"\"\n"
            "    amqp_vhost: \"\"\n");
  // Saving the amqp settings restarts nothing, unlike the buffer and influx settings.
  EXPECT_TRUE(gw().calls("systemctl").empty());

  // Taken before the two bad PUTs, so the check after them proves neither touched the file.
  const std::string before = settings("amqpConfig.yaml");
  // An absent body is refused as YAML that ends at once.
  auto empty = call("PUT", "amqp/config");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.body, R"({"error":"invalid YAML: EOF"})");
  // "maybe" is no boolean, so decoding debugmode fails and the whole body is refused.
  auto maybe = call("PUT", "amqp/config", "debugmode: maybe");
  EXPECT_EQ(maybe.status, 400);
  EXPECT_EQ(maybe.body,
            R"({"error":"invalid YAML: yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str )"
            R"(`maybe` into a flag"})");
  EXPECT_EQ(settings("amqpConfig.yaml"), before);

  // Without the file, GET answers 500 and logs the same text to stderr, while PUT answers 400 and
  // does not create the file.
  fs::remove(fs::path(kSettingsDir) / "amqpConfig.yaml");
  auto missing = call("GET", "amqp/config");
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(missing.body,
            R"({"error":"Config File \"amqpConfig\" Not Found in \"[/etc/tarvo-gateway]\""})");
  EXPECT_TRUE(gw().waitStderr(R"( Config File "amqpConfig" Not Found in "[/etc/tarvo-gateway]")"));
  EXPECT_EQ(call("PUT", "amqp/config", "queue: q").status, 400);
  EXPECT_FALSE(fs::exists(fs::path(kSettingsDir) / "amqpConfig.yaml"));
}

TEST_F(SettingsTest, BufferConfigRestartsTheService) {
  auto get = call("GET", "buffer/config");
  EXPECT_EQ(get.status, 200);
  // Only fragments are matched because the full buffer body is not pinned; its keys come back in
  // CamelCase although the PUT uses snake_case.
  EXPECT_NE(get.body.find(R"("MemoryBuffer":1024,)"), std::string::npos) << get.body;
  EXPECT_NE(get.body.find(R"("GrpcPort":50100,)"), std::string::npos);

  // The temp category is replaced while the sample's press category stays untouched (see the check
  // after the GET below).
  auto put = call("PUT", "buffer/config",
                  "grpc_port: 50200\nwhitelist_tag_patterns: [x*]\ncategory_patterns:\n"
                  "  temp: [t_*, temp_*]\n");
  EXPECT_EQ(put.status, 200);
  // A successful buffer save answers with an empty body, not {"message":"ok"} as amqp does.
  EXPECT_EQ(put.body, "");
  EXPECT_EQ(gw().calls("sudo"), std::vector<std::string>{"systemctl restart tarvo-buffer.service"});
  EXPECT_EQ(gw().calls("systemctl"), std::vector<std::string>{"restart tarvo-buffer.service"});
  auto after = call("GET", "buffer/config");
  EXPECT_NE(after.body.find(R"("GrpcPort":50200,)"), std::string::npos) << after.body;
  EXPECT_NE(after.body.find(R"("CategoryPatterns":{"press":["p_*","pressure_*"],)"
                            R"("temp":["t_*","temp_*"]})"),
            std::string::npos)
      << after.body;

  // The restart fails: 400 with its text, the new values stay.
  gw().fake("systemctl", "exit 1");
  // The new value is written before the restart, so the restart's failure yields 400 while the GET
  // shows MemoryBuffer 7.
  auto refused = call("PUT", "buffer/config", "memorybuffer: 7");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, R"({"error":"exit status 1"})");
  EXPECT_NE(call("GET", "buffer/config").body.find(R"("MemoryBuffer":7,)"), std::string::npos);

  // A comma string where a list is expected is refused while decoding. The count of two restarts,
  // the first PUT's and the failed one, shows no restart was tried here.
  auto text = call("PUT", "buffer/config", "whitelist_tag_patterns: \"a*,b*\"");
  EXPECT_EQ(text.status, 400);
  EXPECT_TRUE(text.body.starts_with(R"({"error":"invalid YAML: )")) << text.body;
  EXPECT_EQ(gw().calls("systemctl").size(), 2u);

  // With the file gone, the buffer PUT answers 400 with the lookup text, and no restart is
  // attempted.
  fs::remove(fs::path(kSettingsDir) / "bufferConfig.yaml");
  EXPECT_EQ(call("GET", "buffer/config").status, 500);
  auto gone = call("PUT", "buffer/config", "memorybuffer: 1");
  EXPECT_EQ(gone.status, 400);
  EXPECT_EQ(gone.body,
            R"({"error":"Config File \"bufferConfig\" Not Found in \"[/etc/tarvo-gateway]\""})");
  EXPECT_EQ(gw().calls("systemctl").size(), 2u);
}

TEST_F(SettingsTest, InfluxConfigRestartsTheService) {
  auto get = call("GET", "influx/config");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body,
            R"({"message":{"influxdb_name":"gateway","influxdb_url":"http://127.0.0.1:8086",)"
            R"("influxdb_username":"gateway","influxdb_password":"change-me","debugmode":false}})");
  // A JSON object is accepted as the body, since it also parses as YAML flow style.
  auto put = call("PUT", "influx/config", R"({"influxdb_name":"db2","debugmode":true})");
  EXPECT_EQ(put.status, 200);
  EXPECT_EQ(put.body, "");
  EXPECT_EQ(gw().calls("systemctl"), std::vector<std::string>{"restart tarvo-influx.service"});
  EXPECT_NE(settings("influxConfig.yaml").find("influxdb_name: db2\n"), std::string::npos);
}

TEST_F(SettingsTest, RestartsAndLogs) {
  auto amqp = call("POST", "amqp/restart");
  EXPECT_EQ(amqp.status, 200);
  EXPECT_EQ(amqp.body, "");
  EXPECT_EQ(call("POST", "buffer/restart").status, 200);
  // The calls are recorded in the order the restarts were requested.
  EXPECT_EQ(gw().calls("systemctl"), (std::vector<std::string>{"restart tarvo-amqp.service",
                                                               "restart tarvo-buffer.service"}));
  // Here sudo itself fails. A restart endpoint answers 500, where a failed restart after a buffer
  // save gave 400.
  gw().fake("sudo", "exit 1");
  auto refused = call("POST", "buffer/restart");
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body, R"({"error":"exit status 1"})");

  std::string log;
  // 250 CRLF lines, to check that only the last 100 are returned. 250 − 100 + 1 = 151 is the
  // first, the CRs are dropped and no newline follows entry 250.
  for (int i = 1; i <= 250; ++i)
    log += "entry " + std::to_string(i) + "\r\n";
  writeFile(fs::path(kLogDir) / "amqpLogs.log", log);
  auto tail = call("GET", "amqp/logs");
  EXPECT_EQ(tail.status, 200);
  EXPECT_TRUE(tail.body.starts_with(R"({"message":"entry 151\nentry 152\n)")) << tail.body;
  EXPECT_TRUE(tail.body.ends_with(R"(\nentry 250"})")) << tail.body;

  // A missing log answers 500 with the open error's text.
  fs::remove(fs::path(kLogDir) / "bufferLogs.log");
  auto missing = call("GET", "buffer/logs");
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(missing.body, R"({"error":"open /var/log/bufferLogs.log: no such file or directory"})");
}

// One limit for a settings body, at the door and in the binder alike: a body of
// exactly 8 MiB is taken and written, one byte more is refused with 413 before
// any of it is read.
TEST_F(SettingsTest, BodiesUpToTheLimitAreTakenAndOneByteMoreIsRefusedAtTheDoor) {
  // 8 << 20 = 8,388,608 bytes.
  constexpr std::size_t kLimit = 8 << 20;
  // Sized so the whole body "queue: " + value + "\n" is exactly kLimit bytes: 8,388,608 − 8 =
  // 8,388,600 q characters.
  const std::string value(kLimit - std::string("queue: \n").size(), 'q');
  auto whole = call("PUT", "amqp/config", "queue: " + value + "\n");
  EXPECT_EQ(whole.status, 200) << whole.body.substr(0, 200);
  EXPECT_NE(settings("amqpConfig.yaml").find("queue: " + value + "\n"), std::string::npos);

  // A raw socket lets the request declare kLimit + 1 bytes without sending them, so a 413 here can
  // only come from the header.
  RawSocket s;
  ASSERT_TRUE(
      s.send("PUT /api/v2/services/amqp/config HTTP/1.1\r\nHost: x\r\n"
             "Authorization: Bearer " +
             loginToken() + "\r\nContent-Length: " + std::to_string(kLimit + 1) +
             "\r\n\r\n"));  // and not a byte of the body
  // The answer must arrive within 2 s although no body byte was sent.
  auto over = parseResponse(s.readAll(2s));
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, "413 Payload Too Large");
}

// Parallel writes of two files: each file ends as one complete body, valid YAML.
TEST_F(SettingsTest, ConcurrentWritesStayWhole) {
  // 160 requests. (t + i) % 2 sends 10 of each thread's 20 to amqp and 10 to buffer, so each file
  // gets 80 writes.
  constexpr int kThreads = 8, kEach = 20;
  // Shared by all threads, hence atomic.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < kEach; ++i) {
        const std::string m = std::to_string(t) + "-" + std::to_string(i);
        // Every field of one body carries the same marker m, so a file mixing two bodies shows up
        // as mismatched markers.
        Response r = (t + i) % 2 == 0
                         ? call("PUT", "amqp/config",
                                "queue: q" + m + "\nqueuewidth: w" + m + "\npullrate: p" + m +
                                    "\nurl: {amqp_host: h" + m + ", amqp_user: u" + m + "}")
                         : call("PUT", "buffer/config",
                                "namespace: n" + m + "\ncategory_patterns: {c" + m + ": [x" + m +
                                    "]}\nwhitelist_tag_patterns: [w" + m + "]");
        if (r.status != 200) ++failures;
      }
    });
  for (auto& th : threads)
    th.join();
  EXPECT_EQ(failures.load(), 0);

  // Whichever write landed last, its fields must all agree. For example, queue "q3-7" requires
  // queuewidth "w3-7" and amqp_host "h3-7".
  auto amqp = tarvo::yaml::parse(settings("amqpConfig.yaml"));
  ASSERT_TRUE(amqp.has_value()) << settings("amqpConfig.yaml");
  const std::string q = amqp->find("queue")->text;
  ASSERT_TRUE(q.starts_with("q"));
  const std::string m = q.substr(1);
  EXPECT_EQ(amqp->find("queuewidth")->text, "w" + m);
  EXPECT_EQ(amqp->find("pullrate")->text, "p" + m);
  EXPECT_EQ(amqp->find("url")->find("amqp_host")->text, "h" + m);
  EXPECT_EQ(amqp->find("url")->find("amqp_user")->text, "u" + m);

  auto buffer = tarvo::yaml::parse(settings("bufferConfig.yaml"));
  ASSERT_TRUE(buffer.has_value()) << settings("bufferConfig.yaml");
  // A namespace of "n3-7" gives the marker "3-7".
  const std::string n = buffer->find("namespace")->text.substr(1);
  // Whitelist patterns are replaced, not merged, so exactly one item remains.
  ASSERT_EQ(buffer->find("whitelist_tag_patterns")->items.size(), 1u);
  EXPECT_EQ(buffer->find("whitelist_tag_patterns")->items[0].text, "w" + n);
  // Categories accumulate: every body's category is there, each with its own pattern.
  const tarvo::yaml::Node* cats = buffer->find("category_patterns");
  ASSERT_NE(cats, nullptr);
  // The sample's temp and press, plus one distinct c<t>-<i> category for each of the 80 buffer
  // bodies: 2 + 8·20/2 = 82.
  EXPECT_EQ(cats->entries.size(), 2u + kThreads * kEach / 2);
  for (const auto& [name, list] : cats->entries) {
    // These two come from the sample file and do not follow the marker pattern.
    if (name == "temp" || name == "press") continue;
    ASSERT_EQ(list.items.size(), 1u) << name;
    // Category "c3-7" must hold the pattern "x3-7".
    EXPECT_EQ(list.items[0].text, "x" + name.substr(1));
  }
  // No temporary file is left behind.
  for (const auto& e : fs::directory_iterator(kSettingsDir))
    EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
}

}  // namespace
