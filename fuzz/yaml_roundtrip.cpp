// The YAML writer's round trip, on trees of two origins: one built from the
// input's bytes (texts made of the pieces that tend to break quoting, numbers of
// every kind), and the one the reader makes of the input itself. What the writer
// writes reads back to the same tree, and writing that again gives the same
// bytes.
#include <fuzzer/FuzzedDataProvider.h>

#include "check.hpp"
#include "common/yaml_tree.hpp"
#include "yaml_trees.hpp"

namespace {

using namespace tarvo::yaml;

struct InputChoices {
  FuzzedDataProvider* in;
  int pick(int n) { return in->ConsumeIntegralInRange<int>(0, n - 1); }
  std::uint64_t bits() { return in->ConsumeIntegral<std::uint64_t>(); }
  double unit() { return in->ConsumeFloatingPointInRange<double>(-1, 1); }
};

void roundTrip(const Node& tree) {
  const std::string written = emit(tree);
  auto back = parse(written);
  if (!back) std::fprintf(stderr, "%s\n---\n%s", back.error().message().c_str(), written.c_str());
  FUZZ_CHECK(back.has_value(), "written YAML does not read back");
  const std::string diff = testing::difference(testing::expected(tree), *back, "");
  if (!diff.empty()) std::fprintf(stderr, "%s\n---\n%s", diff.c_str(), written.c_str());
  FUZZ_CHECK(diff.empty(), "written YAML reads back as another tree");
  FUZZ_CHECK(emit(*back) == written, "written YAML writes differently the second time");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (auto tree = parse(fuzz::text(data, size)); tree && tree->kind == Node::Kind::kMapping)
    roundTrip(*tree);
  FuzzedDataProvider in(data, size);
  roundTrip(testing::Generator<InputChoices>(InputChoices{&in}).tree());
  return 0;
}
