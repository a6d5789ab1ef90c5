// Strict binding of a YAML document to a settings record: what request bodies
// of the settings endpoints go through (a JSON body is YAML too).
//
// Unlike the lenient reading of the files themselves, keys must equal the file
// keys exactly and values must already be of their field's kind: a text field
// takes any scalar as it is written ("amqp_port: 5671" gives "5671"), a whole
// number an integer (a real is cut toward zero), a real any number, a flag
// true or false or one of y/yes/on and n/no/off in their usual spellings, a
// list a sequence of scalars, a map a mapping. Unknown keys are ignored; absent
// keys and nulls leave the zero value. Every value of the wrong kind is
// reported with its line:
//   yaml: unmarshal errors:
//     line 1: cannot unmarshal !!str `maybe` into a flag
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/yaml_tree.hpp"
#include "config/fields.hpp"

namespace tarvo::helper {

// Largest request body the settings endpoints take.
inline constexpr std::size_t kMaxSettingsBody = 4 << 20;

// What a parsed request body may hold. A connector's settings with 1,000 node
// entries come to some 8,000 nodes; 50,000 (about 6,000 entries, some 10 MB of
// tree at most) leave room for any real record while a hostile body, aliases
// and all, is refused before it costs more.
inline constexpr yaml::Limits kBodyLimits{.max_nodes = 50'000};

// The record bound from an already parsed document (whose top level must be a
// mapping), zero-filled first; failures with the reader's message.
template <config::SettingsRecord R>
Result<R> bindStrict(const yaml::Node& doc);

// Parses a request body and binds it; every failure reads
// "invalid YAML: " + the reader's message, "invalid YAML: EOF" for an empty body.
template <config::SettingsRecord R>
Result<R> bindSettingsBody(std::string_view body);

namespace strict {

class Binder {
 public:
  // Records that `found` cannot be stored into a field of kind `into`.
  void fail(const yaml::Node& found, std::string_view into);
  // In the order of their lines in the document.
  std::vector<std::string> failures() const;
  bool failed() const { return !failures_.empty(); }

 private:
  std::vector<std::pair<int, std::string>> failures_;
};

// Parses a body; a body without any document fails with "EOF".
Result<yaml::Node> parseBody(std::string_view body);
Error unmarshalFailure(const std::vector<std::string>& failures);

void bind(const yaml::Node& n, std::string& out, Binder& b);
void bind(const yaml::Node& n, std::int64_t& out, Binder& b);
void bind(const yaml::Node& n, double& out, Binder& b);
void bind(const yaml::Node& n, bool& out, Binder& b);
void bind(const yaml::Node& n, std::vector<std::string>& out, Binder& b);
template <class T>
void bind(const yaml::Node& n, std::optional<T>& out, Binder& b);
template <class T>
void bind(const yaml::Node& n, std::map<std::string, T>& out, Binder& b);
template <config::SettingsRecord R>
void bind(const yaml::Node& n, R& out, Binder& b);

template <class T>
void bind(const yaml::Node& n, std::optional<T>& out, Binder& b) {
  if (n.kind == yaml::Node::Kind::Null) return;
  bind(n, out.emplace(), b);
}

template <class T>
void bind(const yaml::Node& n, std::map<std::string, T>& out, Binder& b) {
  if (n.kind == yaml::Node::Kind::Null) return;
  if (n.kind != yaml::Node::Kind::Mapping) return b.fail(n, "a mapping");
  for (const auto& [name, value] : n.entries)
    bind(value, out[name], b);
}

template <config::SettingsRecord R>
void bind(const yaml::Node& n, R& out, Binder& b) {
  if (n.kind == yaml::Node::Kind::Null) return;
  if (n.kind != yaml::Node::Kind::Mapping) return b.fail(n, "a mapping");
  config::for_each_key(out, [&](std::string_view key, auto& field) {
    if (const yaml::Node* v = n.find(key)) bind(*v, field, b);
  });
}

}  // namespace strict

template <config::SettingsRecord R>
Result<R> bindStrict(const yaml::Node& doc) {
  R rec{};
  strict::Binder b;
  // The document itself must be a mapping, even an empty one.
  if (doc.kind != yaml::Node::Kind::Mapping)
    b.fail(doc, "a mapping");
  else
    strict::bind(doc, rec, b);
  if (b.failed()) return fail(strict::unmarshalFailure(b.failures()));
  return rec;
}

template <config::SettingsRecord R>
Result<R> bindSettingsBody(std::string_view body) {
  auto doc = strict::parseBody(body);
  if (!doc) return fail(Error::wrap("invalid YAML: ", doc.error()));
  auto rec = bindStrict<R>(*doc);
  if (!rec) return fail(Error::wrap("invalid YAML: ", rec.error()));
  return rec;
}

}  // namespace tarvo::helper
