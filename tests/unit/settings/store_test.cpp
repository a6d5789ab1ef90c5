// The settings file store: finding, reading, merge-writing, whole-file layout.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include "config/amqp.hpp"
#include "config/buffer.hpp"
#include "config/influx.hpp"
#include "helper/amqp.hpp"
#include "helper/settings.hpp"
#include "matchers.hpp"
#include "settings_fixture.hpp"

namespace {

using namespace tarvo;
using settings_test::SettingsDir;
namespace fs = std::filesystem;

// Test fixture for the settings store, adding two helpers to SettingsDir: the exact not-found
// message and the permission bits of a file in the settings directory.
class Store : public SettingsDir {
 protected:
  // Builds the exact text the store reports when no file carries the base name, with the directory
  // inside brackets. For base "bufferConfig" it reads Config File "bufferConfig" Not Found in
  // "[<dir>]".
  std::string notFound(const std::string& base) const {
    return "Config File \"" + base + "\" Not Found in \"[" + dir().string() + "]\"";
  }
  // Returns the permission bits, including the setuid, setgid and sticky bits (mask 07777). A
  // failed stat is only a non-fatal expectation, and the zero-initialised struct then yields 0.
  mode_t mode(const std::string& name) const {
    struct stat st {};
    EXPECT_EQ(::stat((dir() / name).c_str(), &st), 0);
    return st.st_mode & 07777;
  }
};

// The exact text written for amqpRecord(). Keys are sorted, nested keys are indented four spaces,
// and empty strings or numeric-looking strings are quoted so they read back as strings.
const char* kAmqpFile =
    "debugmode: false\n"
    "gatewayuid: gw-1\n"
    "pullrate: \"10\"\n"
    "queue: q1\n"
    "queuewidth: \"5\"\n"
    "url:\n"
    "    amqp_host: broker.local\n"
    "    amqp_password: \"\"\n"
    "    amqp_port: \"5672\"\n"
    "    amqp_protocol: amqps\n"
    "    amqp_user: gw\n"
    "    amqp_vhost: \"\"\n";

// The URL fields are given in order; as kAmqpFile shows, the first four fill protocol, host, port
// and user, and the last two are empty.
config::AMQPConfig amqpRecord() {
  config::AMQPConfig c;
  c.URL = {"amqps", "broker.local", "5672", "gw", "", ""};
  c.Queue = "q1";
  c.Queuewidth = "5";
  c.GatewayUID = "gw-1";
  c.PullRate = "10";
  return c;
}

// Each file is first created empty, because a write merges into an existing file and fails when
// none is found (see MissingFileFailsAndCreatesNothing).
TEST_F(Store, WholeFileLayoutOfEachRecord) {
  put("amqpConfig.yaml", "");
  ASSERT_TRUE(helper::mergeWriteRecord("amqpConfig", amqpRecord()));
  EXPECT_EQ(get("amqpConfig.yaml"), kAmqpFile);

  config::BufferConfig b;
  b.MemoryBuffer = 1024;
  b.PersistanceBuffer = 4096;
  b.DebugMode = true;
  b.BlockCacheSize = 64;
  b.GrpcPort = 50100;
  b.Namespace = "plant";
  // The map keys come out sorted (press before temp), while each list keeps its own order.
  b.CategoryPatterns = std::map<std::string, std::vector<std::string>>{{"temp", {"t_*", "temp_*"}},
                                                                       {"press", {"p_*"}}};
  put("bufferConfig.yaml", "");
  ASSERT_TRUE(helper::mergeWriteRecord("bufferConfig", b));
  // The whole record is written: fields never set here, such as healthcheck, valuethreshold and
  // the empty pattern list, appear with their zero values.
  EXPECT_EQ(get("bufferConfig.yaml"),
            "blockcachesize: 64\n"
            "category_patterns:\n"
            "    press:\n"
            "        - p_*\n"
            "    temp:\n"
            "        - t_*\n"
            "        - temp_*\n"
            "debugmode: true\n"
            "grpc_port: 50100\n"
            "healthcheck: false\n"
            "memorybuffer: 1024\n"
            "namespace: plant\n"
            "persistancebuffer: 4096\n"
            "valuethreshold: 0\n"
            "whitelist_tag_patterns: []\n");

  // The password contains ": ", so it is emitted single-quoted and stays one string when read
  // back.
  config::InfluxConfig i{"gateway", "http://localhost:8086", "admin", "s3cret: yes", false};
  put("influxConfig.yaml", "");
  ASSERT_TRUE(helper::mergeWriteRecord("influxConfig", i));
  EXPECT_EQ(get("influxConfig.yaml"),
            "debugmode: false\n"
            "influxdb_name: gateway\n"
            "influxdb_password: 's3cret: yes'\n"
            "influxdb_url: http://localhost:8086\n"
            "influxdb_username: admin\n");
}

TEST_F(Store, ReadThenWriteNormalisesTheFile) {
  // Upper-case key, a port written as a number, an unknown key, a null key, a
  // url mapping holding only its host.
  put("amqpConfig.yaml", "url:\n  AMQP_HOST: x\n  amqp_port: 5672\nretries: 3\nnote:\nqueue: q\n");
  // The read accepts the upper-case key and decodes the bare number 5672 into the string port
  // field.
  auto cfg = helper::ReadAmqpConfig();
  ASSERT_THAT(cfg, tarvo::test::IsOk());
  EXPECT_EQ(cfg->URL.AMQP_HOST, "x");
  EXPECT_EQ(cfg->URL.AMQP_PORT, "5672");

  // Writing normalises the file: keys are lower-cased, missing fields are written as quoted empty
  // strings, the unknown key retries stays, and the null key note is dropped.
  ASSERT_TRUE(helper::WriteAmqpConfig(*cfg));
  EXPECT_EQ(get("amqpConfig.yaml"),
            "debugmode: false\n"
            "gatewayuid: \"\"\n"
            "pullrate: \"\"\n"
            "queue: q\n"
            "queuewidth: \"\"\n"
            "retries: 3\n"
            "url:\n"
            "    amqp_host: x\n"
            "    amqp_password: \"\"\n"
            "    amqp_port: \"5672\"\n"
            "    amqp_protocol: \"\"\n"
            "    amqp_user: \"\"\n"
            "    amqp_vhost: \"\"\n");
}

// The later puts take precedence in turn, so the lookup prefers yaml over yml over ini over the
// bare name, and toml over yaml.
TEST_F(Store, FindsByBaseNameInExtensionOrder) {
  put("amqpConfig", "queue: bare\n");
  EXPECT_EQ(helper::ReadAmqpConfig()->Queue, "bare");
  put("amqpConfig.ini", "queue: ini\n");
  EXPECT_EQ(helper::ReadAmqpConfig()->Queue, "ini");
  put("amqpConfig.yml", "queue: yml\n");
  EXPECT_EQ(helper::ReadAmqpConfig()->Queue, "yml");
  put("amqpConfig.yaml", "queue: yaml\n");
  EXPECT_EQ(helper::ReadAmqpConfig()->Queue, "yaml");
  // A directory with a candidate name is passed over, and the yaml file is still found.
  fs::create_directory(dir() / "amqpConfig.json");  // a directory is never the file
  EXPECT_EQ(helper::ReadAmqpConfig()->Queue, "yaml");
  // The content is parsed as YAML whatever the extension; JSON flow syntax is valid YAML.
  put("amqpConfig.toml", "{\"queue\": \"toml, read as YAML\"}");
  EXPECT_EQ(helper::ReadAmqpConfig()->Queue, "toml, read as YAML");

  // Written back as YAML under the name it was found by.
  ASSERT_TRUE(helper::SetAmqpId("id-1"));
  // The update goes to the toml file it read, not to the yaml file beside it.
  EXPECT_NE(get("amqpConfig.toml").find("gatewayuid: id-1\n"), std::string::npos);
  EXPECT_EQ(get("amqpConfig.yaml"), "queue: yaml\n");
}

// When no file exists, reading, merge-writing and updating all fail with the same not-found text.
TEST_F(Store, MissingFileFailsAndCreatesNothing) {
  EXPECT_EQ(helper::readSettings("bufferConfig").error().message(), notFound("bufferConfig"));
  EXPECT_EQ(helper::mergeWriteRecord("bufferConfig", config::BufferConfig{}).error().message(),
            notFound("bufferConfig"));
  EXPECT_EQ(helper::SetAmqpId("x").error().message(), notFound("amqpConfig"));
  // The listing includes temporary files, so an empty listing shows no failed call created
  // anything.
  EXPECT_TRUE(listing().empty());
  // Quotes in the base name are backslash-escaped inside the message.
  EXPECT_EQ(helper::readSettings("opcuaConfig_\"1\"").error().message(),
            "Config File \"opcuaConfig_\\\"1\\\"\" Not Found in \"[" + dir().string() + "]\"");
}

// A file that fails to parse blocks writes and updates, so its text is never replaced.
TEST_F(Store, UnreadableOrInvalidFileIsLeftAsItWas) {
  const std::string broken = "queue: [unclosed\nurl: x\n";
  put("amqpConfig.yaml", broken);
  auto r = helper::ReadAmqpConfig();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("While parsing config: yaml: line "))
      << r.error().message();
  // Writing and updating fail with the very same parse error as reading.
  EXPECT_EQ(helper::WriteAmqpConfig(amqpRecord()).error().message(), r.error().message());
  EXPECT_EQ(helper::SetAmqpId("x").error().message(), r.error().message());
  EXPECT_EQ(get("amqpConfig.yaml"), broken);

  // Files hold at most 100,000 nodes.
  std::string many = "queue: [";
  // This builds a flow list of 100,001 scalars under one key, which passes the parser's
  // 100,000-node cap.
  for (int i = 0; i < 100'000; ++i)
    many += "1,";
  put("bufferConfig.yaml", many + "1]\n");
  EXPECT_THAT(helper::readSettings("bufferConfig"),
              tarvo::test::FailsWith("While parsing config: yaml: line 1: more than 100000 nodes "
                                     "(aliases expanded)"));

  // A top-level list, a plain scalar and a duplicated key are each rejected with a parse error.
  for (const char* text : {"- a\n- b\n", "just text\n", "queue: a\nqueue: b\n"}) {
    put("amqpConfig.yaml", text);
    auto bad = helper::ReadAmqpConfig();
    ASSERT_FALSE(bad.has_value()) << text;
    EXPECT_TRUE(bad.error().message().starts_with("While parsing config: yaml: line "))
        << bad.error().message();
    // The write fails as well, and the next line shows the text is left as it was.
    EXPECT_FALSE(helper::WriteAmqpConfig(amqpRecord()));
    EXPECT_EQ(get("amqpConfig.yaml"), text);
  }

  // A file that parses but does not decode: reads fail, updates write nothing.
  put("bufferConfig.yaml", "memorybuffer: lots\n");
  // Decode failures carry a different prefix from parse failures: "lots" parses as YAML but cannot
  // fill the numeric field.
  EXPECT_TRUE(helper::readSettingsRecord<config::BufferConfig>("bufferConfig")
                  .error()
                  .message()
                  .starts_with("decoding failed due to the following error(s):\n\n"));
  // Even a mutator that changes nothing fails, because the update decodes the record before
  // writing.
  EXPECT_FALSE(
      helper::updateSettings<config::BufferConfig>("bufferConfig", [](config::BufferConfig&) {}));
  EXPECT_EQ(get("bufferConfig.yaml"), "memorybuffer: lots\n");

  // An empty file is an empty record.
  put("influxConfig.yaml", "");
  // An empty file decodes to a record with every field at its default.
  EXPECT_TRUE(helper::readSettingsRecord<config::InfluxConfig>("influxConfig").has_value());
}

TEST_F(Store, UpdateChangesOnlyWhatTheMutatorChanges) {
  // The file mixes a bare integer queue, a partial url mapping and an unknown key, extra, to see
  // which of them survive two updates.
  put("amqpConfig.yaml", "gatewayuid: old\nqueue: 7\nurl:\n  amqp_host: h\nextra: {keep: 1}\n");
  ASSERT_TRUE(helper::SetAmqpId("new-id"));
  ASSERT_TRUE(helper::SetAmqpVhost("/vh"));
  auto after = helper::ReadAmqpConfig();
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->GatewayUID, "new-id");
  EXPECT_EQ(after->URL.AMQP_VHOST, "/vh");
  EXPECT_EQ(after->URL.AMQP_HOST, "h");
  // The integer 7 in the file decodes into the string field as "7".
  EXPECT_EQ(after->Queue, "7");
  // The unknown key survives the rewrite in block style, and queue is rewritten quoted as "7".
  EXPECT_NE(get("amqpConfig.yaml").find("extra:\n    keep: 1\n"), std::string::npos);
  EXPECT_NE(get("amqpConfig.yaml").find("queue: \"7\"\n"), std::string::npos);
}

// A path-based merge-write creates a missing file. Its mode follows the umask: 0666 & ~022 = 0644
// and 0666 & ~027 = 0640.
TEST_F(Store, MergeWriteToPathCreatesAMissingFile) {
  const fs::path p = dir() / "opcuaConfig_7.yaml";
  mode_t old = ::umask(022);
  auto st = helper::mergeWritePath(p.string(), helper::encodeSettings(config::InfluxConfig{}));
  ::umask(027);
  auto st2 = helper::mergeWritePath((dir() / "opcuaConfig_8.yaml").string(),
                                    helper::encodeSettings(config::InfluxConfig{}));
  ::umask(old);
  ASSERT_THAT(st, tarvo::test::IsOk());
  ASSERT_THAT(st2, tarvo::test::IsOk());
  EXPECT_EQ(mode("opcuaConfig_7.yaml"), 0644u);
  EXPECT_EQ(mode("opcuaConfig_8.yaml"), 0640u);
  EXPECT_EQ(get("opcuaConfig_7.yaml"),
            "debugmode: false\ninfluxdb_name: \"\"\ninfluxdb_password: \"\"\ninfluxdb_url: \"\"\n"
            "influxdb_username: \"\"\n");
  // Only the two new files exist, so no temporary file is left behind.
  EXPECT_EQ(listing(), (std::vector<std::string>{"opcuaConfig_7.yaml", "opcuaConfig_8.yaml"}));
}

TEST_F(Store, MergeWriteToPathWrapsItsFailuresAndClearsKeyPaths) {
  put("opcuaConfig_1.yaml", "opcuaoption:\n  nodes:\n    a: {nodeid: x}\n  rootnode: r\n");
  // Key paths are dotted and match in any case: OpcuaOption.Nodes removes opcuaoption.nodes, and a
  // path that matches nothing is ignored.
  const std::string clear[] = {"OpcuaOption.Nodes", "no.such.path"};
  yaml::Node rec = *yaml::parse("opcuaoption: {readcycle: 5s}");
  ASSERT_TRUE(helper::mergeWritePath((dir() / "opcuaConfig_1.yaml").string(), rec, clear));
  // The cleared nodes are gone, readcycle is merged in, and rootnode, untouched by both, stays.
  EXPECT_EQ(get("opcuaConfig_1.yaml"), "opcuaoption:\n    readcycle: 5s\n    rootnode: r\n");

  put("opcuaConfig_2.yaml", "a: [\n");
  auto bad = helper::mergeWritePath((dir() / "opcuaConfig_2.yaml").string(), rec);
  // Failures reading the existing file get the prefix "read config: ", and the file is left
  // unchanged.
  EXPECT_TRUE(bad.error().message().starts_with("read config: While parsing config: yaml: line "));
  EXPECT_EQ(get("opcuaConfig_2.yaml"), "a: [\n");

  // The path is a directory: reading it fails, nothing else happens.
  fs::create_directory(dir() / "opcuaConfig_3.yaml");
  auto isDir = helper::mergeWritePath((dir() / "opcuaConfig_3.yaml").string(), rec);
  EXPECT_EQ(isDir.error().message(),
            "read config: read " + (dir() / "opcuaConfig_3.yaml").string() + ": is a directory");

  // When the parent directory is missing, the failure comes from the write stage, prefixed "write
  // config: open".
  auto noDir = helper::mergeWritePath((dir() / "gone/opcuaConfig_4.yaml").string(), rec);
  ASSERT_FALSE(noDir.has_value());
  EXPECT_TRUE(
      noDir.error().message().starts_with("write config: open " + (dir() / "gone").string()))
      << noDir.error().message();
  EXPECT_TRUE(noDir.error().message().ends_with(": no such file or directory"));
  // The wrapped error still carries the underlying cause object, beyond its message text.
  ASSERT_NE(noDir.error().cause(), nullptr);  // the cause stays available to callers
}

// How a record's tree merges into a file's tree.
TEST(Merge, Rules) {
  // Each case holds a file tree, a record tree merged into it, and the expected emitted result.
  struct Case {
    const char* file;
    const char* record;
    const char* want;
  } cases[] = {
      {"a: 1\n", "b: 2\n", "a: 1\nb: 2\n"},                              // added
      {"a: 1\n", "a: x\n", "a: x\n"},                                    // replaced
      {"a: {x: 1, z: 2}\n", "a: {x: 3}\n", "a:\n    x: 3\n    z: 2\n"},  // one level down
      {"a: {x: 1}\n", "a: scalar\n", "a:\n    x: 1\n"},                  // a file mapping stays
      {"a: {x: 1}\n", "a: []\n", "a:\n    x: 1\n"},
      {"a: scalar\n", "a: {x: 1}\n", "a:\n    x: 1\n"},  // a scalar gives way
      {"a: [1, 2]\n", "a: [3]\n", "a:\n    - 3\n"},      // lists are replaced whole
      {"A: 1\nKeep: k\n", "a: 2\n", "a: 2\nkeep: k\n"},  // keys match in any case
      {"m: {p: [1], t: [2]}\n", "m: {t: [9]}\n", "m:\n    p:\n        - 1\n    t:\n        - 9\n"},
      {"m: {p: [1]}\n", "m: {}\n", "m:\n    p:\n        - 1\n"},  // an empty map merges nothing
      {"a: 1\nb:\n", "b: 2\n", "a: 1\nb: 2\n"},                   // a null is replaced
      {"", "a: 1\n", "a: 1\n"},
  };
  for (const auto& c : cases) {
    auto file = yaml::parse(c.file);
    auto rec = yaml::parse(c.record);
    ASSERT_TRUE(file && rec) << c.file << " / " << c.record;
    // mergeSettings changes the file tree in place; the record is only read.
    helper::mergeSettings(*file, *rec);
    EXPECT_EQ(yaml::emit(*file), c.want) << c.file << " <- " << c.record;
  }
}

TEST_F(Store, WriteKeepsPathOwnerAndBitsAndLinks) {
  put("amqpConfig.yaml", kAmqpFile);
  ASSERT_EQ(::chmod((dir() / "amqpConfig.yaml").c_str(), 0620), 0);
  // Only root can give the file another owner, so the ownership checks run only as root.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown((dir() / "amqpConfig.yaml").c_str(), 4321, 8765), 0);
  }
  ASSERT_TRUE(helper::SetAmqpId("gw-2"));
  struct stat st {};
  ASSERT_EQ(::lstat((dir() / "amqpConfig.yaml").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // The mode 0620 set before the update survives the rewrite.
  EXPECT_EQ(st.st_mode & 07777, 0620u);
  if (::geteuid() == 0) {
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 8765u);
  }

  // A link stays a link; the file it names takes the new text.
  fs::create_directory(root() / "real");
  // The file is moved outside the settings directory and replaced by a symlink to it.
  fs::rename(dir() / "amqpConfig.yaml", root() / "real/amqp.yaml");
  fs::create_symlink(root() / "real/amqp.yaml", dir() / "amqpConfig.yaml");
  ASSERT_TRUE(helper::SetAmqpId("gw-3"));
  EXPECT_TRUE(fs::is_symlink(dir() / "amqpConfig.yaml"));
  EXPECT_NE(slurp(root() / "real/amqp.yaml").find("gatewayuid: gw-3\n"), std::string::npos);
  // The directory still holds only the link: no temporary file and no regular file replaced it.
  EXPECT_EQ(listing(), std::vector<std::string>{"amqpConfig.yaml"});
}

// A write that cannot finish leaves the old file whole and no temporary file.
TEST_F(Store, FailedWriteKeepsTheOldFile) {
  put("amqpConfig.yaml", kAmqpFile);
  config::AMQPConfig next = amqpRecord();
  // A 64 KiB queue makes the new text far larger than the 4096-byte limit set below, while
  // kAmqpFile is small enough to have been put beforehand.
  next.Queue = std::string(64 * 1024, 'q');

  // The file system refuses more bytes than the old file's size mid-write.
  struct sigaction ignore {
  }, old{};
  // SIGXFSZ is ignored so that writing past the limit returns an error ("file too large") instead
  // of ending the test process.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &old);
  struct rlimit lim {
  }, saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  lim = saved;
  // Only the soft limit is lowered, so the saved limits can be restored afterwards.
  lim.rlim_cur = 4096;
  ::setrlimit(RLIMIT_FSIZE, &lim);
  auto st = helper::WriteAmqpConfig(next);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &old, nullptr);
  ASSERT_FALSE(st.has_value());
  // The failing write names .amqpConfig.yaml.tmp in the same directory: new text goes to a
  // temporary file first, so the real file is untouched.
  EXPECT_TRUE(st.error().message().starts_with("write " + dir().string() + "/.amqpConfig.yaml.tmp"))
      << st.error().message();
  EXPECT_TRUE(st.error().message().ends_with(": file too large"));
  EXPECT_EQ(get("amqpConfig.yaml"), kAmqpFile);
  EXPECT_EQ(listing(), std::vector<std::string>{"amqpConfig.yaml"});
}

TEST_F(Store, UnwritableDirectoryKeepsTheOldFile) {
  put("amqpConfig.yaml", kAmqpFile);
  ASSERT_EQ(::chmod((dir() / "amqpConfig.yaml").c_str(), 0666), 0);
  // The file itself is writable (0666) and only the directory is read-only, so creating the
  // temporary file is what fails.
  ASSERT_EQ(::chmod(dir().c_str(), 0555), 0);
  // Root gets 0755 so the unprivileged child can still reach the settings directory.
  ASSERT_EQ(::chmod(root().c_str(), 0755), 0);
  // Root writes anywhere: the write then runs in a child without that power.
  int fds[2];
  // The pipe carries the child's result text back, since the child ends with _exit.
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    // A root child drops to uid and gid 65534 so that permissions apply. Exit status 2 marks a
    // failed drop and trips the assertion below.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    auto st = helper::SetAmqpId("x");
    std::string text = st ? "ok" : st.error().message();
    (void)!::write(fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buf[512];
  // Reads until end of file, which comes once the child exits and its write end closes.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    text.append(buf, n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::chmod(dir().c_str(), 0755);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Opening the temporary file is refused, and the old file and listing stay as they were.
  EXPECT_TRUE(text.starts_with("open " + dir().string() + "/.amqpConfig.yaml.tmp")) << text;
  EXPECT_TRUE(text.ends_with(": permission denied")) << text;
  EXPECT_EQ(get("amqpConfig.yaml"), kAmqpFile);
  EXPECT_EQ(listing(), std::vector<std::string>{"amqpConfig.yaml"});
}

TEST_F(Store, FurtherActionRunsAfterTheLockOnTheWholeFileAndDecides) {
  // The action (a restart, which may hang) holds up no other settings write:
  // the lock is free while it runs, and the file it restarts for is complete.
  put("bufferConfig.yaml", "memorybuffer: 1\n");
  bool heldDuringAction = true;
  std::string seen;
  auto st = helper::mergeWriteRecord("bufferConfig", config::BufferConfig{}, [&]() -> Status {
    // If try_lock succeeds here, the store released cfgMu before running the action; it is
    // unlocked at once so the store can use it again.
    heldDuringAction = !helper::cfgMu.try_lock();
    if (!heldDuringAction) helper::cfgMu.unlock();
    // The action sees the file already complete, with the new record written.
    seen = get("bufferConfig.yaml");
    // The action's failure becomes the result of the merge-write, although the file stays written.
    return fail("exit status 1");
  });
  EXPECT_FALSE(heldDuringAction);
  EXPECT_EQ(st.error().message(), "exit status 1");
  // BufferConfig{} has memorybuffer 0, replacing the 1 put before.
  EXPECT_NE(seen.find("memorybuffer: 0\n"), std::string::npos) << seen;
  EXPECT_EQ(get("bufferConfig.yaml"), seen);
  ASSERT_TRUE(helper::cfgMu.try_lock());  // released on the failing path
  helper::cfgMu.unlock();

  int runs = 0;
  put("bufferConfig.yaml", "a: [\n");
  // After a parse failure the write never happens, so the action is never invoked.
  EXPECT_FALSE(helper::mergeWriteRecord("bufferConfig", config::BufferConfig{}, [&]() -> Status {
    ++runs;
    return {};
  }));
  EXPECT_EQ(runs, 0);  // no action after a failed write
}

// Read-change-write sequences never lose a concurrent write.
TEST_F(Store, ConcurrentUpdatesAreNotLost) {
  put("amqpConfig.yaml", "queue: \"0\"\n");
  // Four threads each increment 15 times, so the queue must end at "60".
  constexpr int kThreads = 4, kEach = 15;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < kEach; ++i)
        EXPECT_TRUE(helper::updateAmqpConfig(
            [](config::AMQPConfig& c) { c.Queue = std::to_string(std::stoi(c.Queue) + 1); }));
    });
  for (auto& th : threads)
    th.join();
  EXPECT_EQ(helper::ReadAmqpConfig()->Queue, std::to_string(kThreads * kEach));
  // No temporary file from any of the 60 writes remains.
  EXPECT_EQ(listing(), std::vector<std::string>{"amqpConfig.yaml"});
}

}  // namespace
