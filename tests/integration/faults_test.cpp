// Crashes and disk faults while the service writes files: SIGKILL in the middle
// of streams of settings writes and of password changes, a full file system,
// and sibling settings files that are links, empty or directories.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "common/yaml_tree.hpp"
#include "harness.hpp"
#include "wait.hpp"

namespace {

using namespace itest;
namespace fs = std::filesystem;

const fs::path kTimesyncd = "/etc/systemd/timesyncd.conf";

std::string passwordChange(const std::string& current, const std::string& next) {
  return boost::json::serialize(boost::json::object{{"password", current}, {"newPassword", next}});
}

// Names of the temporary files of interrupted replacements in a directory.
std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().filename().string().find(".tmp") != std::string::npos)
      found.push_back(e.path().string());
  return found;
}

class FaultTest : public GatewayTest {
 protected:
  // Starts the service with a time service that systemd-timesyncd provides,
  // and signs in with `password`.
  void start(const std::string& password = kAdminPassword) {
    gw.fake("systemctl",
            "if [ \"$1\" = list-unit-files ]; then\n"
            "  [ \"$5\" = systemd-timesyncd.service ] && "
            "{ echo 'systemd-timesyncd.service enabled enabled'; exit 0; }\n"
            "  exit 1\n"
            "fi\n"
            "exit 0");
    ASSERT_TRUE(gw.start()) << gw.stderrText();
    token_ = loginToken(password);
    ASSERT_FALSE(token_.empty());
  }
  Response call(const std::string& method, const std::string& target,
                const std::string& body = {}) {
    return http(method, target, {{"Authorization", "Bearer " + token_}}, body);
  }

  std::string token_;
};

// One file the writes go to: how to write the marker value into it, and every
// complete content it has been seen with.
struct Target {
  std::string file;
  std::string method, path;
  std::string (*body)(const std::string& value);
  std::set<std::string> seen{};
  std::string lastValue{}, lastContent{};  // the latest write known to have finished
};

TEST_F(FaultTest, KillDuringSettingsWritesLeavesEveryFileWhole) {
  writeFile(kTimesyncd, "[Time]\nNTP=initial.example\n");
  std::vector<Target> targets = {
      {"/etc/tarvo-gateway/amqpConfig.yaml", "PUT", "/api/v2/services/amqp/config",
       [](const std::string& v) { return "queue: " + v + "\n"; }},
      {"/etc/tarvo-gateway/bufferConfig.yaml", "PUT", "/api/v2/services/buffer/config",
       [](const std::string& v) { return "namespace: " + v + "\n"; }},
      {"/etc/tarvo-gateway/influxConfig.yaml", "PUT", "/api/v2/services/influx/config",
       [](const std::string& v) { return "influxdb_name: " + v + "\n"; }},
      {"/etc/tarvo-gateway/opcuaConfig_1.yaml", "PUT", "/api/v2/services/opcua/1/config",
       [](const std::string& v) { return "description: " + v + "\n"; }},
      {kTimesyncd.string(), "POST", "/api/v2/system/networks/ntp",
       [](const std::string& v) { return "\"" + v + ".example\""; }},
  };
  for (Target& t : targets)
    t.seen.insert(readFile(t.file));

  std::mt19937 rng(20240611);
  int value = 0;
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    start();
    if (HasFatalFailure()) return;
    // The writes stream from one client; every content seen after an answer
    // 200 is complete. The write under way when the kill comes may or may not
    // have landed.
    std::atomic<int> done{0};
    std::atomic<bool> stop{false};
    std::mutex m;
    std::map<std::size_t, std::string> inflight;
    std::thread writer([&] {
      for (std::size_t i = 0; !stop; i = (i + 1) % targets.size()) {
        Target& t = targets[i];
        const std::string v = "v" + std::to_string(++value);
        {
          std::lock_guard lock(m);
          inflight[i] = v;
        }
        auto r = call(t.method, t.path, t.body(v));
        if (r.status != 200) return;  // the service is gone
        std::lock_guard lock(m);
        t.lastValue = v;
        t.lastContent = readFile(t.file);
        t.seen.insert(t.lastContent);
        ++done;
      }
    });
    const int after = std::uniform_int_distribution<int>(1, 12)(rng);
    ASSERT_TRUE(tarvo::test::waitFor([&] { return done >= after; }, 20s));
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(rng)));
    gw.stop(SIGKILL);
    stop = true;
    writer.join();

    for (std::size_t i = 0; i < targets.size(); ++i) {
      const Target& t = targets[i];
      const std::string now = readFile(t.file);
      bool whole = t.seen.contains(now);
      if (!whole && inflight.contains(i) && !t.lastValue.empty()) {
        // The write under way: the last content with its value in place.
        std::string expected = t.lastContent;
        const std::size_t at = expected.find(t.lastValue);
        if (at != std::string::npos) expected.replace(at, t.lastValue.size(), inflight.at(i));
        whole = now == expected;
        if (whole) targets[i].seen.insert(now);
      }
      EXPECT_TRUE(whole) << t.file << " holds:\n" << now;
      if (t.file.ends_with(".yaml")) {
        EXPECT_TRUE(tarvo::yaml::parse(now).has_value()) << t.file;
      }
    }
    // Once the service runs again, no temporary file is left. A kill during
    // the time service's write would leave one beside its file: plant it.
    writeFile(kTimesyncd.parent_path() / ".timesyncd.conf.tmp0123456789ab", "NTP=x\n");
    writeFile(kTimesyncd.parent_path() / ".unrelated.tmp0123456789ab", "theirs\n");
    ASSERT_TRUE(gw.start()) << gw.stderrText();
    EXPECT_EQ(leftovers(kSettingsDir), std::vector<std::string>{});
    EXPECT_EQ(leftovers(kTimesyncd.parent_path()),
              std::vector<std::string>{(kTimesyncd.parent_path() / ".unrelated.tmp0123456789ab")});
    gw.stop(SIGKILL);
  }
}

TEST_F(FaultTest, KillDuringPasswordChangesLeavesTheOldOrTheNewPassword) {
  std::mt19937 rng(7);
  // The password that holds now: a change may or may not have gone through
  // before its kill, however fast the machine, so each round learns which.
  std::string current = kAdminPassword;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    start(current);
    if (HasFatalFailure()) return;
    const std::string next = "changed-" + std::to_string(round);
    std::thread change(
        [&] { (void)call("PUT", "/api/v2/system/admin/password", passwordChange(current, next)); });
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<int>(0, 60'000)(rng)));
    gw.stop(SIGKILL);
    change.join();

    ASSERT_TRUE(gw.start()) << gw.stderrText();
    auto login = [](const std::string& pw) {
      return http("POST", "/api/v2/system/login", {},
                  boost::json::serialize(
                      boost::json::object{{"username", "admin"}, {"password", pw}}))
                 .status == 200;
    };
    if (login(next))
      current = next;
    else
      ASSERT_TRUE(login(current)) << "neither the old nor the new password logs in";
    EXPECT_EQ(leftovers(kStateDir), std::vector<std::string>{});
    gw.stop(SIGKILL);
  }
}

TEST_F(FaultTest, FullFileSystemKeepsTheOldFile) {
  start();
  if (HasFatalFailure()) return;
  const std::string old = readFile(fs::path(kSettingsDir) / "amqpConfig.yaml");
  // A small file system of its own over the settings directory, filled up.
  ASSERT_EQ(::mount("tmpfs", kSettingsDir, "tmpfs", 0, "size=64k"), 0);
  struct Unmount {
    ~Unmount() { ::umount2(kSettingsDir, MNT_DETACH); }
  } unmount;
  writeFile(fs::path(kSettingsDir) / "amqpConfig.yaml", old);
  {
    std::ofstream filler(fs::path(kSettingsDir) / "filler", std::ios::binary);
    const std::string block(4096, 'x');
    for (int i = 0; i < 64 && filler.write(block.data(), block.size()); ++i) {
    }
  }
  auto r = call("PUT", "/api/v2/services/amqp/config", "queue: q2\n");
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("no space left on device"), std::string::npos) << r.body;
  EXPECT_EQ(readFile(fs::path(kSettingsDir) / "amqpConfig.yaml"), old);
  EXPECT_EQ(leftovers(kSettingsDir), std::vector<std::string>{});
}

// A sibling's settings file that is not a plain file: the service says so or
// works through it as the sibling does, and changes nothing it was not asked to.
TEST_F(FaultTest, SiblingSettingsFileOfAnotherKind) {
  start();
  if (HasFatalFailure()) return;
  const fs::path amqp = fs::path(kSettingsDir) / "amqpConfig.yaml";
  const std::string sample = readFile(amqp);
  const std::string notFound =
      R"(Config File \"amqpConfig\" Not Found in \"[/etc/tarvo-gateway]\")";

  // A directory is no settings file: not found, and it stays as it was.
  fs::remove(amqp);
  fs::create_directory(amqp);
  writeFile(amqp / "inside", "x");
  auto get = call("GET", "/api/v2/services/amqp/config");
  EXPECT_EQ(get.status, 500);
  EXPECT_EQ(get.body, R"({"error":")" + notFound + R"("})");
  auto put = call("PUT", "/api/v2/services/amqp/config", "queue: q2\n");
  EXPECT_EQ(put.status, 400);
  EXPECT_EQ(put.body, R"({"error":")" + notFound + R"("})");
  EXPECT_TRUE(fs::is_directory(amqp));
  EXPECT_EQ(readFile(amqp / "inside"), "x");
  fs::remove_all(amqp);

  // A link that leads nowhere: not found, and nothing is created where it points.
  fs::create_symlink("/tmp/nowhere/amqp.yaml", amqp);
  EXPECT_EQ(call("GET", "/api/v2/services/amqp/config").status, 500);
  EXPECT_EQ(call("PUT", "/api/v2/services/amqp/config", "queue: q2\n").status, 400);
  EXPECT_FALSE(fs::exists("/tmp/nowhere"));
  EXPECT_TRUE(fs::is_symlink(amqp));
  fs::remove(amqp);

  // A link to the file elsewhere (a data partition, say): the sibling reads the
  // file through the link, so the file it names takes the write and the link
  // stays a link.
  writeFile("/tmp/data/amqp.yaml", sample);
  writeFile("/tmp/data/other.yaml", "untouched\n");
  fs::create_symlink("/tmp/data/amqp.yaml", amqp);
  put = call("PUT", "/api/v2/services/amqp/config", "queue: q3\n");
  EXPECT_EQ(put.status, 200) << put.body;
  EXPECT_TRUE(fs::is_symlink(amqp));
  EXPECT_NE(readFile("/tmp/data/amqp.yaml").find("queue: q3\n"), std::string::npos);
  EXPECT_EQ(readFile("/tmp/data/other.yaml"), "untouched\n");
  EXPECT_EQ(leftovers("/tmp/data"), std::vector<std::string>{});
  fs::remove(amqp);

  // An empty file is an empty settings tree: it reads as the empty record and a
  // write fills in what was sent.
  writeFile(amqp, "");
  get = call("GET", "/api/v2/services/amqp/config");
  EXPECT_EQ(get.status, 200) << get.body;
  put = call("PUT", "/api/v2/services/amqp/config", "queue: q4\n");
  EXPECT_EQ(put.status, 200) << put.body;
  EXPECT_NE(readFile(amqp).find("queue: q4\n"), std::string::npos);
}

}  // namespace
