// JSON writer and request-body binder.
//
// Records opt in by describing their members, in declaration order, with their
// JSON names:
//
//   struct Credentials {
//     std::string Username;
//     std::string Password;
//     bool RememberMe = false;
//     static constexpr auto json_fields() {
//       return std::tuple{json::field("username", &Credentials::Username),
//                         json::field("password", &Credentials::Password),
//                         json::field("rememberme", &Credentials::RememberMe)};
//     }
//   };
//
// Member types: std::string, bool, integral types, double, std::vector<T>,
// std::optional<T> (nullopt is written as null: lists that are empty because
// nothing was found), std::map<std::string, T> (keys sorted), boost::json::value,
// and records with json_fields().
#pragma once

#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "common/error.hpp"

namespace tarvo::json {

template <class C, class M>
struct Field {
  std::string_view name;
  M C::*member;
};

template <class C, class M>
constexpr Field<C, M> field(std::string_view name, M C::*member) {
  return {name, member};
}

// Compact text: no blanks, no line end; "<", ">", "&", U+2028 and U+2029 escaped
// as \u003c, \u003e, \u0026, \u2028, \u2029; invalid UTF-8 written as U+FFFD.
std::string serialize(const boost::json::value& v);

// The record as a JSON value, members in declaration order.
template <class T>
boost::json::value to_value(const T& v);

template <class T>
std::string write(const T& v) {
  return serialize(to_value(v));
}

// Binds a request body: only the first JSON value is read; member names match
// without regard to letter case; unknown members are ignored; missing members
// leave their field as it is. An empty body fails with "EOF"; a member of the
// wrong kind fails with a message naming the member and both kinds.
template <class T>
Result<T> bind(std::string_view body);

// The body is one JSON string.
Result<std::string> bind_string(std::string_view body);

}  // namespace tarvo::json
