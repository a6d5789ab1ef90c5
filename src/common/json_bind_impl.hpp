// The templates of the JSON request-body binder (json_bind.hpp, whose rules
// they follow): the parsed body, the schema that tells the parser what to keep,
// and the reading of a parsed body into a record. Included by json_bind.hpp at
// its end; include that, never this.
#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "common/error.hpp"
#include "common/json_write.hpp"
#include "common/text.hpp"

namespace tarvo::json {

namespace detail {

// A parsed request body. Unlike boost::json::object, objects keep every member
// in arrival order, duplicates included, so that the last one can win.
struct Node {
  enum class Kind : unsigned char {
    kNull,
    kBoolean,
    kInteger,
    kUinteger,
    kReal,
    kString,
    kArray,
    kObject
  };
  Kind kind = Kind::kNull;
  union {  // the member named after `kind`
    std::int64_t integer = 0;
    std::uint64_t uinteger;
    double real;
    bool boolean;
  };
  std::string text;                // string value; for numbers the literal as written
  std::vector<Node> items;         // array elements, object member values
  std::vector<std::string> names;  // object member names, parallel to items
};

// What of a body the target type reads. The parser keeps only that: members no
// field matches, and the contents of arrays and objects found where the type
// wants something else, are dropped as they are read, so that a large body
// costs memory only for what binds.
struct Schema {
  enum class Shape : unsigned char { kLeaf, kAny, kList, kMap, kRecord };
  Shape shape = Shape::kLeaf;
  const Schema* element = nullptr;                                 // list, map
  std::vector<std::pair<std::string_view, const Schema*>> fields;  // record
};

template <class T>
const Schema* schemaOf();

template <class T>
Schema makeSchema() {
  Schema s;
  if constexpr (std::is_same_v<T, boost::json::value>) {
    s.shape = Schema::Shape::kAny;
  } else if constexpr (IsVector<T>::value) {
    s.shape = Schema::Shape::kList;
    s.element = schemaOf<typename T::value_type>();
  } else if constexpr (IsStringMap<T>::value) {
    s.shape = Schema::Shape::kMap;
    s.element = schemaOf<typename T::mapped_type>();
  } else if constexpr (Record<T>) {
    s.shape = Schema::Shape::kRecord;
    std::apply(
        [&](const auto&... f) {
          (s.fields.emplace_back(f.json,
                                 schemaOf<typename std::remove_cvref_t<decltype(f)>::type>()),
           ...);
        },
        T::fields());
  }
  return s;
}

// One schema per type, built on first use. Records must not contain themselves.
template <class T>
const Schema* schemaOf() {
  if constexpr (IsOptional<T>::value) {
    return schemaOf<typename T::value_type>();
  } else {
    static const Schema s = makeSchema<T>();
    return &s;
  }
}

// Where in the body a value sits, for error texts: the record name, then member
// names. Lives on the stack of the binding calls.
struct Path {
  const Path* parent;
  std::string_view name;
};

// `used`, when given, receives how many bytes the first value took.
Result<Node> parseFirst(std::string_view body, const Schema* schema, std::size_t* used = nullptr);
boost::json::value toBoost(const Node& n);
// Fails unless body holds only blanks from `used` on.
Status checkRest(std::string_view body, std::size_t used);
// "cannot unmarshal <kind>[ <literal>] into field <path>|value of type <type>".
Error typeError(const Node& n, const Path* path, const std::string& type, bool literal = false);

// The unqualified name of a record type, taken from the compiler's signature.
template <class T>
constexpr std::string_view typeName() {
  std::string_view s = __PRETTY_FUNCTION__;
  std::size_t b = s.find("T = ");
  if (b == std::string_view::npos) return "record";
  b += 4;
  std::size_t e = s.find_first_of(";]", b);
  s = s.substr(b, e - b);
  if (std::size_t c = s.rfind("::"); c != std::string_view::npos) s.remove_prefix(c + 2);
  return s;
}

template <class T>
std::string typeLabel() {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<U, std::string>) {
    return "string";
  } else if constexpr (std::is_integral_v<U>) {
    return (std::is_signed_v<U> ? "int" : "uint") + std::to_string(sizeof(U) * 8);
  } else if constexpr (std::is_floating_point_v<U>) {
    return "double";
  } else if constexpr (std::is_same_v<U, boost::json::value>) {
    return "any";
  } else if constexpr (IsOptional<U>::value) {
    return typeLabel<typename U::value_type>();
  } else if constexpr (IsVector<U>::value) {
    return "list of " + typeLabel<typename U::value_type>();
  } else if constexpr (IsStringMap<U>::value) {
    return "map of string to " + typeLabel<typename U::mapped_type>();
  } else {
    return std::string(typeName<U>());
  }
}

template <class T>
Status read(const Node& n, T& out, const Path* path);

template <class T>
Status readRecord(const Node& n, T& out, const Path* path) {
  if (n.kind != Node::Kind::kObject) return fail(typeError(n, path, typeLabel<T>()));
  const Path root{nullptr, typeName<T>()};
  const Path* base = path != nullptr ? path : &root;
  constexpr auto kFields = T::fields();
  for (std::size_t i = 0; i < n.items.size(); ++i) {
    const std::string& name = n.names[i];
    Status st;
    // An exact name first; otherwise the first field equal without regard to case.
    bool matched = false;
    auto tryField = [&](const auto& f, bool exact) {
      if (matched) return;
      if (exact ? f.json == name : ascii::iequals(f.json, name)) {
        matched = true;
        const Path here{base, f.json};
        st = read(n.items[i], out.*(f.member), &here);
      }
    };
    std::apply([&](const auto&... f) { (tryField(f, true), ...); }, kFields);
    std::apply([&](const auto&... f) { (tryField(f, false), ...); }, kFields);
    if (!st) return st;
  }
  return {};
}

template <class T>
Status read(const Node& n, T& out, const Path* path) {
  using K = Node::Kind;
  if (n.kind == K::kNull) return {};
  if constexpr (std::is_same_v<T, boost::json::value>) {
    out = toBoost(n);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (n.kind != K::kBoolean) return fail(typeError(n, path, typeLabel<T>()));
    out = n.boolean;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (n.kind != K::kString) return fail(typeError(n, path, typeLabel<T>()));
    out = n.text;
  } else if constexpr (std::is_integral_v<T>) {
    if (n.kind == K::kInteger && std::in_range<T>(n.integer)) {
      out = static_cast<T>(n.integer);
    } else if (n.kind == K::kUinteger && std::in_range<T>(n.uinteger)) {
      out = static_cast<T>(n.uinteger);
    } else {
      bool number = n.kind == K::kInteger || n.kind == K::kUinteger || n.kind == K::kReal;
      return fail(typeError(n, path, typeLabel<T>(), number));
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    double d;
    if (n.kind == K::kInteger) {
      d = static_cast<double>(n.integer);
    } else if (n.kind == K::kUinteger) {
      d = static_cast<double>(n.uinteger);
    } else if (n.kind == K::kReal && std::isfinite(n.real)) {
      d = n.real;
    } else {
      return fail(typeError(n, path, typeLabel<T>(), n.kind == K::kReal));
    }
    out = static_cast<T>(d);
  } else if constexpr (IsOptional<T>::value) {
    if (!out) out.emplace();
    return read(n, *out, path);
  } else if constexpr (IsVector<T>::value) {
    if (n.kind != K::kArray) return fail(typeError(n, path, typeLabel<T>()));
    out.clear();
    out.reserve(n.items.size());
    for (const Node& item : n.items) {
      typename T::value_type e{};
      if (Status st = read(item, e, path); !st) return st;
      out.push_back(std::move(e));
    }
  } else if constexpr (IsStringMap<T>::value) {
    if (n.kind != K::kObject) return fail(typeError(n, path, typeLabel<T>()));
    for (std::size_t i = 0; i < n.items.size(); ++i) {
      typename T::mapped_type e{};
      if (Status st = read(n.items[i], e, path); !st) return st;
      out.insert_or_assign(n.names[i], std::move(e));
    }
  } else if constexpr (Record<T>) {
    return readRecord(n, out, path);
  } else {
    static_assert(sizeof(T) == 0, "type cannot be bound from JSON");
  }
  return {};
}

}  // namespace detail

template <class T>
Result<T> bind(std::string_view body) {
  Result<detail::Node> doc = detail::parseFirst(body, detail::schemaOf<T>());
  if (!doc) return std::unexpected(std::move(doc.error()));
  T out{};
  if (Status st = detail::read(*doc, out, nullptr); !st)
    return std::unexpected(std::move(st.error()));
  return out;
}

template <class T>
Result<T> bindWhole(std::string_view body) {
  std::size_t used = 0;
  Result<detail::Node> doc = detail::parseFirst(body, detail::schemaOf<T>(), &used);
  if (!doc) return std::unexpected(std::move(doc.error()));
  if (Status st = detail::checkRest(body, used); !st) return std::unexpected(std::move(st.error()));
  T out{};
  if (Status st = detail::read(*doc, out, nullptr); !st)
    return std::unexpected(std::move(st.error()));
  return out;
}

}  // namespace tarvo::json
