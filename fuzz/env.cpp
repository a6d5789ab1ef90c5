// The .env loader: any file content applies without a crash, and what it sets
// is trimmed and never empty-named.
#include <cstdlib>
#include <string_view>

#include "check.hpp"
#include "common/env.hpp"
#include "common/text.hpp"

extern char** environ;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ::clearenv();
  fuzz::MemFile file(fuzz::text(data, size));
  tarvo::loadEnvFile(file.path().c_str());
  for (char** e = environ; e && *e; ++e) {
    std::string_view pair = *e;
    std::size_t eq = pair.find('=');
    FUZZ_CHECK(eq != std::string_view::npos && eq > 0, "a variable without a name");
    std::string_view key = pair.substr(0, eq), value = pair.substr(eq + 1);
    FUZZ_CHECK(tarvo::trimSpace(key) == key, "key not trimmed");
    FUZZ_CHECK(tarvo::trimSpace(value) == value, "value not trimmed");
    FUZZ_CHECK(key.front() != '#', "a comment line was applied");
  }
  return 0;
}
