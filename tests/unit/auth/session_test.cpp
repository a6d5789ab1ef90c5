// Session tokens: their exact bytes, every way a token is refused, and the
// signing key's origin (setting, generated file, reuse after a restart).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "auth_fixture.hpp"
#include "config/paths.hpp"
#include "helper/session.hpp"
#include "matchers.hpp"

namespace {

using authtest::isLogLine;
using authtest::StderrCapture;
using tarvo::helper::signToken;
using tarvo::helper::verifyToken;
using ::testing::HasSubstr;
using ::testing::Not;

// Sixteen bytes, under 32, so SettingIsUsedAsIs expects the weak-key warning for it.
constexpr const char* kKey = "test-signing-key";
// A fixed clock, so signed tokens and their expiry checks come out the same on every run.
constexpr std::int64_t kNow = 1'700'000'000;

// URL-safe base64 without padding, matching the token encoding.
std::string b64(std::string_view bin) {
  std::string out(sodium_base64_ENCODED_LEN(bin.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING),
                  '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bin.data()),
                    bin.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  // sodium_base64_ENCODED_LEN counts a terminating NUL, which is dropped here.
  out.resize(out.size() - 1);
  return out;
}

// The text's length is an upper bound on the decoded size; a nonzero return marks a bad encoding
// and fails the test.
std::string unb64(std::string_view text) {
  std::string out(text.size(), '\0');
  std::size_t len = 0;
  EXPECT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                              text.size(), nullptr, &len, nullptr,
                              sodium_base64_VARIANT_URLSAFE_NO_PADDING),
            0);
  out.resize(len);
  return out;
}

// HMAC-SHA256 over data with a key of any length, returned as 32 raw bytes.
std::string mac(std::string_view key, std::string_view data) {
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, reinterpret_cast<const unsigned char*>(key.data()), key.size());
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(data.data()),
                                data.size());
  unsigned char out[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256_final(&st, out);
  return std::string(reinterpret_cast<char*>(out), sizeof out);
}

// A token of any header and claims, signed with key.
std::string forge(std::string_view header, std::string_view claims, std::string_view key = kKey) {
  // The signature covers the text "header.claims" in its encoded form, so forge can build tokens
  // with any header, any claims or a wrong key.
  std::string signing = b64(header) + "." + b64(claims);
  return signing + "." + b64(mac(key, signing));
}

// Splits at every dot, keeping empty parts: ".." gives three empty strings and text without a dot
// gives one part.
std::vector<std::string> parts(const std::string& token) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t dot; (dot = token.find('.', start)) != std::string::npos; start = dot + 1)
    out.push_back(token.substr(start, dot - start));
  out.push_back(token.substr(start));
  return out;
}

class Tokens : public ::testing::Test {
 protected:
  void SetUp() override {
    // libsodium must be initialized before the helpers above call it.
    ASSERT_GE(sodium_init(), 0);
    tarvo::helper::testing::setServerSecret(kKey);
  }
  void TearDown() override { tarvo::helper::testing::setServerSecret(""); }
};

TEST_F(Tokens, ExactBytes) {
  // Checked against an independent HS256 implementation.
  auto token = signToken("admin", kNow);
  ASSERT_TRUE(token);
  EXPECT_EQ(
      *token,
      "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJleHAiOjE3MDAwMDAwMDAsInVzZXJuYW1lIjoiYWRtaW4ifQ."
      "RDel2E5MfSK-KxD_eI-lUNvhyLDN1uFSfDDjb8gbtAs");
  auto p = parts(*token);
  ASSERT_EQ(p.size(), 3u);
  // The header and claims are compact JSON, with "exp" written before "username".
  EXPECT_EQ(unb64(p[0]), R"({"alg":"HS256","typ":"JWT"})");
  EXPECT_EQ(unb64(p[1]), R"({"exp":1700000000,"username":"admin"})");

  // The name as sent, written by the service's JSON rules.
  auto odd = signToken("<b>&", kNow);
  ASSERT_TRUE(odd);
  EXPECT_EQ(unb64(parts(*odd)[1]), R"({"exp":1700000000,"username":"\u003cb\u003e\u0026"})");
  // exp equals kNow, so checking at kNow - 1 lies before expiry.
  EXPECT_TRUE(verifyToken(*odd, kNow - 1));
}

TEST_F(Tokens, NeverSignedOrAcceptedWithoutAKey) {
  // A token signed while the key was set; after the key is cleared it must be refused, as must one
  // signed with an empty key.
  auto token = signToken("admin", kNow);
  ASSERT_TRUE(token);
  tarvo::helper::testing::setServerSecret("");
  auto unsignedToken = signToken("admin", kNow);
  EXPECT_THAT(unsignedToken, tarvo::test::FailsWith("no signing key"));
  EXPECT_FALSE(verifyToken(*token, kNow - 1));
  EXPECT_FALSE(verifyToken(forge(R"({"alg":"HS256"})", R"({"exp":2000000000})", ""), kNow));
}

// exp must be a number strictly greater than now; alg must be exactly "HS256", typ is optional;
// the claims must be an object; there must be exactly three parts with an exact URL-safe unpadded
// signature.
TEST_F(Tokens, VerificationTable) {
  const std::string hs256 = R"({"alg":"HS256","typ":"JWT"})";
  const std::string good = forge(hs256, R"({"exp":1700000001,"username":"admin"})");
  const auto gp = parts(good);
  struct Case {
    const char* what;
    std::string token;
    bool ok;
  } cases[] = {
      {"valid", good, true},
      {"claims other than ours are fine", forge(hs256, R"({"username":"x","exp":1700000100})"),
       true},
      {"header without typ", forge(R"({"alg":"HS256"})", R"({"exp":1700000001})"), true},
      {"exp as a fraction", forge(hs256, R"({"exp":1700000000.5})"), true},
      {"exp now", forge(hs256, R"({"exp":1700000000})"), false},
      {"exp past", forge(hs256, R"({"exp":1})"), false},
      {"exp negative", forge(hs256, R"({"exp":-5})"), false},
      {"exp a string", forge(hs256, R"({"exp":"1800000000"})"), false},
      {"exp null", forge(hs256, R"({"exp":null})"), false},
      {"no exp", forge(hs256, R"({"username":"admin"})"), false},
      {"claims an array", forge(hs256, R"([{"exp":1800000000}])"), false},
      {"claims not JSON", forge(hs256, "exp=1800000000"), false},
      {"alg none", forge(R"({"alg":"none","typ":"JWT"})", R"({"exp":1800000000})"), false},
      {"alg none unsigned", b64(R"({"alg":"none"})") + "." + b64(R"({"exp":1800000000})") + ".",
       false},
      {"alg HS512", forge(R"({"alg":"HS512","typ":"JWT"})", R"({"exp":1800000000})"), false},
      {"alg lower case", forge(R"({"alg":"hs256"})", R"({"exp":1800000000})"), false},
      {"no alg", forge(R"({"typ":"JWT"})", R"({"exp":1800000000})"), false},
      {"header an array", forge(R"(["HS256"])", R"({"exp":1800000000})"), false},
      {"other key", forge(hs256, R"({"exp":1800000000})", "other-key"), false},
      {"claims swapped",
       gp[0] + "." + b64(R"({"exp":1900000000,"username":"admin"})") + "." + gp[2], false},
      {"signature cut", gp[0] + "." + gp[1] + "." + gp[2].substr(0, 40), false},
      {"signature empty", gp[0] + "." + gp[1] + ".", false},
      {"signature padded", good + "=", false},
      {"standard alphabet", gp[0] + "." + gp[1] + "." + gp[2] + "+/", false},
      {"blank inside", gp[0] + ". " + gp[1] + "." + gp[2], false},
      {"two parts", gp[0] + "." + gp[1], false},
      {"four parts", good + "." + gp[2], false},
      {"one part", gp[0], false},
      {"dots only", "..", false},
      {"empty", "", false},
      {"garbage", "%%%.$$$.@@@", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case is checked at kNow, so "exp now" sits exactly on the expiry boundary.
    EXPECT_EQ(verifyToken(c.token, kNow), c.ok);
  }
}

class SigningKey : public authtest::StoreTest {
 protected:
  void TearDown() override {
    tarvo::helper::testing::setServerSecret("");
    authtest::StoreTest::TearDown();
  }
  // Returns what loadServerSecret wrote to stderr.
  std::string load() {
    StderrCapture err;
    tarvo::helper::loadServerSecret();
    return err.text();
  }
  // The key file's raw bytes, read in binary so no byte is altered.
  std::string keyFile() {
    std::ifstream in(tarvo::helper::sessionKeyPath(), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
};

// Re-loading kKey and then unsetting the variable shows the loaded key stays for the run: the
// token matches ExactBytes, and no key file is written.
TEST_F(SigningKey, SettingIsUsedAsIs) {
  // A key shorter than 32 bytes works, and is called weak.
  ::setenv("SERVER_SECRET", kKey, 1);
  EXPECT_THAT(load(), isLogLine("SERVER_SECRET is weak: shorter than 32 bytes, its session tokens "
                                "can be forged by guessing it"));
  ::setenv("SERVER_SECRET", std::string(32, 'k').c_str(), 1);
  EXPECT_EQ(load(), "");
  ::setenv("SERVER_SECRET", kKey, 1);
  (void)load();
  ::unsetenv("SERVER_SECRET");
  EXPECT_EQ(
      *signToken("admin", kNow),
      "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJleHAiOjE3MDAwMDAwMDAsInVzZXJuYW1lIjoiYWRtaW4ifQ."
      "RDel2E5MfSK-KxD_eI-lUNvhyLDN1uFSfDDjb8gbtAs");
  EXPECT_FALSE(std::filesystem::exists(tarvo::helper::sessionKeyPath()));
}

TEST_F(SigningKey, GeneratedOnceAndKeptAcrossRestarts) {
  // Both an unset and an empty SERVER_SECRET count as not set; each round removes var so a fresh
  // key is generated.
  for (const char* setting : {static_cast<const char*>(nullptr), ""}) {
    SCOPED_TRACE(setting == nullptr ? "unset" : "empty");
    std::filesystem::remove_all(root_ + "/var");
    if (setting == nullptr) {
      ::unsetenv("SERVER_SECRET");
    } else {
      ::setenv("SERVER_SECRET", setting, 1);
    }
    std::string log = load();
    EXPECT_THAT(log,
                isLogLine("SERVER_SECRET is not set: sessions are signed with the generated key"));
    std::string key = keyFile();
    ASSERT_EQ(key.size(), 32u);
    // The raw key bytes must not appear in the log.
    EXPECT_THAT(log, Not(HasSubstr(key)));
    struct stat st {};
    ASSERT_EQ(::stat(tarvo::helper::sessionKeyPath().c_str(), &st), 0);
    // The 07777 mask also covers setuid, setgid and sticky bits, so only owner read and write may
    // be set.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // Signed with the file's key, not with an empty one.
    auto token = signToken("admin", kNow + 10);
    ASSERT_TRUE(token);
    // The signature must be the HMAC of the first two parts under the file's bytes.
    EXPECT_EQ(parts(*token)[2], b64(mac(key, parts(*token)[0] + "." + parts(*token)[1])));

    // A restart reuses the file: sessions stay valid.
    tarvo::helper::testing::setServerSecret("");
    EXPECT_THAT(load(), HasSubstr("SERVER_SECRET is not set"));
    EXPECT_EQ(keyFile(), key);
    EXPECT_TRUE(verifyToken(*token, kNow));
  }
  // No temporary files left behind.
  auto files = std::distance(std::filesystem::directory_iterator(tarvo::config::stateDir()), {});
  EXPECT_EQ(files, 1);
}

TEST_F(SigningKey, DamagedFileIsReplaced) {
  std::filesystem::create_directories(tarvo::config::stateDir());
  // Five bytes cannot be a 32-byte key, so loading replaces the file with a newly generated one.
  std::ofstream(tarvo::helper::sessionKeyPath()) << "short";
  load();
  EXPECT_EQ(keyFile().size(), 32u);
  EXPECT_NE(keyFile().substr(0, 5), "short");
}

TEST_F(SigningKey, UnsavableKeyStillSignsForThisRun) {
  // The state directory's place is taken by a file.
  std::filesystem::remove_all(tarvo::config::stateDir());
  tarvo::test::put(tarvo::config::stateDir(), "x");
  EXPECT_THAT(load(), isLogLine("SERVER_SECRET is not set and the generated signing key cannot "
                                "be saved (mkdir "));
  auto token = signToken("admin", kNow + 10);
  ASSERT_TRUE(token);
  EXPECT_TRUE(verifyToken(*token, kNow));
}

}  // namespace
