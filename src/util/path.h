// Lexical path operations: no file-system access, any thread.
#pragma once

#include <string>

namespace framestash::util {

// Lexically cleaned path: "." segments dropped, "x/.." collapsed, doubled and
// trailing slashes removed, ".." at the root dropped. An empty path cleans to
// "."; a relative path stays relative.
std::string CleanPath(const std::string& path);

// Joins and cleans: JoinPath("./data", "bin") is "data/bin". Empty parts are
// ignored.
std::string JoinPath(const std::string& a, const std::string& b);

}  // namespace framestash::util
