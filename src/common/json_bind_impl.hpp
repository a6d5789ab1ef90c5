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
  enum class Kind : unsigned char { null, boolean, integer, uinteger, real, string, array, object };
  Kind kind = Kind::null;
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
  enum class Shape : unsigned char { leaf, any, list, map, record };
  Shape shape = Shape::leaf;
  const Schema* element = nullptr;                                 // list, map
  std::vector<std::pair<std::string_view, const Schema*>> fields;  // record
};

template <class T>
const Schema* schema_of();

template <class T>
Schema make_schema() {
  Schema s;
  if constexpr (std::is_same_v<T, boost::json::value>) {
    s.shape = Schema::Shape::any;
  } else if constexpr (is_vector<T>::value) {
    s.shape = Schema::Shape::list;
    s.element = schema_of<typename T::value_type>();
  } else if constexpr (is_string_map<T>::value) {
    s.shape = Schema::Shape::map;
    s.element = schema_of<typename T::mapped_type>();
  } else if constexpr (Record<T>) {
    s.shape = Schema::Shape::record;
    std::apply(
        [&](const auto&... f) {
          (s.fields.emplace_back(f.json,
                                 schema_of<typename std::remove_cvref_t<decltype(f)>::type>()),
           ...);
        },
        T::fields());
  }
  return s;
}

// One schema per type, built on first use. Records must not contain themselves.
template <class T>
const Schema* schema_of() {
  if constexpr (is_optional<T>::value) {
    return schema_of<typename T::value_type>();
  } else {
    static const Schema s = make_schema<T>();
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
Result<Node> parse_first(std::string_view body, const Schema* schema, std::size_t* used = nullptr);
boost::json::value to_boost(const Node& n);
// Fails unless body holds only blanks from `used` on.
Status check_rest(std::string_view body, std::size_t used);
// "cannot unmarshal <kind>[ <literal>] into field <path>|value of type <type>".
Error type_error(const Node& n, const Path* path, const std::string& type, bool literal = false);

// The unqualified name of a record type, taken from the compiler's signature.
template <class T>
constexpr std::string_view type_name() {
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
std::string type_label() {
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
  } else if constexpr (is_optional<U>::value) {
    return type_label<typename U::value_type>();
  } else if constexpr (is_vector<U>::value) {
    return "list of " + type_label<typename U::value_type>();
  } else if constexpr (is_string_map<U>::value) {
    return "map of string to " + type_label<typename U::mapped_type>();
  } else {
    return std::string(type_name<U>());
  }
}

template <class T>
Status read(const Node& n, T& out, const Path* path);

template <class T>
Status read_record(const Node& n, T& out, const Path* path) {
  if (n.kind != Node::Kind::object) return fail(type_error(n, path, type_label<T>()));
  const Path root{nullptr, type_name<T>()};
  const Path* base = path != nullptr ? path : &root;
  constexpr auto fields = T::fields();
  for (std::size_t i = 0; i < n.items.size(); ++i) {
    const std::string& name = n.names[i];
    Status st;
    // An exact name first; otherwise the first field equal without regard to case.
    bool matched = false;
    auto try_field = [&](const auto& f, bool exact) {
      if (matched) return;
      if (exact ? f.json == name : ascii::iequals(f.json, name)) {
        matched = true;
        const Path here{base, f.json};
        st = read(n.items[i], out.*(f.member), &here);
      }
    };
    std::apply([&](const auto&... f) { (try_field(f, true), ...); }, fields);
    std::apply([&](const auto&... f) { (try_field(f, false), ...); }, fields);
    if (!st) return st;
  }
  return {};
}

template <class T>
Status read(const Node& n, T& out, const Path* path) {
  using K = Node::Kind;
  if (n.kind == K::null) return {};
  if constexpr (std::is_same_v<T, boost::json::value>) {
    out = to_boost(n);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (n.kind != K::boolean) return fail(type_error(n, path, type_label<T>()));
    out = n.boolean;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (n.kind != K::string) return fail(type_error(n, path, type_label<T>()));
    out = n.text;
  } else if constexpr (std::is_integral_v<T>) {
    if (n.kind == K::integer && std::in_range<T>(n.integer)) {
      out = static_cast<T>(n.integer);
    } else if (n.kind == K::uinteger && std::in_range<T>(n.uinteger)) {
      out = static_cast<T>(n.uinteger);
    } else {
      bool number = n.kind == K::integer || n.kind == K::uinteger || n.kind == K::real;
      return fail(type_error(n, path, type_label<T>(), number));
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    double d;
    if (n.kind == K::integer) {
      d = static_cast<double>(n.integer);
    } else if (n.kind == K::uinteger) {
      d = static_cast<double>(n.uinteger);
    } else if (n.kind == K::real && std::isfinite(n.real)) {
      d = n.real;
    } else {
      return fail(type_error(n, path, type_label<T>(), n.kind == K::real));
    }
    out = static_cast<T>(d);
  } else if constexpr (is_optional<T>::value) {
    if (!out) out.emplace();
    return read(n, *out, path);
  } else if constexpr (is_vector<T>::value) {
    if (n.kind != K::array) return fail(type_error(n, path, type_label<T>()));
    out.clear();
    out.reserve(n.items.size());
    for (const Node& item : n.items) {
      typename T::value_type e{};
      if (Status st = read(item, e, path); !st) return st;
      out.push_back(std::move(e));
    }
  } else if constexpr (is_string_map<T>::value) {
    if (n.kind != K::object) return fail(type_error(n, path, type_label<T>()));
    for (std::size_t i = 0; i < n.items.size(); ++i) {
      typename T::mapped_type e{};
      if (Status st = read(n.items[i], e, path); !st) return st;
      out.insert_or_assign(n.names[i], std::move(e));
    }
  } else if constexpr (Record<T>) {
    return read_record(n, out, path);
  } else {
    static_assert(sizeof(T) == 0, "type cannot be bound from JSON");
  }
  return {};
}

}  // namespace detail

template <class T>
Result<T> bind(std::string_view body) {
  Result<detail::Node> doc = detail::parse_first(body, detail::schema_of<T>());
  if (!doc) return std::unexpected(std::move(doc.error()));
  T out{};
  if (Status st = detail::read(*doc, out, nullptr); !st)
    return std::unexpected(std::move(st.error()));
  return out;
}

template <class T>
Result<T> bind_whole(std::string_view body) {
  std::size_t used = 0;
  Result<detail::Node> doc = detail::parse_first(body, detail::schema_of<T>(), &used);
  if (!doc) return std::unexpected(std::move(doc.error()));
  if (Status st = detail::check_rest(body, used); !st)
    return std::unexpected(std::move(st.error()));
  T out{};
  if (Status st = detail::read(*doc, out, nullptr); !st)
    return std::unexpected(std::move(st.error()));
  return out;
}

}  // namespace tarvo::json
