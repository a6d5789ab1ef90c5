// The network handlers: binding, status codes and answer bodies. Each bad body
// runs nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/http.hpp"
#include "gateway_root.hpp"
#include "handler/net_diag.hpp"
#include "handler/networks.hpp"

namespace tarvo::handler {
namespace {

using Calls = std::vector<std::vector<std::string>>;

// Runs the handlers against a GatewayRoot directory with nmcli, systemctl, ping and nslookup each
// recorded by argvRecorder, so a test can read back each tool's argument vectors.
class NetworkHandlers : public test::GatewayRoot {
 protected:
  // The tests rely on each default script printing nothing and exiting 0, which is why Networks
  // below answers null without any setup.
  void SetUp() override {
    GatewayRoot::SetUp();
    for (const char* tool : {"nmcli", "systemctl", "ping", "nslookup"})
      argvRecorder(tool);
  }

  // Runs a handler directly, with no server in between; body and params default to empty, so
  // call(Networks) sends neither.
  static http::Response call(void (*handler)(http::Request&, http::Response&),
                             std::string body = {}, http::Fields params = {}) {
    http::Request req;
    req.body = std::move(body);
    req.params = std::move(params);
    http::Response res;
    handler(req, res);
    return res;
  }
  // Gives "" when the handler set no Content-Type, which SaveNTP's success case checks for.
  static std::string type(const http::Response& r) {
    return std::string(r.header("Content-Type").value_or(""));
  }
  // Lets a validation test show that a rejected request reached no command at all.
  bool nothingRan() const {
    for (const char* tool : {"nmcli", "systemctl", "ping", "nslookup"})
      if (!argvCalls(tool).empty()) return false;
    return true;
  }
};

TEST_F(NetworkHandlers, ListsAnswerNullWhenEmpty) {
  // An empty listing is JSON null, not an empty array.
  auto none = call(Networks);
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(type(none), "application/json; charset=utf-8");
  EXPECT_EQ(none.body, R"({"message":null})");

  // "-t" answers the UUID,TYPE listing with one wired connection and "con" answers its detail
  // query with only a name and a method, so every other field comes out as an empty string.
  argvRecorder("nmcli",
               "case \"$1\" in\n"
               "  -t) echo 'u1:802-3-ethernet' ;;\n"
               "  con) echo 'connection.id: <lan & co>'; echo 'ipv4.method: auto' ;;\n"
               "esac");
  auto one = call(Networks);
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(one.body,
            R"({"message":[{"name":"\u003clan \u0026 co\u003e","active":"","method":"auto",)"
            R"("dns":"","gateway":"","address":""}]})");

  test::put(root() / "proc/net/route", "Iface\tDestination\tGateway\n");
  auto routes = call(RoutingTable);
  EXPECT_EQ(routes.status, 200);
  EXPECT_EQ(routes.body, R"({"message":null})");
}

// Failures are 500 with the underlying text unchanged, including the full path of the route file
// below root().
TEST_F(NetworkHandlers, ListFailuresAnswer500WithTheText) {
  auto routes = call(RoutingTable);
  EXPECT_EQ(routes.status, 500);
  EXPECT_EQ(routes.body, R"({"error":"open )" + root().string() +
                             R"(/proc/net/route: no such file or directory"})");
  argvRecorder("nmcli", "exit 3");
  auto networks = call(Networks);
  EXPECT_EQ(networks.status, 500);
  EXPECT_EQ(networks.body, R"({"error":"exit status 3"})");
}

TEST_F(NetworkHandlers, SetInterface) {
  const http::Fields con{{"con", "Wired connection 1"}};
  // Keys match in any case, and unknown fields and trailing text are accepted; with method auto,
  // gateway and addresses are cleared before the method is set.
  auto ok = call(SetInterface, R"({"METHOD":"auto","extra":[1,{}],"address":""} trailing)", con);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(type(ok), "text/plain; charset=utf-8");
  EXPECT_EQ(ok.body, "Configuration updated successfully");
  EXPECT_EQ(argvCalls("nmcli"), (Calls{{"con", "mod", "Wired connection 1", "ipv4.gateway", "",
                                        "ipv4.addresses", "", "ipv4.method", "auto"},
                                       {"con", "down", "Wired connection 1"},
                                       {"con", "up", "Wired connection 1"}}));

  // A failing nmcli is a 500 carrying the step's prefix, not a 400.
  argvRecorder("nmcli", "exit 2");
  auto refused = call(SetInterface, R"({"method":"manual"})", con);
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body, R"({"error":"nmcli mod: exit status 2"})");
}

TEST_F(NetworkHandlers, SetInterfaceRefusesBadInputWith400) {
  struct Case {
    const char* con;
    const char* body;
    const char* error;
  };
  // Bad JSON shapes, connection names nmcli would take as options or keywords, and values starting
  // with a dash or holding a NUL each have their own message.
  const Case cases[] = {
      {"c", "", "invalid JSON body"},
      {"c", "{", "invalid JSON body"},
      {"c", "[]", "invalid JSON body"},
      {"c", R"("auto")", "invalid JSON body"},
      {"c", R"({"method":1})", "invalid JSON body"},
      {"c", R"({"name":{"x":1}})", "invalid JSON body"},
      {"-c", R"({"method":"auto"})", "invalid connection name"},
      {"--ask", R"({"method":"auto"})", "invalid connection name"},
      {"id", R"({"method":"auto"})", "invalid connection name"},
      {"help", R"({"method":"auto"})", "invalid connection name"},
      {"c", R"({"method":"--ask"})", "invalid IPv4 setting"},
      {"c", R"({"method":"auto\u0000 x"})", "invalid IPv4 setting"},
      {"c", R"({"method":"manual","address":"1.2.3.4/24","dns":"-a"})", "invalid IPv4 setting"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.con) + " " + c.body);
    auto res = call(SetInterface, c.body, {{"con", c.con}});
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, R"({"error":")" + std::string(c.error) + R"("})");
  }
  EXPECT_TRUE(nothingRan());
}

TEST_F(NetworkHandlers, SaveNTP) {
  for (const char* body : {"", "{\"server\":\"a\"}", "1", "[\"a\"]", "\"unterminated"}) {
    SCOPED_TRACE(body);
    auto res = call(SaveNTP, body);
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, R"({"error":"invalid JSON body"})");
  }
  // Well-formed bodies without a usable server fail later, as 500; null is one of them.
  for (const char* body : {R"("")", R"("   ")", "null", R"("a b")"}) {
    SCOPED_TRACE(body);
    auto res = call(SaveNTP, body);
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.body, R"({"error":"invalid NTP server"})");
  }
  EXPECT_TRUE(nothingRan());

  // The trimmed server is appended after a blank line with no final newline, and the reply is an
  // empty 200 without a Content-Type.
  test::put(root() / "etc/systemd/timesyncd.conf", "[Time]\n");
  auto ok = call(SaveNTP, R"(" time.example ")");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "");
  EXPECT_EQ(type(ok), "");
  EXPECT_EQ(test::slurp(root() / "etc/systemd/timesyncd.conf"), "[Time]\n\nNTP=time.example");
  EXPECT_EQ(argvCalls("systemctl").back(),
            (std::vector<std::string>{"restart", "systemd-timesyncd.service"}));

  // No config file and no listed unit leaves no back end.
  std::filesystem::remove(root() / "etc/systemd/timesyncd.conf");
  auto none = call(SaveNTP, R"("time.example")");
  EXPECT_EQ(none.status, 500);
  EXPECT_EQ(none.body, R"({"error":"no supported time sync backend detected"})");
}

TEST_F(NetworkHandlers, CMD) {
  // The script echoes its third argument, showing that the host reached ping as its own argument
  // after "-c 4".
  argvRecorder("ping", "echo \"PING $3 <ok>\"");
  auto ok = call(CMD, R"("192.0.2.1")", {{"option", "ping"}});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"message":"PING 192.0.2.1 \u003cok\u003e\n"})");
  EXPECT_EQ(argvCalls("ping"), (Calls{{"-c", "4", "192.0.2.1"}}));

  // Option names are case-sensitive, and none of these three calls ran ping, so its log still
  // holds one call.
  auto object = call(CMD, R"({"host":"192.0.2.1"})", {{"option", "ping"}});
  EXPECT_EQ(object.status, 400);
  EXPECT_EQ(object.body, R"({"error":"invalid JSON body"})");
  auto bad = call(CMD, R"("a b")", {{"option", "ping"}});
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(bad.body, R"({"error":"invalid host"})");
  auto unknown = call(CMD, R"("a")", {{"option", "Ping"}});
  EXPECT_EQ(unknown.status, 500);
  EXPECT_EQ(unknown.body, R"({"error":"unknown command option: Ping"})");
  EXPECT_EQ(argvCalls("ping").size(), 1u);
}

}  // namespace
}  // namespace tarvo::handler
