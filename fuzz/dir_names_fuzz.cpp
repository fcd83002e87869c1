// Directory names derived from titles and file names: always a usable
// single path element of at most 240 bytes, without control characters,
// never splitting a UTF-8 character, and stable when cleaned again.
#include "fuzz_target.h"
#include "fuzz_util.h"
#include "service/internal/import_files.h"

namespace {

bool holdsControlCharacter(std::string_view name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // C1 controls, U+0080 to U+009F, in UTF-8.
    if (c == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) <= 0x9F &&
        static_cast<unsigned char>(name[i + 1]) >= 0x80) {
      return true;
    }
  }
  return false;
}

}  // namespace

FRAMESTASH_FUZZ_TARGET(dir_names) {
  using namespace framestash::service::internal;
  const std::string_view text = framestash::fuzz::AsText(data, size);
  const std::string name = sanitizeDirName(text);
  FUZZ_CHECK(!name.empty());
  FUZZ_CHECK(name.size() <= kMaxDirNameBytes);
  FUZZ_CHECK(name != "." && name != "..");
  FUZZ_CHECK(name.find('/') == std::string::npos);
  FUZZ_CHECK(!holdsControlCharacter(name));
  if (framestash::fuzz::IsUTF8(text)) FUZZ_CHECK(framestash::fuzz::IsUTF8(name));
  FUZZ_CHECK(sanitizeDirName(name) == name);

  const std::string cut = truncateDirName(text);
  if (text.size() <= kMaxDirNameBytes) {
    FUZZ_CHECK(cut == text);
  } else {
    FUZZ_CHECK(!cut.empty());
    FUZZ_CHECK(cut.size() <= kMaxDirNameBytes);
    if (framestash::fuzz::IsUTF8(text)) FUZZ_CHECK(framestash::fuzz::IsUTF8(cut));
  }
}
