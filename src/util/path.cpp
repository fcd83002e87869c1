/*
 * Cleans and joins slash-separated paths by their text alone.
 */
#include "util/path.h"

#include <string_view>
#include <vector>

namespace framestash::util {

std::string CleanPath(const std::string& path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::string_view rest(path);
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    // Parts are views into path. A ".." pops a real segment. With nothing to pop, it is kept in a
    // relative path and dropped at the root: "a/../../b" gives "../b", and "/../b" gives "/b".
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(const std::string& a, const std::string& b) {
  // Empty sides are skipped rather than joined, so JoinPath("", "x") stays "x" and does not become
  // "/x".
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  return CleanPath(a + "/" + b);
}

}  // namespace framestash::util
