/*
 * Request and answer helpers: case-insensitive header lookup, query decoding and masking, and a
 * body writer that sends chunks to the server's sink when there is one. forEachItem splits a query
 * on "&" and the first "=", and both queryValue and maskQueryValue compare keys only after
 * queryUnescape, so the key "a%62c" matches the name "abc".
 */
#include "common/http.hpp"

#include "common/text.hpp"

namespace tarvo::http {
namespace {

std::optional<std::string_view> find(const Fields& fields, std::string_view name) {
  for (const auto& [k, v] : fields)
    if (ascii::iequals(k, name)) return std::string_view(v);
  return std::nullopt;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Calls f(raw item, raw key, raw value) for each "&"-separated item, empty
// ones included.
template <class F>
void forEachItem(std::string_view query, F f) {
  if (query.empty()) return;
  while (true) {
    const std::size_t amp = query.find('&');
    const std::string_view item = query.substr(0, amp);
    const std::size_t eq = item.find('=');
    f(item, item.substr(0, eq),
      eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1));
    if (amp == std::string_view::npos) return;
    query.remove_prefix(amp + 1);
  }
}

}  // namespace

std::optional<std::string> queryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] != '%') {
      out += s[i];
    } else {
      // A "%" needs two characters after it: in "a%4" the escape sits at i = 1, and i + 2 = 3 is
      // not below the size 3, so the text is refused.
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // Two hex digits make one byte: "%2F" gives 2*16 + 15 = 47, a slash.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    }
  }
  return out;
}

std::string maskQueryValue(std::string_view query, std::string_view name, std::string_view mask) {
  std::string out;
  out.reserve(query.size());
  bool first = true;
  forEachItem(query, [&](std::string_view item, std::string_view key, std::string_view value) {
    if (!first) out += '&';
    first = false;
    // A key that fails to decode compares as nullopt, so its item is copied unmasked.
    if (value.empty() || queryUnescape(key) != name) {
      out += item;
      return;
    }
    // The key keeps its raw encoded form; only the value is replaced.
    out += key;
    out += '=';
    out += mask;
  });
  return out;
}

std::optional<std::string> Request::queryValue(std::string_view name) const {
  std::optional<std::string> found;
  forEachItem(query, [&](std::string_view, std::string_view key, std::string_view value) {
    // A value that fails to decode leaves found empty, so a later item with the same key can still
    // supply it.
    if (found || queryUnescape(key) != name) return;
    if (auto v = queryUnescape(value)) found = std::move(*v);
  });
  return found;
}

std::optional<std::string_view> Request::header(std::string_view name) const {
  return find(headers, name);
}

std::string_view Request::param(std::string_view name) const {
  for (const auto& [k, v] : params)
    if (k == name) return v;
  return {};
}

std::uint64_t FileBody::size() const {
  std::uint64_t n = 0;
  // Each piece counts its text plus its file range: pieces ("", 0, 100) and ("--b\r\n", 100, 50)
  // give 100 + 5 + 50 = 155.
  for (const Piece& p : pieces)
    n += p.text.size() + p.length;
  return n;
}

void Response::setHeader(std::string_view name, std::string_view value) {
  for (auto& [k, v] : headers) {
    if (ascii::iequals(k, name)) {
      v = value;
      return;
    }
  }
  // Only the first header whose name matches is changed; when none matches the header is added at
  // the end.
  headers.emplace_back(std::string(name), std::string(value));
}

std::optional<std::string_view> Response::header(std::string_view name) const {
  return find(headers, name);
}

BodyWriter Response::stream() {
  streaming = true;
  return BodyWriter(*this);
}

Status BodyWriter::write(std::string_view chunk) {
  // Without a sink (no server, as in tests) chunks collect in body and a write always succeeds.
  if (res_->sink) return res_->sink->write(*res_, chunk);
  res_->body.append(chunk);
  return {};
}

Status BodyWriter::finish() {
  if (res_->sink) return res_->sink->finish(*res_);
  return {};
}

void BodyWriter::abort(std::string_view why) {
  if (res_->sink) return res_->sink->abort(*res_, why);
  // Without a sink the reason goes to errors, which the request log line shows.
  res_->errors.emplace_back(why);
}

}  // namespace tarvo::http
