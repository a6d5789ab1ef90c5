// Strict binding of a YAML document to a settings record: what request bodies
// of the settings endpoints go through (a JSON body is YAML too), and what the
// listing of connector instances reads their files with.
//
// Unlike the lenient reading of the files themselves, keys must equal the file
// keys exactly and values must already be of their field's kind: a text field
// takes any scalar as it is written ("amqp_port: 5671" gives "5671"), a whole
// number an integer (a real is cut toward zero), a real any number, a flag
// true or false or one of y/yes/on and n/no/off in their usual spellings, a
// list a sequence of scalars, a map a mapping. Unknown keys are ignored; absent
// keys and nulls leave the zero value. Every value of the wrong kind is
// reported with its line, in the order of the document:
//   yaml: unmarshal errors:
//     line 1: cannot unmarshal !!str `maybe` into a flag
//
// The record is bound straight from the reader's events, without a tree: the
// listing reads every connector's file on each call.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/yaml_reader.hpp"
#include "common/yaml_tree.hpp"
#include "config/fields.hpp"

namespace tarvo::helper {

// Largest request body the settings endpoints take (a new connector's included):
// the route table gives it to the HTTP front, which refuses a larger body with
// 413 before reading it, and the binder holds to it for any other caller. A
// connector with 1,000 node entries comes to some 150 KB; 8 MiB leaves room
// for far larger node lists, and four such bodies at once fill the budget of
// bodies being received.
inline constexpr std::size_t kMaxSettingsBody = 8 << 20;

// What a parsed request body may hold. A connector's settings with 1,000 node
// entries come to some 8,000 nodes; 50,000 (about 6,000 entries, some 10 MB of
// tree at most) leave room for any real record while a hostile body, aliases
// and all, is refused before it costs more.
inline constexpr yaml::Limits kBodyLimits{.maxNodes = 50'000};

// The record bound from a YAML text, zero-filled first. A document that is
// empty or null gives the zero record when `nullOk`; otherwise the document
// must be a mapping. Failures with the reader's message.
template <config::SettingsRecord R>
Result<R> bindStrict(std::string_view text, const yaml::Limits& limits, bool nullOk = false);

// Binds a request body; every failure reads "invalid YAML: " + the reader's
// message, "invalid YAML: EOF" for an empty body.
template <config::SettingsRecord R>
Result<R> bindSettingsBody(std::string_view body);

namespace strict {

class Binder {
 public:
  // Records that `found` cannot be stored into a field of kind `into`.
  void fail(const yaml::Event& found, std::string_view into);
  const std::vector<std::string>& failures() const { return failures_; }
  bool failed() const { return !failures_.empty(); }

 private:
  std::vector<std::string> failures_;
};

// A body that is too large, or holds no document at all ("EOF").
Status checkBody(std::string_view body);
Error unmarshalFailure(const std::vector<std::string>& failures);

// The next event inside an open collection (a document cannot end there).
Result<const yaml::Event*> inner(yaml::Reader& r);

// Each of these reads the value that `first` (the reader's current event)
// begins, to its end. Their error is the reader's; values of the wrong kind go
// to the binder.
Status skip(yaml::Reader& r, const yaml::Event& first);
Status bind(yaml::Reader& r, const yaml::Event& first, std::string& out, Binder& b);
Status bind(yaml::Reader& r, const yaml::Event& first, std::int64_t& out, Binder& b);
Status bind(yaml::Reader& r, const yaml::Event& first, double& out, Binder& b);
Status bind(yaml::Reader& r, const yaml::Event& first, bool& out, Binder& b);
Status bind(yaml::Reader& r, const yaml::Event& first, std::vector<std::string>& out, Binder& b);
template <class T>
Status bind(yaml::Reader& r, const yaml::Event& first, std::optional<T>& out, Binder& b);
template <class T>
Status bind(yaml::Reader& r, const yaml::Event& first, std::map<std::string, T>& out, Binder& b);
template <config::SettingsRecord R>
Status bind(yaml::Reader& r, const yaml::Event& first, R& out, Binder& b);

inline bool isNull(const yaml::Event& e) {
  return e.type == yaml::Event::Type::kScalar && e.kind == yaml::Node::Kind::kNull;
}

template <class T>
Status bind(yaml::Reader& r, const yaml::Event& first, std::optional<T>& out, Binder& b) {
  if (isNull(first)) return {};
  return bind(r, first, out.emplace(), b);
}

// Reads the mapping that `first` begins (a null leaves nothing to read). For
// each entry `take` gets the key's text, valid during the call only, and gives
// back what binds the entry's value: a callable taking the value's first event.
template <class Take>
Status bindMapping(yaml::Reader& r, const yaml::Event& first, Binder& b, Take&& take) {
  if (isNull(first)) return {};
  if (first.type != yaml::Event::Type::kMappingStart) {
    b.fail(first, "a mapping");
    return skip(r, first);
  }
  for (;;) {
    auto key = inner(r);
    if (!key) return fail(std::move(key.error()));
    if ((*key)->type == yaml::Event::Type::kMappingEnd) return {};
    auto bindValue = take((*key)->text);
    auto value = inner(r);
    if (!value) return fail(std::move(value.error()));
    if (auto st = bindValue(**value); !st) return st;
  }
}

template <class T>
Status bind(yaml::Reader& r, const yaml::Event& first, std::map<std::string, T>& out, Binder& b) {
  return bindMapping(r, first, b, [&](std::string_view key) {
    return [&, name = std::string(key)](const yaml::Event& value) mutable {
      return bind(r, value, out[std::move(name)], b);
    };
  });
}

// The field of R whose file key is `key`: its position, or -1.
template <config::SettingsRecord R>
int fieldIndex(std::string_view key) {
  int at = 0, found = -1;
  std::apply(
      [&](const auto&... f) { ((found = found < 0 && f.key == key ? at : found, ++at), ...); },
      R::fields());
  return found;
}

template <config::SettingsRecord R>
Status bindField(yaml::Reader& r, const yaml::Event& value, R& out, int index, Binder& b) {
  Status st;
  int at = 0;
  std::apply(
      [&](const auto&... f) {
        ((at++ == index ? static_cast<void>(st = bind(r, value, out.*(f.member), b))
                        : static_cast<void>(0)),
         ...);
      },
      R::fields());
  return st;
}

template <config::SettingsRecord R>
Status bind(yaml::Reader& r, const yaml::Event& first, R& out, Binder& b) {
  return bindMapping(r, first, b, [&](std::string_view key) {
    return [&, index = fieldIndex<R>(key)](const yaml::Event& value) {
      return index < 0 ? skip(r, value) : bindField(r, value, out, index, b);
    };
  });
}

}  // namespace strict

template <config::SettingsRecord R>
Result<R> bindStrict(std::string_view text, const yaml::Limits& limits, bool nullOk) {
  R rec{};
  strict::Binder b;
  yaml::Reader reader(text, limits);
  auto first = reader.next();
  if (!first) return fail(std::move(first.error()));
  if (*first == nullptr || (nullOk && strict::isNull(**first))) {
    if (nullOk) return rec;
    yaml::Event none;
    none.line = 1;
    b.fail(none, "a mapping");
    return fail(strict::unmarshalFailure(b.failures()));
  }
  // The document itself must be a mapping, even an empty one.
  const yaml::Event& doc = **first;
  Status st;
  if (doc.type != yaml::Event::Type::kMappingStart) {
    b.fail(doc, "a mapping");
    st = strict::skip(reader, doc);
  } else {
    st = strict::bind(reader, doc, rec, b);
  }
  if (!st) return fail(std::move(st.error()));
  // Whatever follows the document (a second one, a syntax error) fails it too.
  if (auto end = reader.next(); !end) return fail(std::move(end.error()));
  if (b.failed()) return fail(strict::unmarshalFailure(b.failures()));
  return rec;
}

template <config::SettingsRecord R>
Result<R> bindSettingsBody(std::string_view body) {
  if (auto st = strict::checkBody(body); !st)
    return fail(Error::wrap("invalid YAML: ", std::move(st.error())));
  auto rec = bindStrict<R>(body, kBodyLimits);
  if (!rec) return fail(Error::wrap("invalid YAML: ", std::move(rec.error())));
  return rec;
}

}  // namespace tarvo::helper
