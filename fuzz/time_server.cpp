// The time-server configuration rewrites: a server name fit to be written
// (cleanNTPServer), then the timesyncd and ntp.conf rewrites of any file. The
// input is the server text, a NUL, the file. The rewritten file names exactly
// that server in its active entries, and rewriting it again changes nothing
// (ntp.conf: nothing but its blank lines).
#include <optional>
#include <string>
#include <vector>

#include "check.hpp"
#include "common/text.hpp"
#include "helper/network_parse.hpp"

namespace {

using namespace tarvo;

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = std::min(text.find('\n', start), text.size());
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::vector<std::string_view> nonBlank(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::string_view line : lines(text))
    if (line.find_first_not_of(" \t\r\v\f") != std::string_view::npos) out.push_back(line);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = fuzz::text(data, size);
  const std::size_t cut = std::min(in.find('\0'), in.size());
  const std::string_view file = cut < in.size() ? in.substr(cut + 1) : std::string_view();
  const std::optional<std::string_view> server = helper::cleanNTPServer(in.substr(0, cut));
  if (!server) return 0;
  FUZZ_CHECK(!server->empty() && server->find_first_of(" \t\r\n#") == std::string_view::npos &&
                 server->front() != '-',
             "a server text that says more than one server");

  const std::string timesyncd = helper::rewriteTimesyncd(file, *server);
  bool named = false;
  for (std::string_view line : lines(timesyncd)) {
    if (!line.starts_with("NTP=")) continue;
    FUZZ_CHECK(line.substr(4) == *server, "an NTP= line naming another server");
    named = true;
  }
  FUZZ_CHECK(named, "no NTP= line");
  FUZZ_CHECK(helper::rewriteTimesyncd(timesyncd, *server) == timesyncd,
             "a second timesyncd rewrite changes the file");

  for (std::optional<std::string_view> content :
       {std::optional(file), std::optional<std::string_view>()}) {
    const std::string conf = helper::rewriteNTPConf(content, *server);
    FUZZ_CHECK(!conf.empty() && conf.back() == '\n', "ntp.conf without its line end");
    int active = 0;
    for (std::string_view line : lines(conf)) {
      // White space as ntp.conf lines are read everywhere else: a carriage
      // return is a blank, so "server \r" is a bare keyword, not a source.
      const auto f = splitFields(line);
      if (f.size() >= 2 && (f[0] == "server" || f[0] == "pool")) {
        ++active;
        FUZZ_CHECK(line == "pool " + std::string(*server) + " iburst", "another active server");
      }
    }
    FUZZ_CHECK(active == 1, "not exactly one active server");
    // Saving again keeps the blank lines around the old entry, one more each
    // time (the file's established behaviour); the lines that say anything stay.
    FUZZ_CHECK(nonBlank(helper::rewriteNTPConf(conf, *server)) == nonBlank(conf),
               "a second rewrite changes ntp.conf");
  }
  return 0;
}
