// The front door against what a client on the gateway's network can still try
// once the first limits hold: floods of bodies that never come, huge log tails
// read slowly or not at all, restarts that hang, password guesses through a
// session or spread over many addresses, forms posted by foreign pages, the
// environment of the programs the service runs, the connection limit filled
// with idle sockets, and framing limits within one read. Each test replays the
// probe, bounded, on loopback inside the test's namespaces.

#include <atomic>
#include <boost/json.hpp>
#include <fstream>
#include <thread>

#include "harness.hpp"
#include "wait.hpp"

namespace itest {
namespace {

using tarvo::test::waitFor;

// The address sanitizer's shadow memory and red zones add to what the service
// holds; its quarantine keeps freed blocks resident.
#ifdef __SANITIZE_ADDRESS__
constexpr long kStreamPeakKib = 96 * 1024;
#else
constexpr long kStreamPeakKib = 48 * 1024;
#endif

// Resets the high-water mark of the server's resident memory: the peak from now on.
void clearPeak(const Gateway& gw) {
  std::ofstream("/proc/" + std::to_string(gw.pid()) + "/clear_refs", std::ios::app) << "5";
}

std::string settingsFile(const std::string& name) {
  return readFile(std::string(kSettingsDir) + "/" + name);
}

class DoorProbe : public GatewayTest {};

// ---- 1: bodies that never come, without a token ----

TEST_F(DoorProbe, NoClientWithoutATokenDeniesLogInOrAnAdministratorsWrite) {
  ASSERT_TRUE(allowOpenFiles(4096));
  ASSERT_TRUE(gw.start()) << gw.stderrText();
  const std::string token = loginToken();
  const char* const kFlooders[] = {"127.0.6.1", "127.0.6.2"};

  // The probe as it was: 512 connections from two addresses, each announcing
  // 64 KiB for a page that does not exist and sending none of it. Unmatched
  // routes take 4 KiB: each is refused at once, holding nothing.
  std::vector<std::unique_ptr<RawSocket>> flood;
  for (int i = 0; i < 512; ++i) {
    flood.push_back(std::make_unique<RawSocket>(kFlooders[i % 2]));
    flood.back()->send("POST /no-such-page HTTP/1.1\r\nHost: x\r\nContent-Length: 65536\r\n\r\n");
  }
  int refused = 0;
  for (auto& s : flood)
    refused += parseResponse(s->readAll(5s)).status == 413 ? 1 : 0;
  EXPECT_EQ(refused, 512);
  flood.clear();
  // The server lets go of each refused connection when it sees the client's
  // close; until then that connection still counts against its address.
  ASSERT_TRUE(waitFor([&] { return gw.serverConnections() == 0; }, 30s)) << gw.serverConnections();

  // Within the small limit they can be held: the page and the log-in itself,
  // 4 KiB announced, none sent, on every connection the two addresses may have.
  for (int i = 0; i < 512; ++i) {
    flood.push_back(std::make_unique<RawSocket>(kFlooders[i % 2]));
    flood.back()->send(
        std::string(i % 4 == 0 ? "POST /api/v2/system/login" : "POST /no-such-page") +
        " HTTP/1.1\r\nHost: x\r\nContent-Length: 4096\r\n\r\n");
  }
  ASSERT_TRUE(waitFor([&] { return gw.serverConnections() >= 512; }, 30s))
      << gw.serverConnections();
  // While they hold, log-in and an administrator's settings write (a body far
  // beyond the small limit) go through from another address.
  auto in =
      requestFrom("127.0.6.3", "POST", "/api/v2/system/login", {}, credentials(kAdminPassword));
  EXPECT_EQ(in.status, 200) << in.body;
  const std::string write = "# " + std::string(60'000, 'x') + "\nqueue: q-during-the-flood\n";
  auto put = requestFrom("127.0.6.3", "PUT", "/api/v2/services/amqp/config", bearer(token), write);
  EXPECT_EQ(put.status, 200) << put.body;
  EXPECT_NE(settingsFile("amqpConfig.yaml").find("q-during-the-flood"), std::string::npos);
  // The flood is still there, unanswered.
  EXPECT_GE(gw.serverConnections(), 512);
  EXPECT_EQ(flood.front()->unread(), 0u);
  EXPECT_EQ(flood.back()->unread(), 0u);
}

// ---- 2: a log tail of long lines ----

// The answer's expected bytes, produced in order: {"message":"..."} of `lines`
// lines of `length` bytes 0x01 each (\u0001 once escaped), joined by \n.
class ExpectedTail {
 public:
  ExpectedTail(std::uint64_t lines, std::uint64_t length) : lines_(lines), length_(length) {
    for (int i = 0; i < 1 << 16; ++i)
      escapes_ += R"(\u0001)";
  }
  // Each line with what follows it: its separator, or the end of the message.
  std::uint64_t size() const { return 12 + lines_ * (length_ * 6 + 2); }

  // The next n bytes (fewer at the end).
  std::string next(std::size_t n) {
    std::string out;
    while (out.size() < n && at_ < size()) {
      const std::size_t want = n - out.size();
      std::string_view piece;
      if (at_ < 12) {
        piece = std::string_view(R"({"message":")").substr(at_);
      } else {
        const std::uint64_t perLine = length_ * 6 + 2;
        const std::uint64_t line = (at_ - 12) / perLine, in = (at_ - 12) % perLine;
        if (in < length_ * 6) {
          piece = std::string_view(escapes_).substr(in % 6);
          piece = piece.substr(0, std::min<std::uint64_t>(piece.size(), length_ * 6 - in));
        } else {
          piece = std::string_view(line + 1 < lines_ ? R"(\n)" : R"("})").substr(in - length_ * 6);
        }
      }
      piece = piece.substr(0, want);
      out += piece;
      at_ += piece.size();
    }
    return out;
  }

 private:
  const std::uint64_t lines_, length_;
  std::uint64_t at_ = 0;
  std::string escapes_;
};

TEST_F(DoorProbe, ALogTailOfLongLinesIsStreamedWithMemoryBounded) {
  constexpr std::size_t kLines = 100, kLength = (1 << 20) - 2;  // the longest lines allowed
  {
    std::string log;
    log.reserve(kLines * (kLength + 1));
    for (std::size_t i = 0; i < kLines; ++i)
      log += std::string(kLength, '\x01') + "\n";
    writeFile(std::string(kLogDir) + "/amqpLogs.log", log);
  }
  ASSERT_TRUE(gw.start()) << gw.stderrText();
  const std::string token = loginToken();
  const std::string request =
      "GET /api/v2/services/amqp/logs HTTP/1.0\r\nAuthorization: Bearer " + token + "\r\n\r\n";

  // Four clients that never read: each holds a window of the answer, no more.
  clearPeak(gw);
  long before = gw.statusKib("VmHWM");
  {
    std::vector<std::unique_ptr<RawSocket>> stalled;
    for (int i = 0; i < 4; ++i) {
      stalled.push_back(std::make_unique<RawSocket>());
      stalled.back()->send(request);
    }
    // Held back: what reached the clients stops growing (the socket buffers are
    // full and the service waits for them).
    std::size_t got = 0;
    EXPECT_TRUE(waitFor(
        [&] {
          std::size_t now = 0;
          for (auto& s : stalled)
            now += s->unread();
          const bool still = now > 0 && now == got;
          got = now;
          std::this_thread::sleep_for(300ms);
          return still;
        },
        30s));
    EXPECT_LT(got, 64u << 20) << "bytes sent to clients that read nothing";
    EXPECT_LT(gw.statusKib("VmHWM") - before, kStreamPeakKib) << "KiB more at the peak";
    // Log-in and the quick routes are not held up by them.
    EXPECT_EQ(http("GET", "/api/v2/system/ping").status, 200);
    EXPECT_EQ(http("GET", "/api/v2/services/amqp/config", bearer(token)).status, 200);
  }

  // One client that reads it all: the same bytes as the message written whole,
  // with memory as flat.
  ASSERT_TRUE(waitFor([&] { return gw.serverConnections() == 0; }, 60s));
  clearPeak(gw);
  before = gw.statusKib("VmHWM");
  RawSocket reader;
  ASSERT_TRUE(reader.send(request));
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos) {
    std::string chunk = reader.readSome(10s, 1);
    ASSERT_FALSE(chunk.empty()) << head;
    head += chunk;
  }
  EXPECT_TRUE(head.starts_with("HTTP/1.0 200 OK\r\n")) << head;
  EXPECT_NE(head.find("Content-Type: application/json; charset=utf-8\r\n"), std::string::npos);
  ExpectedTail expected(kLines, kLength);
  std::uint64_t received = 0;
  bool same = true;
  for (;;) {
    std::string chunk = reader.readSome(10s, 1 << 20);
    if (chunk.empty()) break;
    received += chunk.size();
    if (same && chunk != expected.next(chunk.size())) same = false;
  }
  EXPECT_EQ(received, expected.size());
  EXPECT_TRUE(same) << "the answer differs from the message written whole";
  EXPECT_LT(gw.statusKib("VmHWM") - before, kStreamPeakKib) << "KiB more at the peak";
}

// ---- 3: restarts that hang ----

TEST_F(DoorProbe, HungRestartsTakeNoWorkerThatLogInOrReadsNeed) {
  ASSERT_TRUE(allowOpenFiles(8192));
  const std::string release = (gw.workDir() / "release").string();
  gw.fake("systemctl", "while [ ! -e '" + release + "' ]; do sleep 0.05; done");
  ASSERT_TRUE(gw.start()) << gw.stderrText();
  const std::string token = loginToken();
  // 600 restarts from six addresses, each waiting for the service manager.
  std::vector<std::unique_ptr<RawSocket>> restarts;
  for (int i = 0; i < 600; ++i) {
    restarts.push_back(std::make_unique<RawSocket>("127.0.7." + std::to_string(1 + i % 6)));
    restarts.back()->send(requestText("POST", "/api/v2/services/amqp/restart", bearer(token), ""));
  }
  // The waiting lane runs 128 of them; the rest wait their turn.
  ASSERT_TRUE(waitFor([&] { return gw.calls("systemctl").size() >= 128; }, 60s))
      << gw.calls("systemctl").size();
  // Log-in from another address, token checks, reads and a settings write go on.
  auto in =
      requestFrom("127.0.7.9", "POST", "/api/v2/system/login", {}, credentials(kAdminPassword));
  EXPECT_EQ(in.status, 200) << in.body;
  EXPECT_EQ(requestFrom("127.0.7.9", "GET", "/api/v2/services/amqp/config", bearer(token)).status,
            200);
  EXPECT_EQ(requestFrom("127.0.7.9", "GET", "/api/v2/system/ping").status, 200);
  auto put = requestFrom("127.0.7.9", "PUT", "/api/v2/services/amqp/config", bearer(token),
                         "queue: q-while-restarts-hang\n");
  EXPECT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(gw.calls("systemctl").size(), 128u);

  writeFile(release, "");
  int done = 0;
  for (auto& r : restarts)
    done += parseResponse(r->readAll(30s)).status == 200 ? 1 : 0;
  EXPECT_EQ(done, 600);
}

TEST_F(DoorProbe, AHungRestartHoldsUpNoOtherSettingsWrite) {
  const std::string release = (gw.workDir() / "release").string();
  gw.fake("systemctl", "while [ ! -e '" + release + "' ]; do sleep 0.05; done");
  ASSERT_TRUE(gw.start()) << gw.stderrText();
  const std::string token = loginToken();
  // A connector's settings write whose restart hangs...
  RawSocket connector;
  connector.send(requestText("PUT", "/api/v2/services/opcua/1/config", bearer(token),
                             "description: written before the restart\n"));
  ASSERT_TRUE(waitFor([&] { return gw.calls("systemctl").size() == 1; }, 10s));
  // ...has written its file, and released the settings lock before restarting.
  EXPECT_NE(settingsFile("opcuaConfig_1.yaml").find("written before the restart"),
            std::string::npos);
  auto put = requestFrom("127.0.0.1", "PUT", "/api/v2/services/amqp/config", bearer(token),
                         "queue: q-beside-a-hung-restart\n");
  EXPECT_EQ(put.status, 200) << put.body;
  EXPECT_NE(settingsFile("amqpConfig.yaml").find("q-beside-a-hung-restart"), std::string::npos);
  // Another write that restarts writes its file as well, its restart waiting too.
  RawSocket buffer;
  buffer.send(
      requestText("PUT", "/api/v2/services/buffer/config", bearer(token), "memorybuffer: 4242\n"));
  EXPECT_TRUE(waitFor(
      [&] { return settingsFile("bufferConfig.yaml").find("4242") != std::string::npos; }, 10s));
  writeFile(release, "");
  EXPECT_EQ(parseResponse(connector.readAll(10s)).status, 200);
  EXPECT_EQ(parseResponse(buffer.readAll(10s)).status, 200);
}

// ---- 4 and 5: the password change ----

TEST_F(DoorProbe, WrongCurrentPasswordsOfThePasswordChangeAreThrottled) {
  ASSERT_TRUE(gw.start()) << gw.stderrText();
  const std::string token = loginToken();
  auto change = [&](const std::string& current) {
    return requestFrom("127.0.8.1", "PUT", "/api/v2/system/admin/password", bearer(token),
                       boost::json::serialize(boost::json::object{
                           {"password", current}, {"newPassword", "a-new-password"}}));
  };
  for (int i = 0; i < 5; ++i) {
    auto r = change("guess-" + std::to_string(i));
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, R"({"error":"incorrect current password"})");
  }
  for (const std::string& current : {std::string("guess-5"), std::string(kAdminPassword)}) {
    auto r = change(current);
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(r.body, R"({"error":"too many failed log-ins"})");
    EXPECT_FALSE(r.header("Retry-After").empty());
  }
  // The same count as the log-in's: that address cannot log in either.
  EXPECT_EQ(
      requestFrom("127.0.8.1", "POST", "/api/v2/system/login", {}, credentials(kAdminPassword))
          .status,
      429);
  // The password is unchanged; another address goes on.
  EXPECT_EQ(
      requestFrom("127.0.8.2", "POST", "/api/v2/system/login", {}, credentials(kAdminPassword))
          .status,
      200);
}

TEST_F(DoorProbe, AnEmptyOrShortNewPasswordIsRefused) {
  ASSERT_TRUE(gw.start()) << gw.stderrText();
  const std::string token = loginToken();
  for (const char* next : {"", "a", "1234567"}) {
    SCOPED_TRACE(next);
    auto r = http("PUT", "/api/v2/system/admin/password", bearer(token),
                  boost::json::serialize(
                      boost::json::object{{"password", kAdminPassword}, {"newPassword", next}}));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"error":"new password must have at least 8 characters"})");
  }
  EXPECT_EQ(http("POST", "/api/v2/system/login", {}, credentials("")).status, 401);
  EXPECT_EQ(http("POST", "/api/v2/system/login", {}, credentials(kAdminPassword)).status, 200);
}

// ---- 6: a locked address, and guesses spread over many addresses ----

TEST_F(DoorProbe, ALockedAddressOutlivesTenThousandOthersAndSpreadGuessesAreBraked) {
  ASSERT_TRUE(gw.start()) << gw.stderrText();
  ASSERT_FALSE(loginToken().empty());  // 127.0.0.1 has passed a check
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(
        requestFrom("127.0.9.1", "POST", "/api/v2/system/login", {}, credentials("wrong")).status,
        401);
  const auto locked = std::chrono::steady_clock::now();
  EXPECT_EQ(
      requestFrom("127.0.9.1", "POST", "/api/v2/system/login", {}, credentials("wrong")).status,
      429);

  // One wrong password each from 10,050 other addresses, four at a time.
  constexpr int kOthers = 10'050, kThreads = 4;
  std::atomic<int> guesses{0}, braked{0}, other{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = t; i < kOthers; i += kThreads) {
        const std::string from =
            "127.1." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250);
        const int status =
            requestFrom(from, "POST", "/api/v2/system/login", {}, credentials("wrong")).status;
        (status == 401 ? guesses : status == 429 ? braked : other)++;
      }
    });
  for (auto& t : threads)
    t.join();
  const auto elapsed = std::chrono::steady_clock::now() - locked;
  EXPECT_EQ(other.load(), 0);
  // Fifty failures engage the brake (five of them the locked address's); then
  // all unknown addresses share one attempt per 12 s. Attempts already under
  // way when it engages still end.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  EXPECT_LE(guesses.load(), 45 + kThreads + 1 + seconds / 12) << seconds << " s";
  EXPECT_GE(braked.load(), kOthers - 45 - kThreads - 1 - seconds / 12);

  // The locked address is still locked, for what is left of its minute.
  auto again =
      requestFrom("127.0.9.1", "POST", "/api/v2/system/login", {}, credentials(kAdminPassword));
  if (elapsed < 55s) {
    EXPECT_EQ(again.status, 429);
    const int left =
        std::stoi(again.header("Retry-After").empty() ? "0" : again.header("Retry-After"));
    EXPECT_GE(left, 60 - seconds - 2);
    EXPECT_LE(left, 60 - seconds + 1);
  }
  // The administrator's address, known from its log-in, is not held by the brake.
  EXPECT_EQ(http("POST", "/api/v2/system/login", {}, credentials(kAdminPassword)).status, 200);
}

// ---- 7: a foreign page's form ----

TEST_F(DoorProbe, AForeignPagesFormIsRefusedBeforeItCounts) {
  ASSERT_TRUE(gw.start()) << gw.stderrText();
  const std::string token = loginToken();
  const Headers form = {{"Origin", "http://evil.example"}, {"Content-Type", "text/plain"}};
  for (int i = 0; i < 5; ++i) {
    auto r = requestFrom("127.0.10.1", "POST", "/api/v2/system/login", form,
                         R"({"username":"admin","password":"x","z":"="})");
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, R"({"error":"cross-origin request refused"})");
  }
  // Nothing was counted: the administrator's own log-in from the same browser
  // (its page sends its own origin) goes through.
  auto own = requestFrom("127.0.10.1", "POST", "/api/v2/system/login",
                         {{"Origin", "http://127.0.0.1"}}, credentials(kAdminPassword));
  EXPECT_EQ(own.status, 200) << own.body;
  // A state change with a session, asked for by a foreign page: refused, nothing written.
  const std::string before = settingsFile("amqpConfig.yaml");
  Headers foreign = bearer(token);
  foreign.emplace_back("Origin", "http://evil.example");
  EXPECT_EQ(requestFrom("127.0.10.1", "PUT", "/api/v2/services/amqp/config", foreign,
                        "queue: from-a-foreign-page\n")
                .status,
            403);
  EXPECT_EQ(settingsFile("amqpConfig.yaml"), before);
  // The page reached through a proxy in front, which names the host it was asked for.
  Headers proxied = bearer(token);
  proxied.emplace_back("Origin", "http://gateway.example:8080");
  proxied.emplace_back("X-Forwarded-Host", "gateway.example:8080");
  EXPECT_EQ(requestFrom("127.0.10.1", "PUT", "/api/v2/services/amqp/config", proxied,
                        "queue: through-a-proxy\n")
                .status,
            200);
  // Reads, and callers without Origin (scripts, curl), are not affected.
  EXPECT_EQ(requestFrom("127.0.10.1", "GET", "/api/v2/services/amqp/config", foreign).status, 200);
  EXPECT_EQ(requestFrom("127.0.10.1", "PUT", "/api/v2/services/amqp/config", bearer(token),
                        "queue: from-a-script\n")
                .status,
            200);
}

// ---- 8: the environment of the programs the service runs ----

TEST_F(DoorProbe, ProgramsTheServiceRunsDoNotInheritItsSecrets) {
  const std::string seen = (gw.workDir() / "ping.env").string();
  gw.fake("ping", "env > '" + seen + "'");
  // The secrets from the environment and from .env alike.
  ASSERT_TRUE(gw.start({.env = {{"ITEST_MARK", "kept"}},
                        .unset = {"ADMIN_PASSWORD"},
                        .dotenv = std::string("ADMIN_PASSWORD=") + kAdminPassword + "\n"}))
      << gw.stderrText();
  const std::string token = loginToken();
  auto r = http("POST", "/api/v2/system/networks/cmd/ping", bearer(token), "\"127.0.0.1\"");
  EXPECT_EQ(r.status, 200) << r.body;
  const std::string env = readFile(seen);
  EXPECT_EQ(env.find("SERVER_SECRET="), std::string::npos) << env;
  EXPECT_EQ(env.find("ADMIN_PASSWORD="), std::string::npos) << env;
  EXPECT_EQ(env.find(kServerSecret), std::string::npos);
  EXPECT_EQ(env.find(kAdminPassword), std::string::npos);
  // The rest stays: the programs rely on it.
  EXPECT_NE(env.find("ITEST_MARK=kept\n"), std::string::npos) << env;
  EXPECT_NE(env.find("PATH=" + gw.binDir().string()), std::string::npos) << env;
}

// ---- 9: the connection limit filled with idle sockets ----

TEST_F(DoorProbe, AtTheConnectionLimitIdleConnectionsMakeRoomOldestFirst) {
  // 400 open files: a limit of 300 connections.
  ASSERT_TRUE(gw.start({.openFiles = 400})) << gw.stderrText();
  ASSERT_TRUE(waitFor([&] { return gw.serverConnections() == 0; }, 10s));
  std::vector<std::unique_ptr<RawSocket>> idle;
  for (int i = 0; i < 300; ++i) {
    idle.push_back(std::make_unique<RawSocket>("127.0.11." + std::to_string(1 + i / 100)));
    ASSERT_TRUE(idle.back()->connected());
    // One at a time, so that they wait in the order they came.
    ASSERT_TRUE(waitFor([&] { return gw.serverConnections() == i + 1; }, 10s)) << i;
  }
  // New clients from another address are served; each takes the place of the
  // connection that has waited longest, and stays.
  std::vector<std::unique_ptr<RawSocket>> fresh;
  for (int k = 0; k < 3; ++k) {
    fresh.push_back(std::make_unique<RawSocket>("127.0.11.9"));
    ASSERT_TRUE(fresh.back()->send("GET /api/v2/system/ping HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(parseResponse(fresh.back()->readSome(5s)).status, 200) << k;
    EXPECT_TRUE(idle[k]->closedWithin(5s)) << k;
  }
  // The others are still open and served.
  ASSERT_TRUE(idle[3]->send("GET /api/v2/system/ping HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(parseResponse(idle[3]->readSome(5s)).status, 200);
  ASSERT_TRUE(idle.back()->send("GET /api/v2/system/ping HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(parseResponse(idle.back()->readSome(5s)).status, 200);
}

// ---- 10: framing limits within one read ----

TEST_F(DoorProbe, ChunkExtensionsAndTrailersAreLimitedWithinOneRead) {
  ASSERT_TRUE(gw.start()) << gw.stderrText();
  const std::string head =
      "POST /api/v2/system/login HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  const std::string body = credentials(kAdminPassword);
  char size[16];
  std::snprintf(size, sizeof size, "%zx", body.size());
  struct Case {
    const char* name;
    std::string wire;
    int status;
  } cases[] = {
      {"an extension of 5,000 bytes",
       head + size + ";e=" + std::string(5000, 'x') + "\r\n" + body + "\r\n0\r\n\r\n", 400},
      {"a trailer of 6,000 bytes",
       head + size + "\r\n" + body + "\r\n0\r\nX-Trailer: " + std::string(6000, 'y') + "\r\n\r\n",
       400},
      {"both small", head + size + ";e=1\r\n" + body + "\r\n0\r\nX-Trailer: y\r\n\r\n", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawSocket s;
    ASSERT_TRUE(s.send(c.wire));  // one write of less than a read
    auto r = parseResponse(s.readAll(5s));
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 400) {
      EXPECT_EQ(r.body, "400 Bad Request");
    }
  }
}

}  // namespace
}  // namespace itest
