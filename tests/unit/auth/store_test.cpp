// The user store: first and later starts, the account operations, record
// decoding, the lock against a second process, and the stored password form.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <latch>
#include <thread>
#include <vector>

#include "auth_fixture.hpp"
#include "config/paths.hpp"
#include "database/password.hpp"
#include "database/users.hpp"
#include "matchers.hpp"
#include "wait.hpp"

namespace {

using authtest::isLogLine;
using authtest::kAdminPassword;
using authtest::StderrCapture;
using tarvo::database::GetUser;
using tarvo::database::userDbDir;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

class UserStore : public authtest::StoreTest {};

TEST_F(UserStore, FirstStartCreatesAdminAndLaterStartsLeaveItAlone) {
  EXPECT_EQ(start(), "");
  auto first = raw("user:admin");
  ASSERT_TRUE(first);
  EXPECT_THAT(*first,
              MatchesRegex(R"(\{"ID":0,"Username":"admin","Password":"\$argon2id\$[^"]+"\})"));
  auto admin = GetUser("admin");
  ASSERT_TRUE(admin);
  EXPECT_EQ(admin->ID, 0);
  EXPECT_EQ(admin->Username, "admin");
  EXPECT_TRUE(tarvo::database::verifyPassword(admin->Password, kAdminPassword));

  // A later start, even with another initial password, writes and logs nothing.
  ::setenv("ADMIN_PASSWORD", "another-one", 1);
  EXPECT_EQ(restart(), "");
  EXPECT_EQ(raw("user:admin"), first);
}

TEST_F(UserStore, WithoutInitialPasswordNoAccountUntilOneIsGiven) {
  for (bool unset : {true, false}) {
    SCOPED_TRACE(unset ? "unset" : "empty");
    if (unset) {
      ::unsetenv("ADMIN_PASSWORD");
    } else {
      ::setenv("ADMIN_PASSWORD", "", 1);
    }
    std::string log = start();
    EXPECT_THAT(log, isLogLine("ADMIN_PASSWORD is not set"));
    EXPECT_EQ(raw("user:admin"), std::nullopt);
    tarvo::database::closeDb();
  }
  ::setenv("ADMIN_PASSWORD", kAdminPassword, 1);
  EXPECT_EQ(start(), "");
  auto admin = GetUser("admin");
  ASSERT_TRUE(admin);
  EXPECT_TRUE(tarvo::database::verifyPassword(admin->Password, kAdminPassword));
}

TEST_F(UserStore, UnknownNamesLogAndAreNotCreated) {
  start();
  {
    StderrCapture err;
    auto user = GetUser("Admin");  // names are exact: no case folding
    ASSERT_TRUE(user);
    EXPECT_EQ(user->Username, "");
    EXPECT_EQ(user->Password, "");
    EXPECT_THAT(err.text(), isLogLine("User not found"));
  }
  auto updated = tarvo::database::UpdateUserPassword("nobody", "pw");
  EXPECT_THAT(updated, tarvo::test::FailsWith("user not found"));
  EXPECT_EQ(raw("user:nobody"), std::nullopt);

  // A name longer than any key the store takes is simply unknown.
  std::string huge(100'000, 'x');
  tarvo::database::testing::resetUserNotFoundLog();  // the line is written once a second at most
  StderrCapture err;
  auto user = GetUser(huge);
  ASSERT_THAT(user, tarvo::test::IsOk());
  EXPECT_EQ(user->Username, "");
  EXPECT_THAT(err.text(), HasSubstr("User not found"));
}

TEST_F(UserStore, CreateRefusesAnExistingName) {
  start();
  auto before = raw("user:admin");
  auto created = tarvo::database::CreateUser("admin", "other");
  EXPECT_THAT(created, tarvo::test::FailsWith("user already exists"));
  EXPECT_EQ(raw("user:admin"), before);
}

TEST_F(UserStore, UpdateReplacesTheRecord) {
  start();
  putRaw("user:admin", R"({"ID":7,"Username":"admin","Password":"old","Extra":1})");
  ASSERT_TRUE(tarvo::database::UpdateUserPassword("admin", "new-pw"));
  auto stored = raw("user:admin");
  ASSERT_TRUE(stored);
  EXPECT_THAT(*stored,
              MatchesRegex(R"(\{"ID":0,"Username":"admin","Password":"\$argon2id\$[^"]+"\})"));
  EXPECT_TRUE(tarvo::database::verifyPassword(GetUser("admin")->Password, "new-pw"));
}

TEST_F(UserStore, ReadsMemberNamesInAnyCase) {
  start();
  putRaw("user:bob", R"({"id":0,"username":"bob","PASSWORD":"pw","unknown":[1]})");
  auto bob = GetUser("bob");
  ASSERT_TRUE(bob);
  EXPECT_EQ(bob->Username, "bob");
  EXPECT_EQ(bob->Password, "pw");

  putRaw("user:broken", "{not json");
  EXPECT_FALSE(GetUser("broken"));
}

TEST_F(UserStore, FilesAreTheServicesAlone) {
  start();
  struct stat st {};
  ASSERT_EQ(::stat(userDbDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  for (const auto& entry : std::filesystem::directory_iterator(userDbDir())) {
    ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u) << entry.path();
  }
  // No clear password anywhere in the store's files.
  for (const auto& entry : std::filesystem::directory_iterator(userDbDir())) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(bytes.find(kAdminPassword), std::string::npos) << entry.path();
  }
}

TEST_F(UserStore, ASecondOpenerIsRefused) {
  start();
  auto second = tarvo::database::Store::open(userDbDir());
  ASSERT_FALSE(second);
  EXPECT_THAT(second.error().message(), HasSubstr("in use by another process"));
  // The first holder is unaffected.
  EXPECT_TRUE(raw("user:admin"));
}

TEST_F(UserStore, StartEndsWithStatusOneWhenTheStoreCannotBeOpened) {
  // Held by another opener.
  start();
  EXPECT_EXIT(tarvo::database::InitDb(), ::testing::ExitedWithCode(1),
              authtest::logLineRegex("user store cannot be opened: " + userDbDir() +
                                     " is in use by another process"));
  tarvo::database::closeDb();

  // Directory cannot be created: its parent is a file.
  std::filesystem::remove_all(tarvo::config::stateDir());
  std::ofstream(tarvo::config::stateDir()) << "x";
  EXPECT_EXIT(tarvo::database::InitDb(), ::testing::ExitedWithCode(1),
              authtest::logLineRegex("user store cannot be opened: mkdir "));
}

TEST_F(UserStore, OperationsOnAClosedStoreFail) {
  auto user = GetUser("admin");
  EXPECT_THAT(user, tarvo::test::FailsWith("user store is not open"));
  EXPECT_FALSE(tarvo::database::CreateUser("admin", "pw"));
  EXPECT_FALSE(tarvo::database::UpdateUserPassword("admin", "pw"));
}

// Requests read on many threads at once while a write and finally the stop's
// close happen: every read sees a whole record or, once closed, a clean error.
TEST_F(UserStore, ConcurrentReadsAWriteAndTheClose) {
  start();
  std::atomic<bool> closed{false};
  std::atomic<int> bad{0}, reads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 24; ++t) {
    readers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        bool wasClosed = closed.load();
        auto user = GetUser("admin");
        ++reads;
        if (user ? user->Username != "admin" || !tarvo::database::isPasswordHash(user->Password)
                 : !wasClosed && !closed.load()) {
          ++bad;
        }
      }
    });
  }
  EXPECT_THAT(tarvo::database::UpdateUserPassword("admin", "during-reads"), tarvo::test::IsOk());
  // Close while the readers are under way.
  tarvo::test::waitFor([&] { return reads.load() >= 24 * 20; });
  closed = true;
  tarvo::database::closeDb();
  for (auto& t : readers)
    t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_THAT(GetUser("admin"), tarvo::test::FailsWith("user store is not open"));
  EXPECT_THAT(GetUser("admin"), tarvo::test::FailsWithKind(tarvo::ErrorKind::kStoreClosed));
}

TEST(PasswordForm, HashesAreSaltedAndVerify) {
  auto a = tarvo::database::hashPassword("pw");
  auto b = tarvo::database::hashPassword("pw");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_THAT(*a, HasSubstr("$argon2id$v=19$m=19456,t=2,p=1$"));
  EXPECT_TRUE(tarvo::database::isPasswordHash(*a));
}

TEST(PasswordForm, VerifyTable) {
  auto hash = tarvo::database::hashPassword("right");
  ASSERT_TRUE(hash);
  struct Case {
    std::string stored;
    std::string given;
    bool ok;
  } cases[] = {
      {*hash, "right", true},
      {*hash, "Right", false},
      {*hash, "", false},
      // Records of older installations hold the password itself.
      {"right", "right", true},
      {"right", "righ", false},
      {"right", "right ", false},
      {"$argon2id$broken", "$argon2id$broken", true},
      // An empty stored form never verifies, not even the empty password.
      {"", "", false},
      {"", "x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored + " / " + c.given);
    EXPECT_EQ(tarvo::database::verifyPassword(c.stored, c.given), c.ok);
  }
  EXPECT_FALSE(tarvo::database::isPasswordHash("right"));
  EXPECT_FALSE(tarvo::database::isPasswordHash("$argon2id$broken"));
}

}  // namespace

TEST(PasswordForm, ChecksBeyondTheQueueAreRefusedAtOnce) {
  auto hash = tarvo::database::hashPassword("right");
  ASSERT_TRUE(hash);
  constexpr int kAtOnce = 40;
  // How many checks meet at once depends on how fast the machine hashes and
  // wakes the threads: bursts go on until one of them found the queue full.
  for (int burst = 0;; ++burst) {
    ASSERT_LT(burst, 20) << "no check was ever refused";
    std::latch go(kAtOnce);
    std::atomic<int> proven{0}, busy{0}, other{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kAtOnce; ++i) {
      threads.emplace_back([&] {
        go.arrive_and_wait();
        auto r = tarvo::database::checkPassword(*hash, "right");
        if (r && *r)
          ++proven;
        else if (!r && r.error().is(tarvo::ErrorKind::kBusy))
          ++busy;
        else
          ++other;
      });
    }
    for (auto& t : threads)
      t.join();
    EXPECT_EQ(other.load(), 0);
    EXPECT_GE(proven.load(), 2);  // those that ran
    if (busy.load() >= 1) break;  // at most 10 run or wait at once
  }
  EXPECT_THAT(tarvo::database::checkPassword(*hash, "right"), tarvo::test::IsOk());
}
