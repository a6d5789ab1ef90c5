// JSON request-body binder.
//
// Binding: `bind<T>(body)` reads the first JSON value of a request body into a
// fresh T, where T is a record or any member type above (boost::json::value takes
// any JSON):
//   - what follows a complete first value is not read;
//   - an empty or all-blank body fails with "EOF", a value cut short with
//     "unexpected EOF", bad syntax with "invalid character 'x' <where>";
//   - member names match the JSON names exactly or else without regard to ASCII
//     letter case; when several members match one field the last one wins;
//     unknown members are ignored; missing members and members holding null leave
//     their field as the record's defaults have it (a null body gives the default
//     record);
//   - a member of the wrong kind fails naming the kind found, the field (under
//     the record's type name and the JSON names leading to it) and its type:
//     "cannot unmarshal string into field Credentials.rememberme of type bool";
//     a whole body of the wrong kind: "cannot unmarshal array into value of type
//     Credentials"; an integral field takes only whole numbers in its range;
//   - bytes that are not UTF-8 inside strings become U+FFFD;
//   - nesting is limited to kMaxDepth levels, so hostile input cannot exhaust
//     the stack, and what no field reads is dropped while parsing, so a large
//     body of unknown members costs no memory.
// The record is returned only when the whole body bound.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace tarvo::json {

// Deepest nesting of arrays and objects a request body may have.
inline constexpr std::size_t kMaxDepth = 64;

// See the binding rules above.
template <class T>
Result<T> bind(std::string_view body);

// Like bind, but nothing other than blanks may follow the first value:
// "invalid character 'x' after top-level value". For answers that must be one
// JSON document as a whole.
template <class T>
Result<T> bindWhole(std::string_view body);

// The body is one JSON string (first value only; null reads as the empty
// string). Anything else fails.
Result<std::string> bindString(std::string_view body);

}  // namespace tarvo::json

// The templates behind these, apart so that the rules above read on their own.
#include "common/json_bind_impl.hpp"
