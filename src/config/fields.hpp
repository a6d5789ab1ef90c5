// File keys of the settings records.
//
// A settings record lists its fields, in declaration order, with the key each
// one has in its settings file:
//
//   struct InfluxConfig {
//     std::string INFLUXDB_NAME;
//     bool DebugMode = false;
//     static constexpr auto file_keys() {
//       return std::tuple{config::key("influxdb_name", &InfluxConfig::INFLUXDB_NAME),
//                         config::key("debugmode", &InfluxConfig::DebugMode)};
//     }
//   };
//
// The one list serves every direction a record travels: the lenient reading of
// a settings file, the tree written back into it and the strict binding of a
// request body. The kind of each field follows from its C++ type:
//   std::string                      text
//   std::int64_t                     whole number
//   double                           real
//   bool                             flag
//   std::vector<std::string>         list of text
//   std::map<std::string, T>         names to records or to lists of text
//   std::optional<T>                 T, absent (JSON null) until the file holds it
//   a record with file_keys()        nested mapping
#pragma once

#include <string_view>
#include <tuple>
#include <type_traits>

namespace tarvo::config {

template <class C, class M>
struct FileKey {
  std::string_view name;
  M C::*member;
};

template <class C, class M>
constexpr FileKey<C, M> key(std::string_view name, M C::*member) {
  return {name, member};
}

template <class T>
concept SettingsRecord = requires {
  std::remove_cvref_t<T>::file_keys();
};

// Calls f(file_key, field) for every field of rec, in declaration order; the
// field is const when rec is.
template <class R, class F>
requires SettingsRecord<R>
void for_each_key(R& rec, F&& f) {
  std::apply([&](const auto&... k) { (f(k.name, rec.*(k.member)), ...); },
             std::remove_cvref_t<R>::file_keys());
}

}  // namespace tarvo::config
