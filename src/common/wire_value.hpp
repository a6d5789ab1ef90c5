// Typed values in the messages between the front and the executor, by the same
// kinds that records are made of (common/record.hpp): text, whole numbers,
// reals, flags, lists, maps from names, values that may be absent, and
// records, which travel as their described fields in declaration order. A
// record thus crosses field by field, never as a file body, and the reader
// rebuilds exactly the record the writer had.
//
// Reading checks every count against what is left of the message before it
// allocates (each element takes at least one byte), refuses a name given
// twice in a map, and fails with kind kInvalidInput like every wire read.
#pragma once

#include <bit>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "common/record.hpp"
#include "common/wire.hpp"

namespace tarvo::wire {

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class T>
struct IsMap<std::map<std::string, T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
void writeValue(Writer& w, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    w.text(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.flag(v);
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    w.i64(v);
  } else if constexpr (std::is_same_v<T, double>) {
    w.u64(std::bit_cast<std::uint64_t>(v));
  } else if constexpr (IsVector<T>::value) {
    w.u32(static_cast<std::uint32_t>(v.size()));
    for (const auto& e : v)
      writeValue(w, e);
  } else if constexpr (IsMap<T>::value) {
    w.u32(static_cast<std::uint32_t>(v.size()));
    for (const auto& [name, e] : v) {
      w.text(name);
      writeValue(w, e);
    }
  } else if constexpr (IsOptional<T>::value) {
    w.flag(v.has_value());
    if (v) writeValue(w, *v);
  } else {
    static_assert(record::Described<T>, "not a kind that crosses the boundary");
    std::apply([&](const auto&... f) { (writeValue(w, v.*(f.member)), ...); }, T::fields());
  }
}

namespace detail {
// A count of elements, each of which takes at least one byte of what is left.
inline Result<std::uint32_t> readCount(Reader& r) {
  auto n = r.u32();
  if (!n) return fail(n.error());
  if (*n > r.left())
    return fail(
        "count of " + std::to_string(*n) + " elements, " + std::to_string(r.left()) + " bytes left",
        ErrorKind::kInvalidInput);
  return *n;
}
}  // namespace detail

template <class T>
Status readValue(Reader& r, T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    auto t = r.text(r.left());
    if (!t) return fail(t.error());
    v.assign(*t);
  } else if constexpr (std::is_same_v<T, bool>) {
    auto f = r.flag();
    if (!f) return fail(f.error());
    v = *f;
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    auto n = r.i64();
    if (!n) return fail(n.error());
    v = *n;
  } else if constexpr (std::is_same_v<T, double>) {
    auto n = r.u64();
    if (!n) return fail(n.error());
    v = std::bit_cast<double>(*n);
  } else if constexpr (IsVector<T>::value) {
    auto n = detail::readCount(r);
    if (!n) return fail(n.error());
    v.clear();
    v.reserve(*n);
    for (std::uint32_t i = 0; i < *n; ++i) {
      if (Status st = readValue(r, v.emplace_back()); !st) return st;
    }
  } else if constexpr (IsMap<T>::value) {
    auto n = detail::readCount(r);
    if (!n) return fail(n.error());
    v.clear();
    for (std::uint32_t i = 0; i < *n; ++i) {
      std::string name;
      if (Status st = readValue(r, name); !st) return st;
      typename T::mapped_type e{};
      if (Status st = readValue(r, e); !st) return st;
      if (!v.emplace(std::move(name), std::move(e)).second)
        return fail("a name given twice in a map", ErrorKind::kInvalidInput);
    }
  } else if constexpr (IsOptional<T>::value) {
    auto present = r.flag();
    if (!present) return fail(present.error());
    if (!*present) {
      v.reset();
    } else {
      if (Status st = readValue(r, v.emplace()); !st) return st;
    }
  } else {
    static_assert(record::Described<T>, "not a kind that crosses the boundary");
    Status out;
    std::apply(
        [&](const auto&... f) { (void)((out = readValue(r, v.*(f.member))).has_value() && ...); },
        T::fields());
    return out;
  }
  return {};
}

}  // namespace tarvo::wire
