// Guarded IPv4 changes against stand-ins for nmcli and busctl: the busctl
// stand-in keeps the connection manager's checkpoints in a file, so a test
// lets one expire by removing it, as the connection manager does at the
// deadline.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/http.hpp"
#include "config/paths.hpp"
#include "gateway_root.hpp"
#include "handler/networks.hpp"
#include "helper/network_guard.hpp"
#include "helper/networks.hpp"
#include "matchers.hpp"

namespace tarvo::helper {
namespace {

using Calls = std::vector<std::vector<std::string>>;
using test::FailsWith;
using test::FailsWithKind;
using test::IsOk;

constexpr std::string_view kCheckpoint1 = "/org/freedesktop/NetworkManager/Checkpoint/1";
constexpr std::string_view kDevice = "/org/freedesktop/NetworkManager/Devices/eth0";

std::vector<std::string> call(std::string_view method, std::vector<std::string> args) {
  std::vector<std::string> v{"--json=short",
                             "call",
                             "org.freedesktop.NetworkManager",
                             "/org/freedesktop/NetworkManager",
                             "org.freedesktop.NetworkManager",
                             std::string(method)};
  v.insert(v.end(), args.begin(), args.end());
  return v;
}

const std::vector<std::string> kGetCheckpoints{"--json=short",
                                               "get-property",
                                               "org.freedesktop.NetworkManager",
                                               "/org/freedesktop/NetworkManager",
                                               "org.freedesktop.NetworkManager",
                                               "Checkpoints"};

class NetworkGuard : public test::GatewayRoot {
 protected:
  void SetUp() override {
    GatewayRoot::SetUp();
    // nmcli: the connection on eth0 at 10.0.0.5/24; "fail-<action>" fails that action.
    argvRecorder("nmcli", "cd " + test::shellQuote(root().string()) +
                              "\n"
                              "case \"$1 $2\" in\n"
                              "  '-g GENERAL.DEVICES') echo eth0 ;;\n"
                              "  '-g IP4.ADDRESS') echo '10.0.0.5/24 | 10.0.0.6/24' ;;\n"
                              "  'con mod'|'con down'|'con up') [ -e fail-$2 ] && exit 4 ;;\n"
                              "esac\n"
                              "exit 0");
    argvRecorder("busctl", test::busctlStandIn(root()));
  }

  static config::Iface staticBody() {
    config::Iface o;
    o.Method = "manual";
    o.Address = "10.0.0.9/24";
    o.Gateway = "10.0.0.1";
    o.Dns = "10.0.0.1";
    return o;
  }

  Result<GuardedChange> change(std::int64_t rollback = 60, std::string secret = {}) {
    return guardedSetIPv4Prop("Wired connection 1", staticBody(), rollback, std::move(secret));
  }
  // The connection manager's rollback at the deadline.
  void expire() const { test::put(root() / "checkpoints", ""); }
  void failNext(std::string_view what) const {
    test::put(root() / ("fail-" + std::string(what)), "");
  }

  bool ranNmcli(std::string_view action) const {
    for (const auto& c : argvCalls("nmcli"))
      if (c.size() > 1 && c[0] == "con" && c[1] == action) return true;
    return false;
  }
  std::vector<std::string> lastBusCall() const {
    auto calls = argvCalls("busctl");
    return calls.empty() ? std::vector<std::string>{} : calls.back();
  }
};

TEST_F(NetworkGuard, ChangeRunsUnderACheckpointAndIsConfirmedOnceBySecret) {
  const auto t0 = std::chrono::system_clock::now();
  auto made = change(60);
  ASSERT_THAT(made, IsOk());
  const config::NetworkChange& c = made->change;
  EXPECT_EQ(c.connection, "Wired connection 1");
  EXPECT_EQ(c.state, "pending");
  EXPECT_EQ(c.checkpoint, kCheckpoint1);
  EXPECT_EQ(c.rollback, 60);
  const auto start =
      std::chrono::duration_cast<std::chrono::seconds>(t0.time_since_epoch()).count();
  EXPECT_GE(c.deadline, start + 60);
  EXPECT_LE(c.deadline, start + 61 + 60);
  EXPECT_EQ(c.before, (std::vector<std::string>{"10.0.0.5", "10.0.0.6"}));
  EXPECT_EQ(c.after, (std::vector<std::string>{"10.0.0.9"}));
  EXPECT_EQ(made->secret.size(), kSecretLength);

  // The checkpoint over the connection's device is taken before the change runs.
  EXPECT_EQ(argvCalls("busctl"),
            (Calls{call("GetDeviceByIpIface", {"s", "eth0"}),
                   call("CheckpointCreate", {"aouu", "1", std::string(kDevice), "60", "0"})}));
  EXPECT_EQ(argvCalls("nmcli"),
            (Calls{{"-g", "GENERAL.DEVICES", "con", "show", "Wired connection 1"},
                   {"-g", "IP4.ADDRESS", "con", "show", "Wired connection 1"},
                   {"con", "mod", "Wired connection 1", "ipv4.method", "manual", "ipv4.addresses",
                    "10.0.0.9/24", "ipv4.gateway", "10.0.0.1", "ipv4.dns", "10.0.0.1"},
                   {"con", "down", "Wired connection 1"},
                   {"con", "up", "Wired connection 1"}}));

  // Kept for root alone, without the secret itself.
  struct stat st {};
  ASSERT_EQ(::stat(config::networkChangeFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(test::slurp(config::networkChangeFile()).find(made->secret), std::string::npos);

  auto read = readNetworkChange();
  ASSERT_THAT(read, IsOk());
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ((*read)->state, "pending");

  auto other = newConfirmSecret();
  ASSERT_THAT(other, IsOk());
  EXPECT_THAT(confirmNetworkChange(*other), FailsWith("invalid confirmation secret"));
  EXPECT_THAT(confirmNetworkChange("not a secret"), FailsWithKind(ErrorKind::kDenied));

  auto kept = confirmNetworkChange(made->secret);
  ASSERT_THAT(kept, IsOk());
  EXPECT_EQ(kept->state, "confirmed");
  EXPECT_EQ(lastBusCall(), call("CheckpointDestroy", {"o", std::string(kCheckpoint1)}));
  // Good once: the secret opens nothing afterwards, a token learns what happened.
  EXPECT_THAT(confirmNetworkChange(made->secret), FailsWithKind(ErrorKind::kDenied));
  EXPECT_THAT(confirmNetworkChange(std::nullopt),
              FailsWith("the network change is confirmed already"));
  EXPECT_THAT(confirmNetworkChange(std::nullopt), FailsWithKind(ErrorKind::kConflict));
  EXPECT_EQ((*readNetworkChange())->state, "confirmed");
}

TEST_F(NetworkGuard, UndoRollsBackAtOnce) {
  ASSERT_THAT(change(), IsOk());
  auto undone = undoNetworkChange();
  ASSERT_THAT(undone, IsOk());
  EXPECT_EQ(undone->state, "undone");
  EXPECT_EQ(lastBusCall(), call("CheckpointRollback", {"o", std::string(kCheckpoint1)}));
  EXPECT_THAT(undoNetworkChange(), FailsWith("the network change was undone"));
  EXPECT_THAT(confirmNetworkChange(std::nullopt), FailsWithKind(ErrorKind::kGone));
}

TEST_F(NetworkGuard, ExpiredCheckpointReadsAsRolledBackAndFreesTheWay) {
  auto made = change();
  ASSERT_THAT(made, IsOk());
  expire();
  auto read = readNetworkChange();
  ASSERT_THAT(read, IsOk());
  EXPECT_EQ((*read)->state, "expired");
  EXPECT_EQ(lastBusCall(), kGetCheckpoints);
  EXPECT_THAT(confirmNetworkChange(made->secret),
              FailsWith("the network change was rolled back at its deadline"));
  EXPECT_THAT(undoNetworkChange(), FailsWithKind(ErrorKind::kGone));
  EXPECT_THAT(change(), IsOk());
  EXPECT_THAT(SetIPv4Prop("Wired connection 1", staticBody()), FailsWithKind(ErrorKind::kConflict));
  expire();
  EXPECT_THAT(SetIPv4Prop("Wired connection 1", staticBody()), IsOk());
}

// The deadline passes between the check and the confirmation: the connection
// manager no longer knows the checkpoint, and the answer says the change is gone.
TEST_F(NetworkGuard, ConfirmationThatLosesTheRaceWithTheDeadline) {
  auto made = change();
  ASSERT_THAT(made, IsOk());
  // get-property lists it once (the check before the call), then no more;
  // the destroy finds it gone.
  const std::string listed = test::shellQuote((root() / "listed").string());
  argvRecorder("busctl",
               "if [ \"$2\" = get-property ]; then\n"
               "  [ -e " +
                   listed +
                   " ] && { echo '{\"type\":\"ao\",\"data\":[]}'; exit 0; }\n"
                   "  touch " +
                   listed +
                   "\n"
                   "  echo '{\"type\":\"ao\",\"data\":[\"" +
                   std::string(kCheckpoint1) +
                   "\"]}'; exit 0\n"
                   "fi\n"
                   "echo 'Error: no such checkpoint' >&2; exit 1");
  EXPECT_THAT(confirmNetworkChange(made->secret),
              FailsWith("the network change was rolled back at its deadline"));
  EXPECT_EQ((*readNetworkChange())->state, "expired");
}

TEST_F(NetworkGuard, FailedStepIsRolledBackAtOnceWithThePartsError) {
  for (std::string_view step : {"mod", "down", "up"}) {
    SCOPED_TRACE(step);
    failNext(step);
    auto made = change();
    EXPECT_THAT(made, FailsWith("nmcli " + std::string(step) + ": exit status 4"));
    EXPECT_EQ(lastBusCall()[5], "CheckpointRollback");
    auto read = readNetworkChange();
    ASSERT_THAT(read, IsOk());
    EXPECT_EQ((*read)->state, "failed");
    EXPECT_THAT(confirmNetworkChange(std::nullopt),
                FailsWith("the network change failed and was rolled back"));
    std::filesystem::remove(root() / ("fail-" + std::string(step)));
  }
  // No checkpoint is taken: nothing is changed.
  std::filesystem::remove(argvLog("nmcli"));
  failNext("create");
  EXPECT_THAT(change(), FailsWith("checkpoint: exit status 1"));
  EXPECT_FALSE(ranNmcli("mod"));
}

TEST_F(NetworkGuard, OneChangeAtATimePlainChangesIncluded) {
  ASSERT_THAT(change(), IsOk());
  auto before = argvCalls("nmcli").size();
  EXPECT_THAT(change(), FailsWith("a network change is pending: confirm or undo it first"));
  EXPECT_THAT(change(), FailsWithKind(ErrorKind::kConflict));
  EXPECT_THAT(SetIPv4Prop("Wired connection 1", staticBody()),
              FailsWith("a network change is pending: confirm or undo it first"));
  EXPECT_EQ(argvCalls("nmcli").size(), before);
  ASSERT_THAT(confirmNetworkChange(std::nullopt), IsOk());
  EXPECT_THAT(SetIPv4Prop("Wired connection 1", staticBody()), IsOk());
  EXPECT_THAT(change(), IsOk());
}

TEST_F(NetworkGuard, NothingPending) {
  auto none = readNetworkChange();
  ASSERT_THAT(none, IsOk());
  EXPECT_FALSE(none->has_value());
  EXPECT_THAT(confirmNetworkChange(std::nullopt), FailsWith("no network change is pending"));
  EXPECT_THAT(undoNetworkChange(), FailsWithKind(ErrorKind::kNotFound));
  EXPECT_TRUE(argvCalls("busctl").empty());
}

TEST_F(NetworkGuard, RefusedBeforeAnythingRuns) {
  const std::string rollbackText = "rollback must be a whole number of seconds from 10 to 600";
  struct Case {
    std::string conn;
    std::int64_t rollback;
    std::string secret;
    std::string error;
  };
  const std::string good(kSecretLength, 'A');
  for (const Case& c : std::vector<Case>{
           {"Wired connection 1", 9, "", rollbackText},
           {"Wired connection 1", 601, "", rollbackText},
           {"Wired connection 1", 0, "", rollbackText},
           {"Wired connection 1", -1, "", rollbackText},
           {"Wired connection 1", 60, good.substr(1), "invalid confirmation secret"},
           {"Wired connection 1", 60, good + "A", "invalid confirmation secret"},
           {"Wired connection 1", 60, std::string(kSecretLength - 1, 'A') + "+",
            "invalid confirmation secret"},
           // 43 characters of base64url hold 32 bytes and two bits that must be zero.
           {"Wired connection 1", 60, std::string(kSecretLength - 1, 'A') + "B",
            "invalid confirmation secret"},
           {"-a", 60, "", "invalid connection name"},
       }) {
    SCOPED_TRACE(c.conn + " " + std::to_string(c.rollback) + " " + c.secret);
    auto made = guardedSetIPv4Prop(c.conn, staticBody(), c.rollback, c.secret);
    EXPECT_THAT(made, FailsWith(c.error));
    EXPECT_THAT(made, FailsWithKind(ErrorKind::kInvalidInput));
  }
  EXPECT_TRUE(argvCalls("nmcli").empty());
  EXPECT_TRUE(argvCalls("busctl").empty());
  // The edges are taken, and a secret of the caller's own is the one kept.
  EXPECT_THAT(change(10, good), IsOk());
  EXPECT_THAT(confirmNetworkChange(good), IsOk());
  EXPECT_THAT(change(600), IsOk());
}

TEST(NetworkGuardParse, BusctlReplies) {
  EXPECT_THAT(parseBusObject(R"({"type":"o","data":["/org/x/Checkpoint/1"]})"),
              ::testing::Optional(std::string("/org/x/Checkpoint/1")));
  for (std::string_view bad :
       {"", "{}", R"({"type":"s","data":["/a"]})", R"({"type":"o","data":[]})",
        R"({"type":"o","data":["/a","/b"]})", R"({"type":"o","data":["-a"]})",
        R"({"type":"o","data":["/a//b"]})", R"({"type":"o","data":["/a b"]})",
        R"({"type":"o","data":[1]})", R"({"type":"o","data":"/a"})"}) {
    SCOPED_TRACE(bad);
    EXPECT_THAT(parseBusObject(bad), testing::Not(IsOk()));
  }
  EXPECT_THAT(parseBusObjectList(R"({"type":"ao","data":[]})"),
              ::testing::Optional(std::vector<std::string>{}));
  EXPECT_THAT(parseBusObjectList(R"({"type":"ao","data":["/a/1","/a/2"]})"),
              ::testing::Optional(std::vector<std::string>{"/a/1", "/a/2"}));
  for (std::string_view bad : {R"({"type":"o","data":["/a"]})", R"({"type":"ao","data":[["/a"]]})",
                               R"({"type":"ao","data":["x"]})"}) {
    SCOPED_TRACE(bad);
    EXPECT_THAT(parseBusObjectList(bad), testing::Not(IsOk()));
  }
}

TEST(NetworkGuardParse, NmcliValues) {
  struct Case {
    std::string_view out;
    bool dropPrefix;
    std::vector<std::string> values;
  };
  for (const Case& c : std::vector<Case>{
           {"eth0\n", false, {"eth0"}},
           {"eth0,eth1\n", false, {"eth0", "eth1"}},
           {"\n", false, {}},
           {"10.0.0.5/24 | 10.0.0.6/24\n", true, {"10.0.0.5", "10.0.0.6"}},
           {"10.0.0.9/24,10.0.0.10", true, {"10.0.0.9", "10.0.0.10"}},
       }) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(splitNmcliValues(c.out, c.dropPrefix), c.values);
  }
}

// The routes' handlers: status codes, the guarded answer, the confirmation
// from another origin.
class NetworkGuardHandlers : public NetworkGuard {
 protected:
  static http::Response put(std::string query, std::string body) {
    http::Request req;
    req.body = std::move(body);
    req.params = {{"con", "Wired connection 1"}};
    req.query = std::move(query);
    req.hasQuery = true;
    http::Response res;
    handler::SetInterface(req, res);
    return res;
  }
  static http::Response run(void (*h)(http::Request&, http::Response&), std::string body = {},
                            bool withToken = false) {
    http::Request req;
    req.body = std::move(body);
    if (withToken) req.headers.emplace_back("Authorization", "Bearer checked-by-the-route");
    http::Response res;
    h(req, res);
    return res;
  }
};

TEST_F(NetworkGuardHandlers, GuardedPutConfirmAndTheirStatuses) {
  const std::string body = R"({"method":"manual","address":"10.0.0.9/24","gateway":"10.0.0.1"})";
  for (std::string_view q : {"rollback=abc", "rollback=", "rollback=5", "rollback=601",
                             "rollback=99999999999999999999"}) {
    SCOPED_TRACE(q);
    auto res = put(std::string(q), body);
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, R"({"error":"rollback must be a whole number of seconds from 10 to 600"})");
  }
  EXPECT_EQ(put("rollback=60", R"({"method":"manual","secret":1})").status, 400);
  EXPECT_EQ(run(handler::networkChange).body, R"({"message":null})");

  const std::string secret(kSecretLength, 'Q');
  auto made = put("rollback=60",
                  R"({"method":"manual","address":"10.0.0.9/24","secret":")" + secret + "\"}");
  EXPECT_EQ(made.status, 200);
  EXPECT_EQ(made.header("Content-Type").value_or(""), "application/json; charset=utf-8");
  EXPECT_NE(made.body.find(R"("state":"pending")"), std::string::npos) << made.body;
  EXPECT_NE(made.body.find(R"("secret":")" + secret + "\""), std::string::npos);

  // The plain change and a second guarded one: 409.
  auto plain = put("", body);
  EXPECT_EQ(plain.status, 409);
  EXPECT_EQ(plain.body, R"({"error":"a network change is pending: confirm or undo it first"})");
  EXPECT_EQ(put("rollback=60", body).status, 409);
  EXPECT_NE(run(handler::networkChange).body.find(R"("state":"pending")"), std::string::npos);

  // From another origin: the secret, and an answer any origin may read.
  auto wrong = run(handler::confirmChange, R"({"secret":"x"})");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.header("Access-Control-Allow-Origin").value_or(""), "*");
  EXPECT_EQ(run(handler::confirmChange, "").status, 400);
  auto kept = run(handler::confirmChange, R"({"secret":")" + secret + "\"}");
  EXPECT_EQ(kept.status, 200);
  EXPECT_NE(kept.body.find(R"("state":"confirmed")"), std::string::npos);
  EXPECT_EQ(kept.header("Access-Control-Allow-Origin").value_or(""), "*");
  auto again = run(handler::confirmChange, "", true);
  EXPECT_EQ(again.status, 409);
  EXPECT_FALSE(again.header("Access-Control-Allow-Origin"));
  EXPECT_EQ(run(handler::undoChange).status, 409);

  EXPECT_EQ(put("rollback=10", body).status, 200);
  expire();
  auto gone = run(handler::undoChange);
  EXPECT_EQ(gone.status, 410);
  EXPECT_EQ(gone.body, R"({"error":"the network change was rolled back at its deadline"})");
  EXPECT_EQ(put("rollback=600", body).status, 200);
  auto undone = run(handler::undoChange);
  EXPECT_EQ(undone.status, 200);
  EXPECT_NE(undone.body.find(R"("state":"undone")"), std::string::npos);
}

TEST_F(NetworkGuardHandlers, NothingToConfirm) {
  auto res = run(handler::confirmChange, "", true);
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, R"({"error":"no network change is pending"})");
  EXPECT_EQ(run(handler::undoChange).status, 404);
}

}  // namespace
}  // namespace tarvo::helper
