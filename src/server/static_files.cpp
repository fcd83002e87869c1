/*
 * Serves the program's built-in assets. The route value is percent-decoded and looked up, and the
 * answer always carries the asset's ETag. It is either a bodiless 304 when If-None-Match names
 * that ETag, or the bytes with a type chosen from the name's suffix.
 */
#include <array>

#include "handler/url.h"
#include "server/server.h"
#include "web/assets.h"

namespace framestash::server {
namespace {

std::string_view contentType(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kTypes{{
      {".css", "text/css; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".json", "application/json"},
  }};
  for (const auto& [ext, type] : kTypes) {
    // Matching is by case-sensitive suffix in table order, so "app.CSS" falls through to
    // application/octet-stream.
    if (name.ends_with(ext)) return type;
  }
  return "application/octet-stream";
}

// True when an If-None-Match list names this ETag (or is "*").
bool etagMatches(std::string_view header, std::string_view etag) {
  while (!header.empty()) {
    const std::size_t comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    // The weak prefix is dropped before comparing, so weak and strong forms of one tag both match.
    if (item.starts_with("W/")) item.remove_prefix(2);
    if (item == "*" || item == etag) return true;
  }
  return false;
}

}  // namespace

void ServeStatic(handler::ResponseWriter& w, handler::Request& r) {
  auto name = handler::PathUnescape(r.Param("*"));
  // A malformed escape counts as not found.
  const web::Asset* asset = name.ok() ? web::FindStatic(*name) : nullptr;
  if (asset == nullptr) {
    handler::PlainError(w, "404 page not found", 404);
    return;
  }
  // Set before the check so a 304 carries the ETag too.
  w.Header().set(handler::http::field::etag, asset->etag);
  if (etagMatches(r.Header("If-None-Match"), asset->etag)) {
    w.WriteHeader(304);
    return;
  }
  w.Header().set(handler::http::field::content_type, contentType(asset->name));
  w.WriteHeader(200);
  (void)w.Write(asset->data);
}

}  // namespace framestash::server
