// The files the writer produces are read by the sibling services with readers of
// their own, some of them YAML 1.1 readers. Many generated trees are written and
// read back with PyYAML (a YAML 1.1 reader, test only): every text must come
// back as that text, every number, flag, list and mapping as itself.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

#include <boost/json.hpp>

#include "common/command.hpp"
#include "common/yaml_tree.hpp"
#include "temp_dir.hpp"
#include "yaml_trees.hpp"

namespace tarvo::yaml {
namespace {

using namespace testing;

std::string hexReal(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%a", d);
  return buf;
}

// The tree in the checker's tagged form.
boost::json::value tagged(const Node& n) {
  switch (n.kind) {
    case Kind::kText:
      return {{"s", n.text}};
    case Kind::kInt:
      return {{"i", std::to_string(n.integer)}};
    case Kind::kFloat:
      return {{"f", hexReal(n.real)}};
    case Kind::kBool:
      return {{"b", n.boolean}};
    case Kind::kSequence: {
      boost::json::array a;
      for (const Node& item : n.items)
        a.push_back(tagged(item));
      return {{"l", std::move(a)}};
    }
    case Kind::kMapping: {
      boost::json::object o;
      for (const auto& [k, v] : n.entries)
        o[k] = tagged(v);
      return {{"m", std::move(o)}};
    }
    case Kind::kNull:
      break;
  }
  return {{"n", nullptr}};
}

TEST(YamlOtherReader, GeneratedTreesReadTheSameWithPyYaml) {
  test::TempDir dir;
  constexpr unsigned kTrees = 2000;
  for (unsigned seed = 1; seed <= kTrees; ++seed) {
    Node tree = Generator<>(seed).tree();
    if (tree.kind != Kind::kMapping) tree = Node::mapping({{"value", std::move(tree)}});
    const std::string name = (dir.path() / std::to_string(seed)).string();
    test::put(name + ".yaml", emit(tree));
    test::put(name + ".json", boost::json::serialize(tagged(expected(tree))));
  }
  auto out = cmd::run(
      {"python3", TARVO_SOURCE_DIR "/tests/unit/yaml/other_reader_check.py", dir.path().string()},
      {.capture = cmd::Capture::kCombined, .timeout = cmd::kNoLimit});
  ASSERT_TRUE(out.has_value()) << out.error().message() << "\n" << out.error().output();
  EXPECT_NE(out->find("checked " + std::to_string(kTrees) + ", 0 differ"), std::string::npos)
      << *out;
}

}  // namespace
}  // namespace tarvo::yaml
