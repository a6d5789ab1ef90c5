// Settings records: records whose fields (common/record.hpp) carry the keys of
// a settings file.
//
// The kind of each field follows from its C++ type:
//   std::string                      text
//   std::int64_t                     whole number
//   double                           real
//   bool                             flag
//   std::vector<std::string>         list of text
//   std::map<std::string, T>         names to records or to lists of text
//   std::optional<T>                 T, absent (JSON null) until the file holds it
//   a record with fields()           nested mapping
#pragma once

#include <string_view>
#include <tuple>
#include <type_traits>

#include "common/record.hpp"

namespace tarvo::config {

template <class T>
concept SettingsRecord = record::Described<T>;

// Calls f(file_key, field) for every field of rec, in declaration order; the
// field is const when rec is.
template <class R, class F>
requires SettingsRecord<R>
void forEachKey(R& rec, F&& f) {
  std::apply([&](const auto&... k) { (f(k.key, rec.*(k.member)), ...); },
             std::remove_cvref_t<R>::fields());
}

}  // namespace tarvo::config
