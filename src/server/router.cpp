/*
 * Builds a tree of path segments from route patterns and walks it for each request. Handle
 * descends from the root, creating the fixed, parameter or "*" child for each segment, and appends
 * the method and handler at the last node. Serve hands the path to a recursive walk that tries
 * fixed, then parameter, then "*" children, backtracking on failure. On a match it copies the
 * captured values into the request; otherwise it answers 405 or 404 from what the walk gathered.
 */
#include "server/router.h"

#include <algorithm>
#include <cassert>
#include <map>
#include <utility>

namespace framestash::server {

struct Router::Node {
  // std::less<> lets lookups take a string_view segment without building a string.
  std::map<std::string, std::unique_ptr<Node>, std::less<>> fixed;
  std::unique_ptr<Node> param;
  // Name of the parameter child, kept on its parent; every pattern that uses this position must
  // give the same name.
  std::string param_name;
  std::unique_ptr<Node> rest;  // the "*" endpoint below this node
  // Kept in registration order; find returns the first entry whose method equals the request's or
  // is "*", so a later duplicate is never reached.
  std::vector<std::pair<std::string, handler::HandlerFunc>> methods;

  const handler::HandlerFunc* find(std::string_view method) const {
    for (const auto& [m, fn] : methods) {
      if (m == method || m == "*") return &fn;
    }
    // A GET route also answers HEAD; the server sends the headers alone.
    if (method == "HEAD") return find("GET");
    return nullptr;
  }
};

namespace {

using Params = std::vector<std::pair<std::string_view, std::string_view>>;

struct Match {
  const handler::HandlerFunc* fn = nullptr;
  Params params;
};

// Walks the tree for `rest` (the part of the path below `node`, either empty
// or beginning with "/"). Fills `match` with the first route that has the
// method and `allowed` with the methods of every route whose path matched.
bool walk(const Router::Node& node, std::string_view rest, std::string_view method, Params& params, Match& match,
          std::vector<std::string>& allowed) {
  if (rest.empty()) {
    // An intermediate node with no routes neither matches nor adds to the Allow list.
    if (node.methods.empty()) return false;
    if (const auto* fn = node.find(method)) {
      match.fn = fn;
      match.params = params;
      return true;
    }
    // Reached only when no entry matched, so "*" never lands here; each method appears once across
    // all endpoints tried.
    for (const auto& entry : node.methods) {
      if (std::find(allowed.begin(), allowed.end(), entry.first) == allowed.end()) allowed.push_back(entry.first);
    }
    return false;
  }
  if (rest.front() != '/') return false;
  const std::size_t end = rest.find('/', 1);
  // Example: rest "/queue/5/delete" gives segment "queue" and after "/5/delete"; rest "/" gives an
  // empty segment and an empty after.
  const std::string_view segment = rest.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
  const std::string_view after = end == std::string_view::npos ? std::string_view() : rest.substr(end);

  if (auto it = node.fixed.find(segment); it != node.fixed.end()) {
    if (walk(*it->second, after, method, params, match, allowed)) return true;
  }
  // An empty segment never binds a parameter, so "/queue/" does not match "/queue/{id}".
  if (node.param && !segment.empty()) {
    params.emplace_back(node.param_name, segment);
    if (walk(*node.param, after, method, params, match, allowed)) return true;
    // Popped when the branch fails, so a value captured there never leaks into a sibling branch.
    params.pop_back();
  }
  if (node.rest) {
    // The value is everything after the slash, e.g. "css/app.css" for "/static/css/app.css", and
    // empty for "/library/item/".
    params.emplace_back("*", rest.substr(1));
    if (walk(*node.rest, {}, method, params, match, allowed)) return true;
    params.pop_back();
  }
  return false;
}

}  // namespace

Router::Router() : root_(std::make_unique<Node>()) {}
Router::~Router() = default;

void Router::Handle(std::string_view method, std::string_view pattern, handler::HandlerFunc fn) {
  assert(!pattern.empty() && pattern.front() == '/');
  Node* node = root_.get();
  std::string_view rest = pattern.substr(1);
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (segment == "*") {
      assert(rest.empty());
      if (!node->rest) node->rest = std::make_unique<Node>();
      node = node->rest.get();
      break;
    }
    // "{}" is too short to be a parameter and is taken as fixed text.
    if (segment.size() > 2 && segment.front() == '{' && segment.back() == '}') {
      if (!node->param) {
        node->param = std::make_unique<Node>();
        node->param_name = std::string(segment.substr(1, segment.size() - 2));
      }
      assert(node->param_name == segment.substr(1, segment.size() - 2));
      node = node->param.get();
      continue;
    }
    auto& child = node->fixed[std::string(segment)];
    if (!child) child = std::make_unique<Node>();
    node = child.get();
  }
  node->methods.emplace_back(std::string(method), std::move(fn));
}

void Router::Serve(handler::ResponseWriter& w, handler::Request& r) const {
  Params params;
  Match match;
  std::vector<std::string> allowed;
  // "/" becomes empty so the walk ends at the root, where a "/" pattern's methods are stored.
  if (walk(*root_, r.Path() == "/" ? std::string_view() : r.Path(), r.Method(), params, match, allowed)) {
    for (const auto& [name, value] : match.params) r.SetParam(name, value);
    (*match.fn)(w, r);
    return;
  }
  if (!allowed.empty()) {
    // insert rather than set, so each method gets its own Allow line.
    for (const std::string& m : allowed) w.Header().insert(handler::http::field::allow, m);
    w.WriteHeader(405);
    return;
  }
  handler::PlainError(w, "404 page not found", 404);
}

}  // namespace framestash::server
