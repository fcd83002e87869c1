// Checksum files (sha256sum text): the first line of the input names the
// asset, the rest is the file. A digest found is one lower-case field; and
// a line for the asset added at the end is found when none came before.
#include <cctype>
#include <string>

#include "fuzz_target.h"
#include "tools/internal/release.h"

FRAMESTASH_FUZZ_TARGET(checksum) {
  using framestash::tools::internal::parseChecksum;
  const std::string_view text = framestash::fuzz::AsText(data, size);
  const auto nl = text.find('\n');
  const std::string_view asset = text.substr(0, nl);
  const std::string_view file = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);

  const auto digest = parseChecksum(file, asset);
  if (digest) {
    FUZZ_CHECK(!digest->empty());
    for (const char c : *digest) {
      FUZZ_CHECK(!std::isupper(static_cast<unsigned char>(c)));
      FUZZ_CHECK(!std::isspace(static_cast<unsigned char>(c)));
    }
  }

  bool plain_name = !asset.empty() && asset != "." && asset != "..";
  for (const char c : asset) plain_name = plain_name && c != '/' && !std::isspace(static_cast<unsigned char>(c));
  if (digest || !plain_name) return;
  const std::string appended = std::string(file) + "\nABCDEF0123  dir/" + std::string(asset) + "\n";
  const auto found = parseChecksum(appended, asset);
  FUZZ_CHECK(found && *found == "abcdef0123");
}
