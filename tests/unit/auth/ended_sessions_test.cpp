// Sessions that end before their "exp": one token by a log-out, every token
// issued so far by "log out everywhere", what is kept across a restart, and the
// bound on what is kept.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "auth_fixture.hpp"
#include "database/sessions.hpp"
#include "helper/session.hpp"
#include "matchers.hpp"

namespace {

using tarvo::database::endAllSessions;
using tarvo::database::endSession;
using tarvo::database::loadSessions;
using tarvo::database::recordSession;
using tarvo::database::sessionEnded;
using tarvo::helper::AcceptToken;
using tarvo::helper::nowSeconds;
using tarvo::test::IsOk;

constexpr std::int64_t kDay = 86'400;

class EndedSessions : public authtest::StoreTest {
 protected:
  void SetUp() override {
    authtest::StoreTest::SetUp();
    start();
    tarvo::helper::testing::setServerSecret("ended-sessions-key");
  }
  void TearDown() override {
    tarvo::database::testing::setSessionCap(0);
    tarvo::database::testing::forgetSessions();
    tarvo::helper::testing::setServerSecret("");
    authtest::StoreTest::TearDown();
  }
  // What the next start knows: the memory forgotten, the store read again.
  void restartStore() {
    tarvo::database::testing::forgetSessions();
    restart();
  }
  std::string issue(std::string_view user, std::int64_t lifetime = kDay) {
    auto token = tarvo::helper::issueToken(user, lifetime);
    EXPECT_TRUE(token);
    return token ? *token : std::string();
  }
};

TEST_F(EndedSessions, LogOutEndsThatTokenAloneAcrossRestarts) {
  const std::string a = issue("admin"), b = issue("other"), c = issue("admin", 90 * kDay);
  ASSERT_THAT(tarvo::helper::endToken(a), IsOk());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "running" : "after a restart");
    EXPECT_FALSE(AcceptToken(a, nowSeconds()));
    EXPECT_TRUE(AcceptToken(b, nowSeconds()));
    EXPECT_TRUE(AcceptToken(c, nowSeconds()));
    restartStore();
  }
  // A token that does not verify cannot be ended (nor fill the store).
  EXPECT_THAT(tarvo::helper::endToken("x.y.z"),
              tarvo::test::FailsWithKind(tarvo::ErrorKind::kDenied));
}

TEST_F(EndedSessions, EverywhereEndsEveryTokenIssuedBeforeItAndNoneAfter) {
  const std::string issued = issue("admin"), remembered = issue("admin", 90 * kDay);
  // Signed before any record was kept (an earlier installation's token).
  auto unrecorded = tarvo::helper::signToken("old", nowSeconds() + 90 * kDay);
  ASSERT_TRUE(unrecorded);
  ASSERT_TRUE(AcceptToken(*unrecorded, nowSeconds()));
  ASSERT_THAT(tarvo::helper::endAllTokens(), IsOk());
  const std::string after = issue("after");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "running" : "after a restart");
    for (const std::string& t : {issued, remembered, *unrecorded})
      EXPECT_FALSE(AcceptToken(t, nowSeconds())) << t;
    EXPECT_TRUE(AcceptToken(after, nowSeconds()));
    restartStore();
  }
  // A token of the same name and second issued again runs again.
  EXPECT_THAT(recordSession(issued, nowSeconds() + kDay, nowSeconds()), IsOk());
  EXPECT_TRUE(AcceptToken(issued, nowSeconds()));
}

// The claims are the name and "exp" alone, so log-ins of one second share a
// token; one right after a log-out (or "everywhere") must still not get the
// token just ended back, nor bring it back to life.
TEST_F(EndedSessions, ALogInRightAfterAnEndNeverGetsTheTokenJustEnded) {
  for (std::int64_t lifetime : {kDay, 90 * kDay}) {
    SCOPED_TRACE(lifetime);
    const std::string first = issue("admin", lifetime);
    ASSERT_THAT(tarvo::helper::endToken(first), IsOk());
    const std::string afterLogOut = issue("admin", lifetime);
    EXPECT_NE(afterLogOut, first);
    EXPECT_FALSE(AcceptToken(first, nowSeconds()));
    EXPECT_TRUE(AcceptToken(afterLogOut, nowSeconds()));

    ASSERT_THAT(tarvo::helper::endAllTokens(), IsOk());
    const std::string afterEverywhere = issue("admin", lifetime);
    EXPECT_NE(afterEverywhere, afterLogOut);
    EXPECT_FALSE(AcceptToken(afterLogOut, nowSeconds()));
    EXPECT_TRUE(AcceptToken(afterEverywhere, nowSeconds()));
  }
}

TEST_F(EndedSessions, RecordsAreDroppedAtTheirExpiryAndKeptWithinTheCap) {
  constexpr std::int64_t kNow = 1'900'000'000;
  // Expired records are dropped by the next start, from memory and from the store.
  ASSERT_THAT(endSession("t-expiring", kNow + 10, kNow), IsOk());
  ASSERT_THAT(endSession("t-later", kNow + 1000, kNow), IsOk());
  tarvo::database::testing::forgetSessions();
  ASSERT_THAT(loadSessions(kNow + 10), IsOk());
  EXPECT_EQ(tarvo::database::testing::sessionRecords(), 1u);
  auto db = tarvo::database::Db();
  ASSERT_TRUE(db);
  auto kept = db->scan("token:");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->size(), 1u);
  EXPECT_TRUE(sessionEnded("t-later", kNow + 1000));

  // At the cap, expired records make room first, then the one expiring first
  // goes and its token (and any without a record expiring no later) ends.
  tarvo::database::testing::setSessionCap(3);
  ASSERT_THAT(recordSession("t-soon", kNow + 20, kNow), IsOk());
  ASSERT_THAT(recordSession("t-mid", kNow + 500, kNow), IsOk());
  ASSERT_THAT(recordSession("t-new", kNow + 2000, kNow + 30), IsOk());  // t-soon expired: room
  EXPECT_EQ(tarvo::database::testing::sessionRecords(), 3u);
  ASSERT_THAT(recordSession("t-newest", kNow + 3000, kNow + 40), IsOk());  // t-mid makes room
  EXPECT_EQ(tarvo::database::testing::sessionRecords(), 3u);
  EXPECT_TRUE(sessionEnded("t-mid", kNow + 500));
  EXPECT_TRUE(sessionEnded("unrecorded", kNow + 500));
  EXPECT_FALSE(sessionEnded("unrecorded", kNow + 501));
  EXPECT_FALSE(sessionEnded("t-new", kNow + 2000));
  EXPECT_TRUE(sessionEnded("t-later", kNow + 1000));

  // "Everywhere" leaves no record; its floor goes once every token it ends has expired.
  ASSERT_THAT(endAllSessions(kNow + 50, 5000), IsOk());
  EXPECT_EQ(tarvo::database::testing::sessionRecords(), 0u);
  EXPECT_TRUE(sessionEnded("t-newest", kNow + 3000));
  EXPECT_TRUE(sessionEnded("unrecorded", kNow + 5050));
  tarvo::database::testing::forgetSessions();
  ASSERT_THAT(loadSessions(kNow + 5050), IsOk());
  EXPECT_FALSE(sessionEnded("unrecorded", kNow + 5051));
  EXPECT_EQ(raw("tokens:ended-until"), std::nullopt);
}

}  // namespace
