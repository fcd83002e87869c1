// Custom flags: the shell-word splitter, the white-space fallback and the
// reserved-flag check. Flags the check accepts are the words BuildArgs
// passes on, and none of them may be a reserved flag or hold a control
// character that would cut it short at the program.
#include <array>
#include <string>

#include "fuzz_target.h"
#include "service/ytdlp_flags.h"

namespace {

using framestash::service::JobOrigin;

constexpr std::array<std::string_view, 12> kReserved = {"-o",
                                                        "--output",
                                                        "-P",
                                                        "--paths",
                                                        "--cookies",
                                                        "--exec",
                                                        "--exec-before-download",
                                                        "--newline",
                                                        "--downloader",
                                                        "--external-downloader",
                                                        "--postprocessor-args",
                                                        "--"};

bool holdsControlCharacter(std::string_view word) {
  for (const char c : word) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 && c != '\t' && c != '\n' && c != '\r') return true;
    if (u == 0x7f) return true;
  }
  return false;
}

}  // namespace

FRAMESTASH_FUZZ_TARGET(custom_flags) {
  using namespace framestash;
  const std::string_view text = fuzz::AsText(data, size);
  (void)service::splitShellWords(text);
  const std::vector<std::string> words = service::splitCustomFlags(text);
  FUZZ_CHECK(service::BuildArgs(models::Preset{}, "", text) == words);

  const bool plain = service::checkReservedFlags(text, JobOrigin::kPlain).ok();
  const bool subscription = service::checkReservedFlags(text, JobOrigin::kSubscription).ok();
  FUZZ_CHECK(!subscription || plain);
  if (!plain) return;
  for (const std::string& word : words) {
    FUZZ_CHECK(!holdsControlCharacter(word));
    const std::string_view name = std::string_view(word).substr(0, word.find('='));
    for (std::string_view reserved : kReserved) FUZZ_CHECK(name != reserved);
  }
}
