// The API description docs/openapi.yaml against the route table: the same
// methods and paths, and the same routes open without a token.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/file.hpp"
#include "common/yaml_tree.hpp"
#include "handler/auth.hpp"
#include "matchers.hpp"
#include "router/setup.hpp"

namespace tarvo::router {
namespace {

using test::IsOk;
using ::testing::IsEmpty;

using Key = std::pair<std::string, std::string>;  // method, path in the table's form
using Routes = std::map<Key, bool>;               // open: needs no token

// Test builds add routes of their own below this prefix; the description is of the service.
constexpr std::string_view kTestHooks = "/api/v2/test/";

const std::set<std::string, std::less<>> kMethods = {"get",   "put",  "post",    "delete",
                                                     "patch", "head", "options", "trace"};

// True when every segment of `rest` is a parameter: "{dir}/{filepath}".
bool onlyParameters(std::string_view rest) {
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    if (segment.size() < 3 || segment.front() != '{' || segment.back() != '}') return false;
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
  }
  return true;
}

// "{name}" as ":name". The table serves the page's files by one parameter for the rest
// of the path, "/assets/*filepath"; the description spells that rest one segment per
// parameter (/assets/{filepath}, /assets/{dir}/{filepath}), as tools match a path
// parameter to one segment only.
std::string tablePattern(std::string_view path) {
  constexpr std::string_view kAssets = "/assets/";
  if (path.starts_with(kAssets) && onlyParameters(path.substr(kAssets.size()))) {
    const std::size_t last = path.rfind('{');
    return std::string(kAssets) + "*" + std::string(path.substr(last + 1, path.size() - last - 2));
  }
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '{') {
      out += path[i];
      continue;
    }
    const std::size_t end = path.find('}', i);
    out += ':';
    out += path.substr(i + 1, end - i - 1);
    i = end;
  }
  return out;
}

// "get" as the table writes it, "GET".
std::string methodName(std::string_view key) {
  std::string out(key);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// An operation is open when it overrides the document's security with an empty list.
bool isOpen(const yaml::Node& operation) {
  const yaml::Node* security = operation.find("security");
  return security != nullptr && security->kind == yaml::Node::Kind::kSequence &&
         security->items.empty();
}

class OpenApi : public ::testing::Test {
 protected:
  void SetUp() override {
    auto text = readWholeFile(TARVO_SOURCE_DIR "/docs/openapi.yaml");
    ASSERT_THAT(text, IsOk());
    auto parsed = yaml::parse(*text);
    ASSERT_THAT(parsed, IsOk());
    doc_ = std::move(*parsed);
    const yaml::Node* paths = doc_.find("paths");
    ASSERT_NE(paths, nullptr);
    for (const auto& [path, item] : paths->entries) {
      for (const auto& [method, operation] : item.entries) {
        if (!kMethods.contains(method)) continue;
        described_[{methodName(method), tablePattern(path)}] = isOpen(operation);
        operations_.push_back(&operation);
      }
    }
    const Router router = setupRouter();
    for (const Route* route : router.routes()) {
      if (route->pattern.starts_with(kTestHooks)) continue;
      table_[{route->method, route->pattern}] =
          std::ranges::find(route->checks, Check(&handler::requireToken)) == route->checks.end();
    }
  }

  static std::vector<std::string> missingFrom(const Routes& from, const Routes& other) {
    std::vector<std::string> missing;
    for (const auto& [key, open] : from)
      if (!other.contains(key)) missing.push_back(key.first + " " + key.second);
    return missing;
  }

  yaml::Node doc_;
  Routes described_;
  Routes table_;
  std::vector<const yaml::Node*> operations_;
};

TEST_F(OpenApi, DescribesEveryRouteOfTheTableAndNoOther) {
  EXPECT_THAT(missingFrom(table_, described_), IsEmpty()) << "routes not described";
  EXPECT_THAT(missingFrom(described_, table_), IsEmpty()) << "described routes not in the table";
}

TEST_F(OpenApi, OpenRoutesAreExactlyThoseWithoutTokenCheck) {
  std::vector<std::string> wrong;
  for (const auto& [key, open] : table_) {
    auto it = described_.find(key);
    if (it != described_.end() && it->second != open)
      wrong.push_back(key.first + " " + key.second + (open ? " is open" : " needs a token"));
  }
  EXPECT_THAT(wrong, IsEmpty());
}

// Every protected operation documents the token check's answer, and every
// operation has at least one answer and an id of its own.
TEST_F(OpenApi, OperationsDocumentTheirAnswers) {
  std::set<std::string> ids;
  for (const yaml::Node* operation : operations_) {
    const yaml::Node* id = operation->find("operationId");
    ASSERT_NE(id, nullptr);
    EXPECT_TRUE(ids.insert(id->text).second) << "operationId used twice: " << id->text;
    const yaml::Node* responses = operation->find("responses");
    ASSERT_NE(responses, nullptr) << id->text;
    EXPECT_FALSE(responses->entries.empty()) << id->text;
    if (!isOpen(*operation)) {
      EXPECT_NE(responses->find("401"), nullptr) << id->text;
    }
  }
}

}  // namespace
}  // namespace tarvo::router
