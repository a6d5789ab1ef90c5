// JSON writer: the compact text of records and values for answers.
//
// Records opt in by describing their members, in declaration order, with their
// JSON names (common/record.hpp; a record whose members have no names of their
// own lists its field names):
//
//   struct Credentials {
//     std::string Username;
//     std::string Password;
//     bool RememberMe = false;
//     static constexpr auto fields() {
//       return std::tuple{record::field("username", &Credentials::Username),
//                         record::field("password", &Credentials::Password),
//                         record::field("rememberme", &Credentials::RememberMe)};
//     }
//   };
//
// Member types: std::string, bool, integral types, double, std::vector<T>,
// std::optional<T> (nullopt is written as null: lists that are empty because
// nothing was found), std::map<std::string, T> (keys sorted), boost::json::value,
// and records with fields().
//
// Writing: `write(record)` gives the compact text; `toValue(record)` the value,
// for answers that wrap it (the envelope) or that build on it.
#pragma once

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

#include "common/record.hpp"

namespace tarvo::json {

// Compact text: no blanks, no line end; object members in the value's order;
// inside strings "<", ">", "&", U+2028 and U+2029 are escaped as \u003c, \u003e,
// \u0026, \u2028, \u2029, control characters as \n, \r, \t or \u00XX, and every
// byte that is not part of valid UTF-8 is written as U+FFFD.
//
// Numbers: integers as they are; doubles in their shortest form that reads back
// to the same double, in plain notation when 1e-6 <= |x| < 1e21 and with an
// exponent otherwise (0.5, 100, 1e+21, 1e-7, -0), the usual rule of JSON
// writers. NaN and infinities have no JSON form and are written as null.
std::string serialize(const boost::json::value& v);
// The same, appended to `out`.
void serializeTo(std::string& out, const boost::json::value& v);

// The value as a JSON value: records as objects with members in declaration
// order, maps as objects with sorted keys, nullopt as null.
template <class T>
boost::json::value toValue(const T& v);

// Appends the compact text of a value, exactly as serialize(toValue(v)) would
// write it, straight from the C++ value without building a JSON value first
// (large answers are written this way into the answer's body).
template <class T>
void writeTo(std::string& out, const T& v);

template <class T>
std::string write(const T& v) {
  std::string out;
  json::writeTo(out, v);
  return out;
}

// The pieces writeTo is made of, by the rules of serialize above.
void appendString(std::string& out, std::string_view s);
void appendDouble(std::string& out, double d);
void appendInt(std::string& out, std::int64_t i);
void appendUint(std::string& out, std::uint64_t i);

// A string written in pieces, as an answer too large to hold is streamed:
// appendEscaped writes the inside of a string (no quotes) by the rules above,
// and escapeCut gives where a piece of at most `max` bytes (max >= 4) may end
// without cutting a character in two, so that the pieces escaped one by one
// give exactly the bytes appendString gives for the whole.
void appendEscaped(std::string& out, std::string_view s);
std::size_t escapeCut(std::string_view s, std::size_t max);

namespace detail {

template <class T>
concept Record = record::Described<T>;

template <class T>
struct IsVector : std::false_type {};
template <class E, class A>
struct IsVector<std::vector<E, A>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class E>
struct IsOptional<std::optional<E>> : std::true_type {};

template <class T>
struct IsStringMap : std::false_type {};
template <class E, class C, class A>
struct IsStringMap<std::map<std::string, E, C, A>> : std::true_type {};

}  // namespace detail

template <class T>
boost::json::value toValue(const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, boost::json::value>) {
    return v;
  } else if constexpr (std::is_same_v<U, bool>) {
    return boost::json::value(v);
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    return boost::json::value(boost::json::string_view(std::string_view(v)));
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    return boost::json::value(static_cast<std::int64_t>(v));
  } else if constexpr (std::is_integral_v<U>) {
    return boost::json::value(static_cast<std::uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<U>) {
    return boost::json::value(static_cast<double>(v));
  } else if constexpr (detail::IsOptional<U>::value) {
    return v ? toValue(*v) : boost::json::value(nullptr);
  } else if constexpr (detail::IsVector<U>::value) {
    boost::json::array a;
    a.reserve(v.size());
    for (const auto& e : v)
      a.push_back(toValue(e));
    return a;
  } else if constexpr (detail::IsStringMap<U>::value) {
    boost::json::object o;
    o.reserve(v.size());
    for (const auto& [k, e] : v)
      o.emplace(k, toValue(e));
    return o;
  } else if constexpr (detail::Record<U>) {
    boost::json::object o;
    constexpr auto kFields = U::fields();
    o.reserve(std::tuple_size_v<decltype(kFields)>);
    std::apply([&](const auto&... f) { (o.emplace(f.json, toValue(v.*(f.member))), ...); },
               kFields);
    return o;
  } else {
    static_assert(sizeof(U) == 0, "type cannot be written as JSON");
  }
}

template <class T>
void writeTo(std::string& out, const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, boost::json::value>) {
    serializeTo(out, v);
  } else if constexpr (std::is_same_v<U, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    appendString(out, std::string_view(v));
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    appendInt(out, static_cast<std::int64_t>(v));
  } else if constexpr (std::is_integral_v<U>) {
    appendUint(out, static_cast<std::uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<U>) {
    appendDouble(out, static_cast<double>(v));
  } else if constexpr (detail::IsOptional<U>::value) {
    if (v)
      writeTo(out, *v);
    else
      out += "null";
  } else if constexpr (detail::IsVector<U>::value) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out += ',';
      writeTo(out, v[i]);
    }
    out += ']';
  } else if constexpr (detail::IsStringMap<U>::value) {
    out += '{';
    bool first = true;
    for (const auto& [k, e] : v) {
      if (!first) out += ',';
      first = false;
      appendString(out, k);
      out += ':';
      writeTo(out, e);
    }
    out += '}';
  } else if constexpr (detail::Record<U>) {
    out += '{';
    bool first = true;
    std::apply(
        [&](const auto&... f) {
          ((out += first ? "" : ",", first = false, appendString(out, f.json), out += ':',
            writeTo(out, v.*(f.member))),
           ...);
        },
        U::fields());
    out += '}';
  } else {
    static_assert(sizeof(U) == 0, "type cannot be written as JSON");
  }
}

}  // namespace tarvo::json
