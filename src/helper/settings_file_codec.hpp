// Settings records to and from settings trees.
//
// Reading is lenient, because the files are written by people and by the
// sibling services as well as by us: keys are compared in lower case, a key
// "a.b" stands for "b" inside "a", nulls count as absent, and a value is
// converted to its field's kind where it plainly can be ("5672" for a port kept
// as text, "0x1F" for a whole number, "true" or 1 for a flag, "a*,b*" for a
// list). Every value that cannot be converted is reported, not just the first.
//
// Writing puts every field of the record under its file key, zero values and
// empty lists included, so that the file always holds the whole record.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/error.hpp"
#include "common/yaml_tree.hpp"
#include "config/fields.hpp"

namespace tarvo::helper {

// A record decoded from a settings tree (already read and key-folded). Fields
// the tree does not hold keep their zero value. Unconvertible values fail with
// "decoding failed due to the following error(s):\n\n" and one line per value.
template <config::SettingsRecord R>
Result<R> decodeSettings(const yaml::Node& tree);

// The record as a settings tree: a mapping holding every field, keys and the
// entry names of maps in lower case.
template <config::SettingsRecord R>
yaml::Node encodeSettings(const R& rec);

namespace codec {

// The lenient decoder's position in the tree and what it could not convert.
class Decoder {
 public:
  // Enters a key ("url" then "amqp_host" gives "url.amqp_host") or a list
  // index for the lines of the failure report.
  class Scope {
   public:
    Scope(Decoder& d, std::string_view key);
    Scope(Decoder& d, std::size_t index);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    Decoder& d_;
    std::size_t len_;
  };

  // Records that the value at the current path is not a `want`.
  void fail(const yaml::Node& found, std::string_view want);
  const std::vector<std::string>& failures() const { return failures_; }

 private:
  std::string path_;
  std::vector<std::string> failures_;
};

// Nulls removed and dotted keys rebuilt as nested mappings, at every depth.
yaml::Node normalize(const yaml::Node& tree);

void decode(const yaml::Node& n, std::string& out, Decoder& d);
void decode(const yaml::Node& n, std::int64_t& out, Decoder& d);
void decode(const yaml::Node& n, double& out, Decoder& d);
void decode(const yaml::Node& n, bool& out, Decoder& d);
void decode(const yaml::Node& n, std::vector<std::string>& out, Decoder& d);
template <class T>
void decode(const yaml::Node& n, std::optional<T>& out, Decoder& d);
template <class T>
void decode(const yaml::Node& n, std::map<std::string, T>& out, Decoder& d);
template <config::SettingsRecord R>
void decode(const yaml::Node& n, R& out, Decoder& d);

yaml::Node encode(const std::string& v);
yaml::Node encode(std::int64_t v);
yaml::Node encode(double v);
yaml::Node encode(bool v);
yaml::Node encode(const std::vector<std::string>& v);
template <class T>
yaml::Node encode(const std::optional<T>& v);
template <class T>
yaml::Node encode(const std::map<std::string, T>& v);
template <config::SettingsRecord R>
yaml::Node encode(const R& rec);

template <class T>
void decode(const yaml::Node& n, std::optional<T>& out, Decoder& d) {
  T v{};
  decode(n, v, d);
  // A map is absent unless the file holds at least one entry; a list is
  // present as soon as its key is (an empty sequence reads as an empty list).
  if constexpr (requires { typename T::mapped_type; }) {
    if (v.empty()) return;
  }
  out = std::move(v);
}

template <class T>
void decode(const yaml::Node& n, std::map<std::string, T>& out, Decoder& d) {
  if (n.kind != yaml::Node::Kind::kMapping) return d.fail(n, "a mapping");
  for (const auto& [name, value] : n.entries) {
    Decoder::Scope s(d, name);
    decode(value, out[name], d);
  }
}

template <config::SettingsRecord R>
void decode(const yaml::Node& n, R& out, Decoder& d) {
  if (n.kind != yaml::Node::Kind::kMapping) return d.fail(n, "a mapping");
  config::forEachKey(out, [&](std::string_view key, auto& field) {
    if (const yaml::Node* v = n.find(key)) {
      Decoder::Scope s(d, key);
      decode(*v, field, d);
    }
  });
}

template <class T>
yaml::Node encode(const std::optional<T>& v) {
  return v ? encode(*v) : encode(T{});
}

template <class T>
yaml::Node encode(const std::map<std::string, T>& v) {
  yaml::Node m = yaml::Node::mapping();
  for (const auto& [name, value] : v)
    m.entries.emplace_back(name, encode(value));
  return m;
}

template <config::SettingsRecord R>
yaml::Node encode(const R& rec) {
  yaml::Node m = yaml::Node::mapping();
  config::forEachKey(rec, [&](std::string_view key, const auto& field) {
    m.entries.emplace_back(std::string(key), encode(field));
  });
  return m;
}

// "decoding failed due to the following error(s):\n\n" and the lines.
Error decodeFailure(const std::vector<std::string>& failures);

}  // namespace codec

template <config::SettingsRecord R>
Result<R> decodeSettings(const yaml::Node& tree) {
  R rec{};
  yaml::Node n = codec::normalize(tree);
  if (n.kind == yaml::Node::Kind::kNull) return rec;  // an empty file
  codec::Decoder d;
  codec::decode(n, rec, d);
  if (!d.failures().empty()) return fail(codec::decodeFailure(d.failures()));
  return rec;
}

template <config::SettingsRecord R>
yaml::Node encodeSettings(const R& rec) {
  yaml::Node tree = codec::encode(rec);
  yaml::foldKeys(tree);
  return tree;
}

}  // namespace tarvo::helper
