// Logs that follow live through the real server: the last lines first, lines
// as they are appended, rotation and truncation, the ticket, the bounds on
// followers and on a client that does not read.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "harness.hpp"

namespace {

using namespace itest;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kAmqpLog = fs::path(kLogDir) / "amqpLogs.log";

void append(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::app | std::ios::binary) << text;
}

class LiveLogTest : public SignedInGatewayTest {
 protected:
  void SetUp() override {
    SignedInGatewayTest::SetUp();
    fs::remove(kAmqpLog);
    fs::remove(fs::path(kLogDir) / "amqpLogs.log.1");
  }

  static std::string ticket() {
    auto r = call("POST", "/api/v2/services/logs/ticket");
    EXPECT_EQ(r.status, 200) << r.body;
    // {"message":"<64 hex digits>"}
    return r.body.size() == 78 ? r.body.substr(12, 64) : std::string();
  }

  // The events of a chunked live answer, as far as they have come.
  static std::string events(const std::string& raw) {
    std::string out;
    std::size_t at = raw.find("\r\n\r\n");
    if (at == std::string::npos) return out;
    at += 4;
    while (true) {
      const std::size_t eol = raw.find("\r\n", at);
      if (eol == std::string::npos) break;
      const std::size_t size = std::stoul(raw.substr(at, eol - at), nullptr, 16);
      if (size == 0 || eol + 2 + size > raw.size()) break;
      out += raw.substr(eol + 2, size);
      at = eol + 2 + size + 2;
    }
    return out;
  }

  // One live answer read as it comes.
  struct Follower {
    explicit Follower(const std::string& target, const std::string& from = "127.0.0.1")
        : socket(from) {
      socket.send(requestText("GET", target));
    }
    // Reads until `text` has come (true) or nothing more comes within the bound.
    bool waitFor(std::string_view text, std::chrono::milliseconds bound = 10s) {
      const auto end = std::chrono::steady_clock::now() + bound;
      while (got.find(text) == std::string::npos && events(got).find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= end) return false;
        got += socket.readSome(100ms);
      }
      return true;
    }
    RawSocket socket;
    std::string got;
  };
};

TEST_F(LiveLogTest, LastLinesThenAppendsRotationAndTruncation) {
  append(kAmqpLog, "one\ntwo\r\nthree\n");
  const std::string t = ticket();
  Follower f("/api/v2/services/amqp/logs/live?lines=2&ticket=" + t);
  ASSERT_TRUE(f.waitFor("data: three\n\n")) << f.got;
  EXPECT_TRUE(f.got.starts_with("HTTP/1.1 200 OK\r\n")) << f.got;
  EXPECT_NE(f.got.find("Content-Type: text/event-stream; charset=utf-8\r\n"), std::string::npos);
  EXPECT_TRUE(events(f.got).starts_with("data: two\n\ndata: three\n\n")) << f.got;
  EXPECT_EQ(events(f.got).find("one"), std::string::npos) << f.got;  // the head says 'none'

  append(kAmqpLog, "four\n");
  EXPECT_TRUE(f.waitFor("data: four\n\n")) << f.got;

  // Renamed, written to once more, then a new file under the name.
  fs::rename(kAmqpLog, fs::path(kLogDir) / "amqpLogs.log.1");
  append(fs::path(kLogDir) / "amqpLogs.log.1", "five\n");
  append(kAmqpLog, "six\n");
  EXPECT_TRUE(f.waitFor("data: six\n\n")) << f.got;
  EXPECT_NE(events(f.got).find("data: four\n\ndata: five\n\n: rotated\n\ndata: six\n\n"),
            std::string::npos)
      << f.got;

  fs::resize_file(kAmqpLog, 0);
  EXPECT_TRUE(f.waitFor(": truncated\n\n")) << f.got;
  append(kAmqpLog, "seven\n");
  EXPECT_TRUE(f.waitFor("data: seven\n\n")) << f.got;

  // The ticket opened one answer, and the request log does not show it.
  EXPECT_EQ(http("GET", "/api/v2/services/amqp/logs/live?ticket=" + t).status, 401);
  EXPECT_TRUE(gw().waitStdout("/api/v2/services/amqp/logs/live?lines=2&ticket=*"));
  EXPECT_EQ(gw().stdoutText().find(t), std::string::npos);
}

TEST_F(LiveLogTest, RefusalsComeBeforeAnythingIsOpened) {
  struct Case {
    std::string target;
    int status;
    const char* error;
  };
  append(kAmqpLog, "x\n");
  const Case cases[] = {
      {"/api/v2/services/amqp/logs/live", 401, "missing, used or expired ticket"},
      {"/api/v2/services/amqp/logs/live?ticket=00", 401, "missing, used or expired ticket"},
      {"/api/v2/services/amqp/logs/live?lines=1001&ticket=" + ticket(), 400,
       "lines must be a whole number from 0 to 1000"},
      {"/api/v2/services/opcua/%2E%2E/logs/live?ticket=" + ticket(), 400,
       R"(invalid instance identifier \"..\")"},
      {"/api/v2/services/opcua/77/logs/live?ticket=" + ticket(), 500,
       "open /var/log/opcuaLogs_77.log: no such file or directory"},
  };
  for (const Case& c : cases) {
    auto r = http("GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, std::string(R"({"error":")") + c.error + "\"}") << c.target;
  }
  EXPECT_EQ(http("POST", "/api/v2/services/logs/ticket").status, 401);  // the token is needed
}

// Two hundred followers of one file (the bound from one address) each get a
// line appended once; the next one from that address is refused.
TEST_F(LiveLogTest, TwoHundredFollowersOfOneFile) {
  append(kAmqpLog, "start\n");
  std::vector<std::unique_ptr<Follower>> all;
  for (int i = 0; i < 200; ++i) {
    all.push_back(
        std::make_unique<Follower>("/api/v2/services/amqp/logs/live?lines=1&ticket=" + ticket()));
    ASSERT_TRUE(all.back()->waitFor("data: start\n\n")) << i << ": " << all.back()->got;
  }
  auto refused = http("GET", "/api/v2/services/amqp/logs/live?ticket=" + ticket());
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, R"({"error":"too many log followers"})");
  append(kAmqpLog, "for everyone\n");
  for (auto& f : all)
    EXPECT_TRUE(f->waitFor("data: for everyone\n\n")) << f->got;
  // Gone clients give their seats back, as the server sees their ends.
  all.clear();
  bool admitted = false;
  for (int i = 0; i < 100 && !admitted; ++i) {
    Follower again("/api/v2/services/amqp/logs/live?lines=1&ticket=" + ticket());
    admitted = again.waitFor("data: for everyone\n\n", 100ms);
  }
  EXPECT_TRUE(admitted);
}

// A client that reads nothing is dropped once the log has run far ahead of
// it; the service's memory stays where it was meanwhile.
TEST_F(LiveLogTest, AClientThatDoesNotReadIsDroppedWithMemoryFlat) {
  append(kAmqpLog, "start\n");
  Follower idle("/api/v2/services/amqp/logs/live?lines=1&ticket=" + ticket());
  ASSERT_TRUE(idle.waitFor("data: start\n\n"));
  const long before = gw().statusKib("VmRSS");
  const std::string line(1000, 'x');
  std::string block;
  for (int i = 0; i < 1000; ++i)
    block += line + "\n";
  // 40 MB, far beyond the lag bound and the sockets' buffers.
  for (int i = 0; i < 40; ++i)
    append(kAmqpLog, block);
  EXPECT_TRUE(gw().waitStderr("too far behind the log", 30s)) << gw().stderrText();
  EXPECT_TRUE(idle.socket.closedWithin(30s));
  const long after = gw().statusKib("VmRSS");
  EXPECT_LT(after - before, 8 * 1024) << before << " KiB before, " << after << " KiB after";
}

}  // namespace
