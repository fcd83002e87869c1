// The page templates and static files that the executable carries.
//
// The tables are generated at build time from web/templates/*.html and every
// file under web/static, plus Pico CSS (fetched during the build and checked
// against its recorded integrity) as "pico.min.css". They are constant data:
// every function here may be called from any thread, at any time, including
// during static initialisation, and the views they return stay valid for the
// life of the process.
#pragma once

#include <span>
#include <string_view>

namespace framestash::web {

struct Asset {
  // The path relative to its folder, with "/" between folders:
  // "layout.html", "style.css", "icons/logo.svg", "pico.min.css".
  std::string_view name;
  // The file's bytes, exactly as on disk.
  std::string_view data;
  // A strong entity tag derived from the bytes at build time, quoted as HTTP
  // writes it: "\"<hex>\"". Equal bytes give equal tags.
  std::string_view etag;
};

// Every web/templates/*.html, sorted by name.
std::span<const Asset> Templates();

// Every file under web/static plus pico.min.css, sorted by name.
std::span<const Asset> StaticFiles();

// The static file whose name is exactly `name`, or nullptr. No path cleaning
// is done: "icons/../style.css", "./style.css" and "/style.css" find nothing,
// so a caller can pass the rest of a request path as it is.
const Asset* FindStatic(std::string_view name);

}  // namespace framestash::web
