// Property: whatever tree the writer is given, reading its output gives the
// same tree back (keys folded, nulls and empty mappings dropped, numbers by
// value), and writing that again gives the same bytes.
#include <string>

#include <gtest/gtest.h>

#include "common/yaml_tree.hpp"
#include "matchers.hpp"
#include "yaml_trees.hpp"

namespace tarvo::yaml {
namespace {

using namespace testing;

TEST(YamlRoundTrip, WrittenTreesReadBackAndWriteTheSame) {
  for (unsigned seed = 1; seed <= 3000; ++seed) {
    const Node tree = Generator<>(seed).tree();
    const std::string written = emit(tree);
    auto back = parse(written);
    ASSERT_THAT(back, tarvo::test::IsOk()) << "seed " << seed << "\n" << written;
    const std::string diff = difference(expected(tree), *back, "");
    ASSERT_EQ(diff, "") << "seed " << seed << "\n" << written;
    ASSERT_EQ(emit(*back), written) << "seed " << seed;
  }
}

TEST(YamlRoundTrip, LongKeysAndValuesStayOnOneLine) {
  const std::string long_text(5000, 'v');
  const std::string long_key(1500, 'k');
  const Node tree = Node::mapping({{long_key, Node::of_text(long_text + " x")}});
  const std::string written = emit(tree);
  EXPECT_EQ(written, "? " + long_key + "\n: " + long_text + " x\n");
  auto back = parse(written);
  ASSERT_THAT(back, tarvo::test::IsOk());
  EXPECT_EQ(difference(tree, *back, ""), "");

  const Node nested = Node::mapping(
      {{"list", Node::sequence({Node::mapping({{long_key, Node::mapping({{"a", Node::of_int(1)}})},
                                               {"b", Node::sequence({Node::of_int(2)})}})})}});
  const std::string nested_written = emit(nested);
  auto nested_back = parse(nested_written);
  ASSERT_THAT(nested_back, tarvo::test::IsOk()) << "\n" << nested_written;
  EXPECT_EQ(difference(nested, *nested_back, ""), "") << nested_written;
}

}  // namespace
}  // namespace tarvo::yaml
