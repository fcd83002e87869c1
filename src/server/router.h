// Router: maps a method and a raw request path to one handler.
//
// Patterns are made of "/"-separated segments: a fixed text, "{name}" for
// exactly one segment, or a final "*" for the rest of the path (slashes
// included, possibly empty). A fixed segment is tried before a parameter; if
// the fixed route lacks the request's method, matching falls back to the
// parameter route of the same shape. A path that nothing matches answers 404
// "404 page not found"; a path that matches without the method answers 405
// with one Allow line per method registered there.
//
// Paths are matched exactly as sent, percent-escapes included: nothing here
// decodes or resolves "." and ".." segments.
//
// Thread safety: Handle only before the first Serve; Serve from any number of
// threads at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "handler/http.h"

namespace framestash::server {

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // `method` is an HTTP method or "*" for any. Precondition: the pattern
  // begins with "/" and a "*" segment, if any, is the last.
  void Handle(std::string_view method, std::string_view pattern, handler::HandlerFunc fn);

  void Serve(handler::ResponseWriter& w, handler::Request& r) const;

  struct Node;  // internal to router.cpp

 private:
  std::unique_ptr<Node> root_;
};

}  // namespace framestash::server
