/*
 * Finds a static file by a linear scan of StaticFiles, comparing names byte for byte.
 */
#include "web/assets.h"

#include <algorithm>

namespace framestash::web {

const Asset* FindStatic(std::string_view name) {
  const std::span<const Asset> files = StaticFiles();
  const auto it = std::find_if(files.begin(), files.end(), [name](const Asset& asset) { return asset.name == name; });
  return it == files.end() ? nullptr : &*it;
}

}  // namespace framestash::web
