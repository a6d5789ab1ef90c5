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
  const std::string longText(5000, 'v');
  const std::string longKey(1500, 'k');
  const Node tree = Node::mapping({{longKey, Node::ofText(longText + " x")}});
  const std::string written = emit(tree);
  EXPECT_EQ(written, "? " + longKey + "\n: " + longText + " x\n");
  auto back = parse(written);
  ASSERT_THAT(back, tarvo::test::IsOk());
  EXPECT_EQ(difference(tree, *back, ""), "");

  const Node nested = Node::mapping(
      {{"list", Node::sequence({Node::mapping({{longKey, Node::mapping({{"a", Node::ofInt(1)}})},
                                               {"b", Node::sequence({Node::ofInt(2)})}})})}});
  const std::string nestedWritten = emit(nested);
  auto nestedBack = parse(nestedWritten);
  ASSERT_THAT(nestedBack, tarvo::test::IsOk()) << "\n" << nestedWritten;
  EXPECT_EQ(difference(nested, *nestedBack, ""), "") << nestedWritten;
}

}  // namespace
}  // namespace tarvo::yaml
