// Session token verification under a fixed key. Input that starts with "V" is
// verified as a token: only the tokens signed below may pass, whatever the
// input; anything else is taken as a user name to sign, whose token must verify
// until its expiry and not after, and fail once any one character is changed.
#include <set>
#include <string>

#include "check.hpp"
#include "helper/session.hpp"

namespace {

using namespace tarvo;

constexpr std::int64_t kExp = 4102444800;  // 2100-01-01
constexpr std::int64_t kNow = 1700000000;

// The tokens of the seed corpus (fuzz/corpus/token/), signed with the fuzz key.
const std::set<std::string>& signedTokens() {
  static const std::set<std::string> tokens = [] {
    std::set<std::string> s;
    for (const char* name : {"admin", "", "\xC3\xA9\"\\"})
      s.insert(*helper::signToken(name, kExp));
    return s;
  }();
  return tokens;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  helper::testing::setServerSecret("fuzzing key, never a real one: 0123456789abcdef");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = fuzz::text(data, size);
  if (!in.empty() && in[0] == 'V') {
    std::string_view token = in.substr(1);
    if (helper::verifyToken(token, kNow))
      FUZZ_CHECK(signedTokens().contains(std::string(token)), "a token nobody signed verifies");
    return 0;
  }
  auto token = helper::signToken(in, kExp);
  FUZZ_CHECK(token.has_value(), "signing failed");
  FUZZ_CHECK(helper::verifyToken(*token, kNow), "a fresh token does not verify");
  FUZZ_CHECK(!helper::verifyToken(*token, kExp), "a token verifies at its expiry");
  std::string changed = *token;
  const std::size_t at = size % changed.size();
  changed[at] = changed[at] == 'A' ? 'B' : 'A';
  FUZZ_CHECK(!helper::verifyToken(changed, kNow), "a changed token verifies");
  return 0;
}
