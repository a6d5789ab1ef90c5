// The front door under abuse, end to end: many idle connections, a hung host command,
// oversized chunk lines and trailers, transfer codings that cannot be delimited, bodies that
// are refused before they are read, the memory budget of bodies, log-in throttling, and
// answers streamed while they are produced.

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/json.hpp>
#include <fstream>
#include <sstream>
#include <thread>

#include "harness.hpp"
#include "wait.hpp"

namespace itest {
namespace {

using tarvo::test::waitFor;

// Under the address sanitizer freed memory stays in its quarantine, so resident
// memory says nothing about what the server gives back.
// Its shadow memory and red zones also about double what each connection holds.
#ifdef __SANITIZE_ADDRESS__
constexpr bool kFreedMemoryReturns = false;
constexpr long kIdleConnectionsRssKib = 128 * 1024;
#else
constexpr bool kFreedMemoryReturns = true;
constexpr long kIdleConnectionsRssKib = 64 * 1024;
#endif

int countLines(const std::string& text, std::string_view needle) {
  int n = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.find(needle) != std::string::npos) ++n;
  return n;
}

// ---- connections ----

class DoorTest : public GatewayTest {};

TEST_F(DoorTest, PingIsAnsweredWhileTenThousandIdleConnectionsAreOpen) {
  constexpr int kIdle = 10'000;
  constexpr int kPerAddress = 200;
  // The server inherits the limit and keeps a quarter of it for other files.
  ASSERT_TRUE(allowOpenFiles(kIdle * 4 / 3 + 1024)) << "the system allows too few open files";
  ASSERT_TRUE(gw.start()) << gw.stderrText();
  std::vector<std::unique_ptr<RawSocket>> idle;
  idle.reserve(kIdle);
  for (int i = 0; i < kIdle; ++i) {
    int from = i / kPerAddress;
    idle.push_back(std::make_unique<RawSocket>("127.0.1." + std::to_string(1 + from)));
    ASSERT_TRUE(idle.back()->connected()) << "connection " << i;
  }
  ASSERT_TRUE(waitFor([&] { return gw.serverConnections() >= kIdle; }, 30s))
      << gw.serverConnections();
  auto ping = http("GET", "/api/v2/system/ping");
  EXPECT_EQ(ping.status, 200) << ping.error;
  EXPECT_EQ(ping.body, "200");
  // The idle ones are still served too.
  ASSERT_TRUE(idle.front()->send("GET /api/v2/system/ping HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(parseResponse(idle.front()->readSome(5s)).status, 200);
  EXPECT_LT(gw.statusKib("VmRSS"), kIdleConnectionsRssKib)
      << "KiB with " << kIdle << " idle connections";
}

TEST_F(DoorTest, ConnectionsBeyondThePerAddressLimitAreClosedAtOnce) {
  constexpr int kPerAddress = 256;
  ASSERT_TRUE(allowOpenFiles(4096));
  ASSERT_TRUE(gw.start()) << gw.stderrText();
  std::vector<std::unique_ptr<RawSocket>> held;
  for (int i = 0; i < kPerAddress; ++i)
    held.push_back(std::make_unique<RawSocket>("127.0.3.1"));
  ASSERT_TRUE(waitFor([&] { return gw.serverConnections() >= kPerAddress; }, 10s));
  // One more from the same address is closed without a word...
  RawSocket extra("127.0.3.1");
  ASSERT_TRUE(extra.connected());
  extra.send("GET /api/v2/system/ping HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(extra.readAll(3s), "");
  // ...while the established ones and other addresses go on.
  ASSERT_TRUE(held.back()->send("GET /api/v2/system/ping HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(parseResponse(held.back()->readSome(5s)).status, 200);
  EXPECT_EQ(requestFrom("127.0.3.2", "GET", "/api/v2/system/ping").status, 200);
  held.pop_back();
  // Room again for the address once one of its connections has gone.
  EXPECT_TRUE(waitFor(
      [] { return requestFrom("127.0.3.1", "GET", "/api/v2/system/ping").status == 200; }, 5s));
}

TEST_F(DoorTest, HungRestartsDelayNoOtherRequest) {
  constexpr int kHung = 100;
  const std::string release = (gw.workDir() / "release").string();
  // systemctl hangs until the test lets it go.
  gw.fake("systemctl", "while [ ! -e '" + release + "' ]; do sleep 0.05; done");
  ASSERT_TRUE(gw.start()) << gw.stderrText();
  const std::string token = loginToken();
  std::vector<std::unique_ptr<RawSocket>> restarts;
  for (int i = 0; i < kHung; ++i) {
    restarts.push_back(std::make_unique<RawSocket>());
    restarts.back()->send(
        "POST /api/v2/services/amqp/restart HTTP/1.1\r\nHost: x\r\n"
        "Authorization: Bearer " +
        token + "\r\nContent-Length: 0\r\n\r\n");
  }
  // Every restart is under way at once: none waits behind another.
  ASSERT_TRUE(waitFor([&] { return gw.calls("systemctl").size() == kHung; }, 30s))
      << gw.calls("systemctl").size();
  EXPECT_EQ(http("GET", "/api/v2/system/ping").status, 200);
  EXPECT_EQ(http("GET", "/").status, 200);
  EXPECT_EQ(http("GET", "/assets/app.js").status, 200);
  EXPECT_EQ(http("GET", "/api/v2/services/amqp/config", bearer(token)).status, 200);
  EXPECT_FALSE(loginToken().empty());

  writeFile(release, "");
  for (auto& r : restarts)
    EXPECT_EQ(parseResponse(r->readSome(10s)).status, 200);
  // The workers go away once idle.
  EXPECT_TRUE(waitFor([&] { return gw.threadCount() < 10; }, 20s)) << gw.threadCount();
}

// ---- what a request may bring ----

TEST_F(DoorTest, HugeChunkLinesAndTrailersAre400WithMemoryFlat) {
  ASSERT_TRUE(gw.start()) << gw.stderrText();
  const std::string head =
      "POST /api/v2/system/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string opening;  // then 512 MiB of filler
  } cases[] = {
      {"chunk extension", head + "1;ext="},
      {"chunk size", head + "0000"},
      {"trailers", head + "0\r\nX-Trailer: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The peak from here on (the account's first hash at start takes 19 MiB).
    std::ofstream("/proc/" + std::to_string(gw.pid()) + "/clear_refs", std::ios::app) << "5";
    const long before = gw.statusKib("VmHWM");
    RawSocket s;
    ASSERT_TRUE(s.send(c.opening));
    const std::string filler(1 << 16, c.opening.ends_with("0000") ? '0' : 'a');
    std::string answer;
    std::uint64_t sent = 0;
    std::thread reader([&] { answer = s.readAll(5s); });
    while (sent < (512ull << 20) && s.send(filler))
      sent += filler.size();
    reader.join();
    auto r = parseResponse(answer);
    EXPECT_EQ(r.status, 400) << answer.substr(0, 200);
    EXPECT_LT(sent, 64ull << 20) << "the server kept reading";
    EXPECT_LT(gw.statusKib("VmHWM") - before, 4 * 1024) << "KiB more at the peak";
  }
  EXPECT_EQ(http("GET", "/api/v2/system/ping").status, 200);
}

TEST_F(DoorTest, TransferCodingsThatCannotBeDelimitedAre400AndClose) {
  ASSERT_TRUE(gw.start()) << gw.stderrText();
  // The bytes after the head would be a second request if the body were taken as none.
  const std::string smuggled = "GET /api/v2/system/ping HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    std::string version;
    std::string coding;
  } cases[] = {
      {"1.1", "xchunked"},         {"1.1", "chunked, gzip"}, {"1.1", "gzip"},
      {"1.1", "chunked, chunked"}, {"1.0", "chunked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version + " " + c.coding);
    std::string answer =
        rawExchange("POST /api/v2/system/login HTTP/" + c.version +
                        "\r\nHost: x\r\nTransfer-Encoding: " + c.coding + "\r\n\r\n" + smuggled,
                    2s);
    auto r = parseResponse(answer);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.header("Connection"), "close");
    EXPECT_EQ(answer.find("HTTP/1.1", 5), std::string::npos) << "a second answer: " << answer;
  }
  // A chunked log-in body still works.
  std::string body = credentials(kAdminPassword);
  char size[16];
  std::snprintf(size, sizeof size, "%zx", body.size());
  auto ok = parseResponse(
      rawExchange("POST /api/v2/system/login HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                  "Transfer-Encoding: chunked\r\n\r\n" +
                  std::string(size) + "\r\n" + body + "\r\n0\r\n\r\n"));
  EXPECT_EQ(ok.status, 200) << ok.body;
}

TEST_F(DoorTest, BodiesAreRefusedBeforeTheyAreRead) {
  ASSERT_TRUE(gw.start()) << gw.stderrText();
  const std::string token = loginToken();
  auto headOnly = [](const std::string& head) {
    RawSocket s;
    s.send(head);  // and no body at all
    return parseResponse(s.readAll(2s));
  };
  // Without a token: 401 before the body, whatever its announced size.
  auto r = headOnly(
      "PUT /api/v2/services/amqp/config HTTP/1.1\r\nHost: x\r\n"
      "Content-Length: 8000000\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, R"({"error":"token required"})");
  EXPECT_EQ(r.header("Connection"), "close");

  // Bodies beyond what the route takes: 413, before a byte of them arrives.
  struct Case {
    std::string head;
  } tooLarge[] = {
      {"POST /api/v2/system/login HTTP/1.1\r\nContent-Length: 5000\r\n\r\n"},
      {"POST /api/v2/system/reboot HTTP/1.1\r\nAuthorization: Bearer " + token +
       "\r\nContent-Length: 5000\r\n\r\n"},
      {"GET / HTTP/1.1\r\nContent-Length: 5000\r\n\r\n"},
      {"PUT /api/v2/services/amqp/config HTTP/1.1\r\nAuthorization: Bearer " + token +
       "\r\nContent-Length: 9000000\r\n\r\n"},
  };
  for (const Case& c : tooLarge) {
    SCOPED_TRACE(c.head.substr(0, 40));
    auto a = headOnly(c.head);
    EXPECT_EQ(a.status, 413);
    EXPECT_EQ(a.body, "413 Payload Too Large");
  }
}

TEST_F(DoorTest, AKeptConnectionGoesOnAfterTheTokenCheckRefusedARequest) {
  // A page whose session has ended is refused, then logs in on the same connection.
  ASSERT_TRUE(gw.start()) << gw.stderrText();
  Connection c;
  ASSERT_TRUE(c.connected());
  EXPECT_EQ(c.request("GET", "/api/v2/services/amqp/config", bearer("forged")).status, 401);
  EXPECT_EQ(c.request("GET", "/api/v2/services/amqp/config").status, 401);
  auto in = c.request("POST", "/api/v2/system/login", {{"Content-Type", "application/json"}},
                      credentials(kAdminPassword));
  EXPECT_EQ(in.status, 200) << in.body;
  EXPECT_EQ(c.request("GET", "/api/v2/system/ping").status, 200);
}

TEST_F(DoorTest, BodiesInFlightShareOneBudget) {
  ASSERT_TRUE(gw.start()) << gw.stderrText();
  const std::string token = loginToken();
  auto head = [&](std::size_t length) {
    return "PUT /api/v2/services/amqp/config HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
           token + "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  };
  // A body that stops short of its end, from `from`: the answer, if any comes.
  auto partial = [&](const std::string& from, std::size_t length, std::size_t sent) {
    RawSocket s(from);
    s.send(head(length) + std::string(sent, 'a'));
    return parseResponse(s.readAll(2s));
  };
  // Four 8 MB bodies that have arrived but for their last byte, from four
  // addresses, fill the 32 MiB budget...
  std::vector<std::unique_ptr<RawSocket>> slow;
  for (int i = 0; i < 4; ++i) {
    slow.push_back(std::make_unique<RawSocket>("127.0.12." + std::to_string(1 + i)));
    ASSERT_TRUE(slow.back()->send(head(8'000'000) + std::string(7'999'999, 'a')));
  }
  // (all of them read by the server before anything else comes: a body that
  // came later would find the budget taken and be the one refused)
  auto allRead = [&](const auto& sockets) {
    return waitFor(
        [&] {
          return gw.serverUnread() == 0 &&
                 std::ranges::all_of(sockets, [](const auto& s) { return s->unsent() == 0; });
        },
        10s);
  };
  ASSERT_TRUE(allRead(slow));
  // ...so a fifth gets 503 once more of it arrives than is left...
  Response refused;
  EXPECT_TRUE(waitFor(
      [&] { return (refused = partial("127.0.12.9", 1'600'000, 1'100'000)).status == 503; }, 10s));
  EXPECT_EQ(refused.body, "503 Service Unavailable");
  // ...while a log-in's small body never waits for the budget.
  EXPECT_EQ(
      requestFrom("127.0.12.10", "POST", "/api/v2/system/login", {}, credentials(kAdminPassword))
          .status,
      200);
  // And whatever they held comes back when they end.
  slow.clear();
  EXPECT_TRUE(waitFor([&] { return gw.serverConnections() == 0; }, 10s));
  EXPECT_TRUE(waitFor([&] { return partial("127.0.12.9", 1'600'000, 1'100'000).status == 0; }, 5s));

  // One address holds no more than its share (8 MiB) of the budget.
  RawSocket large("127.0.12.1");
  ASSERT_TRUE(large.send(head(8'000'000) + std::string(7'999'999, 'a')));
  ASSERT_TRUE(allRead(std::array{&large}));
  EXPECT_TRUE(
      waitFor([&] { return partial("127.0.12.1", 1'000'000, 400'000).status == 503; }, 10s));
  EXPECT_EQ(partial("127.0.12.2", 1'000'000, 400'000).status, 0);  // no answer: it waits
  large.close();

  // So does the memory of whole bodies once they have been answered.
  EXPECT_TRUE(waitFor([&] { return gw.serverConnections() == 0; }, 10s));
  const long idle = gw.statusKib("VmRSS");
  std::vector<std::thread> senders;
  std::atomic<int> answered{0};
  for (int i = 0; i < 4; ++i) {
    senders.emplace_back([&, i] {
      RawSocket s("127.0.12." + std::to_string(1 + i));
      s.send(head(8'000'000) + std::string(8'000'000, 'a'));
      if (parseResponse(s.readAll(10s)).status == 400) ++answered;
    });
  }
  for (auto& t : senders)
    t.join();
  EXPECT_EQ(answered.load(), 4);
  if (kFreedMemoryReturns) {
    EXPECT_TRUE(waitFor([&] { return gw.statusKib("VmRSS") < idle + 4 * 1024; }, 5s))
        << gw.statusKib("VmRSS") << " KiB after, " << idle << " KiB before";
  }
}

// ---- log-in ----

TEST_F(DoorTest, FailedLogInsAreThrottledPerAddress) {
  ASSERT_TRUE(gw.start()) << gw.stderrText();
  const std::string login = "/api/v2/system/login";
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(requestFrom("127.0.4.1", "POST", login, {}, credentials("wrong")).status, 401);
  for (const std::string& password : {std::string("wrong"), std::string(kAdminPassword)}) {
    auto r = requestFrom("127.0.4.1", "POST", login, {}, credentials(password));
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(r.body, R"({"error":"too many failed log-ins"})");
    // The lock-out is 60 s from the fifth failure; the header counts down what is left,
    // which a slow (sanitizer) build may find a second or two later.
    const std::string wait = r.header("Retry-After");
    EXPECT_TRUE(wait == "60" || wait == "59" || wait == "58") << wait;
  }
  // The other path of the same log-in shares the count; a header naming another client
  // changes nothing.
  EXPECT_EQ(requestFrom("127.0.4.1", "POST", "/api/v2/system/tarvo/signin",
                        {{"X-Forwarded-For", "10.9.9.9"}}, credentials(kAdminPassword))
                .status,
            429);
  // Other addresses are not touched.
  auto other = requestFrom("127.0.4.2", "POST", login, {}, credentials(kAdminPassword));
  EXPECT_EQ(other.status, 200) << other.body;

  // A success clears the count: four failures, a success, four failures more.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(requestFrom("127.0.4.3", "POST", login, {}, credentials("wrong")).status, 401);
    EXPECT_EQ(requestFrom("127.0.4.3", "POST", login, {}, credentials(kAdminPassword)).status, 200);
  }
}

TEST_F(DoorTest, UnknownUserNamesAreLoggedOnceASecond) {
  ASSERT_TRUE(gw.start()) << gw.stderrText();
  const std::string unknown =
      boost::json::serialize(boost::json::object{{"username", "nobody"}, {"password", "x"}});
  const auto began = std::chrono::steady_clock::now();
  // Twenty at least, and on until one was left out: a machine that takes a
  // second for each log-in needs more before two fall within one second.
  // Four from each address stay below its lock-out.
  int sent = 0;
  while (sent < 20 || (countLines(gw.stderrText(), "User not found") == sent && sent < 1000)) {
    std::string from = "127.0.5." + std::to_string(1 + sent / 4);
    EXPECT_EQ(requestFrom(from, "POST", "/api/v2/system/login", {}, unknown).status, 401);
    ++sent;
  }
  // One line a second at most, however long a slow build took for them.
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began)
          .count();
  const int lines = countLines(gw.stderrText(), "User not found");
  EXPECT_GE(lines, 1);
  EXPECT_LT(lines, sent);
  EXPECT_LE(lines, 2 + seconds) << gw.stderrText();
  // A second later the next line says how many were left out.
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(requestFrom("127.0.6.1", "POST", "/api/v2/system/login", {}, unknown).status, 401);
  ASSERT_TRUE(gw.waitStderr(" more left out)")) << gw.stderrText();
}

// ---- streamed answers ----

class StreamTest : public SharedGatewayTest {
 protected:
  void SetUp() override {
    SharedGatewayTest::SetUp();
    if (http("GET", "/api/v2/test/stream").body != "aaaaabbbbbccccc")
      GTEST_SKIP() << "built without -DTARVO_TEST_HOOKS=ON";
  }
};

TEST_F(StreamTest, ChunksArriveAsTheyAreWrittenWithTheStatusGiven) {
  auto r = http("GET", "/api/v2/test/stream?n=3&size=4&pause=20&status=502");
  EXPECT_EQ(r.status, 502) << r.error;
  EXPECT_EQ(r.header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_FALSE(r.hasHeader("Content-Length"));
  EXPECT_EQ(r.body, "aaaabbbbcccc");
  ASSERT_TRUE(gw().waitStdout("/api/v2/test/stream?n=3&size=4&pause=20&status=502"));

  // Kept alive: the next request on the connection is answered too.
  Connection c;
  EXPECT_EQ(c.request("GET", "/api/v2/test/stream?n=2&size=70000").body.size(), 140'000u);
  EXPECT_EQ(c.request("GET", "/api/v2/system/ping").body, "200");

  // HTTP/1.0 gets the body until the connection closes.
  std::string old = rawExchange("GET /api/v2/test/stream?n=2&size=3 HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(old.starts_with("HTTP/1.0 200 OK\r\n")) << old;
  EXPECT_TRUE(old.ends_with("\r\n\r\naaabbb")) << old;
}

TEST_F(StreamTest, AClientThatLeavesEndsTheStream) {
  {
    RawSocket s;
    s.send("GET /api/v2/test/stream?n=100000&size=65536&leaving=1 HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_FALSE(s.readSome(5s).empty());
    s.reset();
  }
  // The writer learns it and the handler ends; the log line says so.
  ASSERT_TRUE(gw().waitStdout("leaving=1", 20s)) << gw().stdoutText();
  ASSERT_TRUE(gw().waitStdout("stream ended after ", 5s)) << gw().stdoutText();
  EXPECT_EQ(http("GET", "/api/v2/system/ping").status, 200);
}

}  // namespace
}  // namespace itest
