#include "common/http.hpp"

#include "common/text.hpp"

namespace tarvo::http {
namespace {

std::optional<std::string_view> find(const Fields& fields, std::string_view name) {
  for (const auto& [k, v] : fields)
    if (ascii::iequals(k, name)) return std::string_view(v);
  return std::nullopt;
}

}  // namespace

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
  for (const Piece& p : pieces)
    n += p.text.size() + p.length;
  return n;
}

void Response::set_header(std::string_view name, std::string_view value) {
  for (auto& [k, v] : headers) {
    if (ascii::iequals(k, name)) {
      v = value;
      return;
    }
  }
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
  if (res_->sink) return res_->sink->write(*res_, chunk);
  res_->body.append(chunk);
  return {};
}

Status BodyWriter::finish() {
  if (res_->sink) return res_->sink->finish(*res_);
  return {};
}

}  // namespace tarvo::http
