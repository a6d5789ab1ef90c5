// The executor's reading of what the front sends: any bytes as a request go
// through the same check the executor makes before it runs anything, and the
// operations accepted are only those of the catalogue. The same bytes read as
// an answer's error must, when accepted, write and read back to the same error.
#include <tuple>

#include "check.hpp"
#include "common/wire.hpp"
#include "helper/exec_catalogue.hpp"
#include "helper/exec_server.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvo;
  const std::string_view input = fuzz::text(data, size);

  auto checked = helper::exec::checkRequest(input);
  if (checked) {
    const bool known =
        std::apply([&](auto... ops) { return ((decltype(ops)::kName == *checked) || ...); },
                   helper::exec::Operations{});
    FUZZ_CHECK(known, "a request accepted for no operation of the catalogue");
    FUZZ_CHECK(size >= wire::kHeaderSize, "a request accepted without its header");
  } else {
    FUZZ_CHECK(checked.error().kind() == ErrorKind::kInvalidInput, "a refusal of another kind");
  }

  wire::Reader r(input);
  auto error = wire::readError(r);
  if (error) {
    wire::Writer w;
    wire::writeError(w, *error);
    wire::Reader again(w.bytes());
    auto back = wire::readError(again);
    FUZZ_CHECK(back.has_value(), "an error written could not be read back");
    FUZZ_CHECK(back->message() == error->message() && back->kind() == error->kind() &&
                   back->output() == error->output(),
               "an error changed on its way back");
    FUZZ_CHECK(again.end().has_value(), "bytes left after an error written");
  }
  return 0;
}
