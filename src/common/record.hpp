// Records describe their fields once. Each record lists, in declaration
// order, every field with the key it has in a settings file and the name of
// its member in JSON answers and bodies:
//
//   struct InfluxConfig {
//     std::string INFLUXDB_NAME;
//     bool DebugMode = false;
//     static constexpr auto fields() {
//       return std::tuple{record::field("influxdb_name", &InfluxConfig::INFLUXDB_NAME),
//                         record::field("debugmode", &InfluxConfig::DebugMode)};
//     }
//   };
//
// field(name, member) uses one name for both; field(key, json, member) names
// them apart ("memorybuffer" in the file, "MemoryBuffer" in answers). The one
// list serves every direction a record travels: the JSON writer and binder
// (common/json.hpp) read the JSON names, the settings file reader, writer and
// strict body binder read the file keys.
#pragma once

#include <string_view>
#include <tuple>
#include <type_traits>

namespace tarvo::record {

template <class C, class M>
struct Field {
  using type = M;
  std::string_view key;   // in settings files
  std::string_view json;  // in JSON answers and bodies
  M C::*member;
};

template <class C, class M>
constexpr Field<C, M> field(std::string_view name, M C::*member) {
  return {name, name, member};
}

template <class C, class M>
constexpr Field<C, M> field(std::string_view key, std::string_view json, M C::*member) {
  return {key, json, member};
}

// A record with a field list.
template <class T>
concept Described = requires {
  std::remove_cvref_t<T>::fields();
};

}  // namespace tarvo::record
