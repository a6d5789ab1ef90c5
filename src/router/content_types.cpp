/*
 * Picks the content type of a front-end file from the extension of its last path component, and
 * offers a check of its first bytes for files whose extension is unknown.
 */
#include "router/content_types.hpp"

#include <string>
#include <utility>

#include "common/text.hpp"

namespace tarvo::router {

std::string_view contentTypeByName(std::string_view name) {
  std::size_t slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  // The extension keeps its dot and is lowercased, so "app.min.JS" matches ".js"; a name with no
  // dot after its last slash gets "".
  const std::string ext = ascii::lower(name.substr(dot));
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
      {".pdf", "application/pdf"},
  };
  for (const auto& [e, type] : kTypes)
    if (e == ext) return type;
  return {};
}

std::string_view sniffContentType(std::string_view head) {
  // Bytes that never occur in text (the control characters other than the
  // usual white space and ESC).
  for (unsigned char c : head)
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F))
      return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

}  // namespace tarvo::router
