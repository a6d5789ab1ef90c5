// The binder's error texts (internal to the binder).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvo::json::detail {

// JSON white space.
inline bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// "invalid character 'x' <where>" for a syntax error at pos. The text before pos
// is valid so far; scanning it again tells where in the grammar pos lies.
std::string syntaxMessage(std::string_view body, std::size_t pos);

}  // namespace tarvo::json::detail
