// The encrypted listener: the same answers as plain HTTP, the certificate the
// service makes and keeps, its replacement from the page, the handshake's
// deadline, the redirect and the port setting.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <iostream>

#include "common/tls.hpp"
#include "harness.hpp"

namespace itest {
namespace {

namespace fs = std::filesystem;

const fs::path kCertFile = fs::path(kSettingsDir) / "webapi-tls.crt";
const fs::path kKeyFile = fs::path(kSettingsDir) / "webapi-tls.key";

std::string messageMember(const Response& r, const char* member) {
  boost::json::error_code ec;
  auto v = boost::json::parse(r.body, ec);
  if (ec || !v.is_object() || !v.as_object().contains("message")) return "";
  const auto& m = v.at("message");
  if (!m.is_object() || !m.as_object().contains(member) || !m.at(member).is_string()) return "";
  return std::string(m.at(member).as_string());
}

struct FileMode {
  unsigned mode = 0;
  unsigned uid = UINT_MAX;
};
FileMode modeOf(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return {};
  return {st.st_mode & 07777u, st.st_uid};
}

class TlsAnswersTest : public SharedGatewayTest {};

// Every kind of answer the front gives (open and protected routes, refusals,
// files with ranges and HEAD, a settings file, an error of the binder) comes
// the same over TLS as over plain HTTP, and goes to the same request log.
TEST_F(TlsAnswersTest, SameAnswersAsPlain) {
  const std::string token = loginToken();
  ASSERT_FALSE(token.empty());
  struct Case {
    std::string method, target;
    Headers headers;
    std::string body;
  };
  const Case cases[] = {
      {"GET", "/api/v2/system/ping", {}, ""},
      {"GET", "/", {}, ""},
      {"GET", "/some/page/of/the/app", {}, ""},
      {"GET", "/assets/app.js", {}, ""},
      {"GET", "/assets/app.css", {{"Range", "bytes=2-9"}}, ""},
      {"HEAD", "/favicon.svg", {}, ""},
      {"GET", "/api/v2/system/uuid", {}, ""},
      {"GET", "/api/v2/services/amqp/config", bearer(token), ""},
      {"PUT", "/api/v2/system/certificate", bearer(token), "{"},
      {"POST", "/api/v2/system/login", {}, R"({"username":"nobody","password":""})"},
      {"POST", "/api/v2/system/ping", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const Response plain = requestFrom("127.0.0.1", c.method, c.target, c.headers, c.body);
    const Response secure = https(c.method, c.target, c.headers, c.body);
    ASSERT_NE(plain.status, 0) << plain.error;
    ASSERT_NE(secure.status, 0) << secure.error;
    EXPECT_EQ(secure.status, plain.status);
    EXPECT_EQ(secure.body, plain.body);
    for (const char* h : {"Content-Type", "Content-Length", "Content-Range", "ETag", "Allow"})
      EXPECT_EQ(secure.header(h), plain.header(h)) << h;
  }
  EXPECT_EQ(https("GET", "/api/v2/system/ping?over=tls").status, 200);
  EXPECT_TRUE(gw().waitStdout("/api/v2/system/ping?over=tls"));
}

class TlsStartTest : public GatewayTest {
 protected:
  static std::string presented() {
    std::string pem;
    const Response r = https("GET", "/api/v2/system/ping", {}, {}, &pem);
    EXPECT_EQ(r.status, 200) << r.error;
    return pem;
  }
};

// The first start makes a self-signed EC P-256 certificate for the host's
// name, "localhost" and its addresses, keeps it (the key root's, 0600),
// serves it, logs and shows its fingerprint; the next start keeps it.
TEST_F(TlsStartTest, MadeOnFirstStartAndKept) {
  ASSERT_FALSE(fs::exists(kCertFile));
  ASSERT_TRUE(gw.start()) << gw.stderrText();
  const std::string chain = readFile(kCertFile);
  const std::string key = readFile(kKeyFile);
  auto info = tarvo::tls::check({chain, key}, std::time(nullptr));
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->keyType, "EC P-256");
  EXPECT_TRUE(info->selfSigned);
  char host[HOST_NAME_MAX + 1] = "";
  ASSERT_EQ(::gethostname(host, sizeof host), 0);
  for (const std::string& name :
       {std::string(host), std::string("localhost"), std::string("127.0.0.1")})
    EXPECT_NE(std::find(info->names.begin(), info->names.end(), name), info->names.end()) << name;
  EXPECT_EQ(modeOf(kKeyFile).mode, 0600u);
  EXPECT_EQ(modeOf(kKeyFile).uid, 0u);
  EXPECT_EQ(presented(), chain);
  EXPECT_TRUE(gw.waitStderr(info->fingerprint));
  const Response shown = http("GET", "/api/v2/system/certificate", bearer(loginToken()));
  EXPECT_EQ(messageMember(shown, "fingerprint"), info->fingerprint) << shown.body;

  gw.stop();
  ASSERT_TRUE(gw.start()) << gw.stderrText();
  EXPECT_EQ(readFile(kCertFile), chain);
  EXPECT_EQ(readFile(kKeyFile), key);
  EXPECT_EQ(presented(), chain);
}

// A pair that breaks a rule is refused and changes nothing; a sound one is
// kept and served to the next connection without a restart.
TEST_F(TlsStartTest, ReplacedFromThePage) {
  ASSERT_TRUE(gw.start()) << gw.stderrText();
  const std::string token = loginToken();
  const std::string chain = readFile(kCertFile);
  const std::string key = readFile(kKeyFile);
  const std::time_t now = std::time(nullptr);
  auto fresh = tarvo::tls::makeSelfSigned("replaced.example", {"192.0.2.7"}, now);
  auto other = tarvo::tls::makeSelfSigned("other.example", {}, now);
  auto expired = tarvo::tls::makeSelfSigned("old.example", {}, now - 900 * 24 * 3600);
  ASSERT_TRUE(fresh && other && expired);
  auto body = [](const std::string& c, const std::string& k) {
    return boost::json::serialize(boost::json::object{{"certificate", c}, {"key", k}});
  };
  struct Refused {
    const char* what;
    std::string body;
  };
  const Refused refused[] = {
      {"key of another certificate", body(fresh->chain, other->key)},
      {"expired", body(expired->chain, expired->key)},
      {"key where the chain belongs", body(fresh->key, fresh->key)},
      {"no PEM", body("not a certificate", fresh->key)},
      {"no key", body(fresh->chain, "")},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.what);
    const Response answer = http("PUT", "/api/v2/system/certificate", bearer(token), r.body);
    EXPECT_EQ(answer.status, 400) << answer.body;
    EXPECT_EQ(readFile(kCertFile), chain);
    EXPECT_EQ(readFile(kKeyFile), key);
  }
  EXPECT_EQ(presented(), chain);

  const Response put =
      https("PUT", "/api/v2/system/certificate", bearer(token), body(fresh->chain, fresh->key));
  ASSERT_EQ(put.status, 200) << put.body << put.error;
  auto info = tarvo::tls::check(*fresh, now);
  ASSERT_TRUE(info);
  EXPECT_EQ(messageMember(put, "fingerprint"), info->fingerprint);
  EXPECT_EQ(readFile(kCertFile), fresh->chain);
  EXPECT_EQ(readFile(kKeyFile), fresh->key);
  EXPECT_EQ(modeOf(kKeyFile).mode, 0600u);
  EXPECT_EQ(presented(), fresh->chain);
  const Response shown = http("GET", "/api/v2/system/certificate", bearer(token));
  EXPECT_EQ(messageMember(shown, "subject"), "CN=replaced.example") << shown.body;
}

// A client that opens TLS and stops within the handshake is dropped at the
// handshake's deadline (10 s), well before the idle limit (60 s); others are
// served meanwhile.
TEST_F(TlsStartTest, StalledHandshakeDropped) {
  ASSERT_TRUE(gw.start()) << gw.stderrText();
  const int fd = tcpConnect(443);
  ASSERT_GE(fd, 0);
  // The first bytes of a ClientHello record, and no more.
  ASSERT_EQ(::send(fd, "\x16\x03\x01\x02\x00\x01", 6, MSG_NOSIGNAL), 6);
  EXPECT_EQ(https("GET", "/api/v2/system/ping").status, 200);
  const auto start = std::chrono::steady_clock::now();
  bool closed = false;
  while (!closed && std::chrono::steady_clock::now() - start < 40s) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) > 0) {
      char b[256];
      closed = ::recv(fd, b, sizeof b, 0) <= 0;
    }
  }
  ::close(fd);
  EXPECT_TRUE(closed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

// HTTPS_REDIRECT sends every plain request to the encrypted port (301 for GET
// and HEAD, 308 otherwise), which HTTPS_PORT moves; HTTPS_PORT=0 turns the
// encrypted listener off and makes no certificate.
TEST_F(TlsStartTest, RedirectAndPort) {
  ASSERT_TRUE(gw.start({.env = {{"HTTPS_REDIRECT", "TRUE"}, {"HTTPS_PORT", "8443"}}}))
      << gw.stderrText();
  struct Case {
    std::string method, target, host;
    int status;
    std::string location;
  };
  const Case cases[] = {
      {"GET", "/upkeep?tab=1", "gw.example", 301, "https://gw.example:8443/upkeep?tab=1"},
      {"HEAD", "/", "10.0.0.2:80", 301, "https://10.0.0.2:8443/"},
      {"POST", "/api/v2/system/login", "[fd00::1]:80", 308,
       "https://[fd00::1]:8443/api/v2/system/login"},
      {"GET", "/x", "bad host/name", 301, "https://127.0.0.1:8443/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const std::string text = c.method + " " + c.target + " HTTP/1.1\r\nHost: " + c.host +
                             "\r\nConnection: close\r\n\r\n";
    const Response r = parseResponse(rawExchange(text), c.method == "HEAD");
    EXPECT_EQ(r.status, c.status) << r.error;
    EXPECT_EQ(r.header("Location"), c.location);
  }
  EXPECT_EQ(https("GET", "/api/v2/system/ping", {}, {}, nullptr, 8443).status, 200);
  gw.stop();

  gw.reseed();
  ASSERT_TRUE(gw.start({.env = {{"HTTPS_PORT", "0"}}})) << gw.stderrText();
  EXPECT_LT(tcpConnect(443), 0);
  EXPECT_FALSE(fs::exists(kCertFile));
  EXPECT_EQ(http("GET", "/api/v2/system/ping").status, 200);
}

}  // namespace
}  // namespace itest

namespace itest {
namespace {

// Debian's testssl.sh against the encrypted listener: protocols, suites, key
// exchange, resumption, renegotiation and the known attacks; no finding may be
// rated worse than LOW. The listener serves a pair from a test authority that
// the scan is told to trust, put in place from the page, so that what is rated
// is the configuration (a self-made certificate is untrusted and names no
// revocation service by its nature: rated CRITICAL and HIGH). About 90 s: run
// by its own ctest entry.
TEST_F(TlsStartTest, DISABLED_ScanFindsNothingWorseThanLow) {
  if (::access("/usr/bin/testssl", X_OK) != 0) GTEST_SKIP() << "testssl.sh is not installed";
  ASSERT_TRUE(gw.start()) << gw.stderrText();
  const fs::path dir = gw.workDir() / "scan";
  fs::create_directories(dir);
  writeFile(dir / "leaf.ext",
            "subjectAltName=DNS:localhost,IP:127.0.0.1\n"
            "basicConstraints=critical,CA:FALSE\n"
            "keyUsage=critical,digitalSignature\n"
            "extendedKeyUsage=serverAuth\n"
            "crlDistributionPoints=URI:http://ca.test/crl\n"
            "authorityInfoAccess=OCSP;URI:http://ca.test/ocsp\n");
  const std::string d = dir.string();
  const std::string make =
      "(cd " + d + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes " +
      "-keyout ca.key -out ca.crt -days 365 -subj /CN=itest-ca " +
      "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign " +
      "&& openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout leaf.key " +
      "-out leaf.csr -subj /CN=localhost && openssl x509 -req -in leaf.csr -CA ca.crt " +
      "-CAkey ca.key -CAcreateserial -days 90 -extfile leaf.ext -out leaf.crt) >/dev/null 2>&1";
  ASSERT_EQ(std::system(make.c_str()), 0);
  const std::string pair = boost::json::serialize(boost::json::object{
      {"certificate", readFile(dir / "leaf.crt")}, {"key", readFile(dir / "leaf.key")}});
  const Response put = http("PUT", "/api/v2/system/certificate", bearer(loginToken()), pair);
  ASSERT_EQ(put.status, 200) << put.body;

  const std::string command = "/usr/bin/testssl --quiet --color 0 --warnings off --add-ca " + d +
                              "/ca.crt --jsonfile " + d + "/report.json 127.0.0.1:443 >" + d +
                              "/report.txt 2>&1";
  (void)std::system(command.c_str());
  boost::json::error_code ec;
  auto findings = boost::json::parse(readFile(dir / "report.json"), ec);
  ASSERT_FALSE(ec) << readFile(dir / "report.txt");
  ASSERT_TRUE(findings.is_array());
  std::string worse;
  for (const auto& f : findings.as_array()) {
    const auto& o = f.as_object();
    const std::string severity(o.at("severity").as_string());
    const std::string line = severity + " " + std::string(o.at("id").as_string()) + ": " +
                             std::string(o.at("finding").as_string()) + "\n";
    std::cout << line;
    if (severity == "MEDIUM" || severity == "HIGH" || severity == "CRITICAL") worse += line;
  }
  EXPECT_EQ(worse, "");
}

}  // namespace
}  // namespace itest
