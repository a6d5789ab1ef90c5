// The JSON request-body binder over every body record, the bare string and any
// JSON value: no crash, and what binds writes back as JSON that binds again to
// the same record.
#include <boost/json/value.hpp>

#include "check.hpp"
#include "common/json.hpp"
#include "config/network.hpp"
#include "config/user.hpp"

namespace {

using namespace tarvo;

template <class T>
void roundTrip(std::string_view body) {
  auto rec = json::bind<T>(body);
  if (!rec) {
    FUZZ_CHECK(!rec.error().message().empty(), "a failure without a text");
    return;
  }
  std::string written = json::write(*rec);
  auto again = json::bind<T>(written);
  FUZZ_CHECK(again.has_value(), "a written record does not bind");
  FUZZ_CHECK(json::write(*again) == written, "a written record binds to another one");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body = fuzz::text(data, size);
  roundTrip<config::Credentials>(body);
  roundTrip<config::ChangePassword>(body);
  roundTrip<config::Iface>(body);
  // The portal's sign-in and gateway bodies go here once they are records.
  (void)json::bind<boost::json::value>(body);
  if (auto s = json::bindString(body)) {
    auto again = json::bindString(json::write(*s));
    FUZZ_CHECK(again && *again == *s, "a bound string does not write back");
  }
  return 0;
}
