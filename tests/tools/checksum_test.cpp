/*
 * Pins down the small parsing and helper routines that tool installation relies on: finding an
 * asset's digest in a checksum listing, reducing updater output to one line, streaming SHA-256,
 * per-architecture asset choice and the default size and time limits. Each test drives one routine
 * with a table of inputs, so a new edge case is one more row.
 */
#include <gtest/gtest.h>

#include "tools/internal/release.h"
#include "tools/tools.h"

namespace framestash::tools {
namespace {

using internal::parseChecksum;

// Each is 64 hex characters, the width of a SHA-256 digest in hex, and the two differ so a test
// can tell which line matched.
constexpr char kA[] = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
constexpr char kB[] = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

TEST(ParseChecksumTest, FindsTheLineOfTheAsset) {
  struct Case {
    const char* name;
    std::string data;
    std::string asset;
    std::optional<std::string> want;
  };
  // An all-upper-case digest of valid width; the expected result is the same 64 characters in
  // lower case.
  const std::string upper(64, 'C');
  // Each row traces one rule. In "names compared whole", the kA line names yt-dlp_linux.zip, which
  // is not equal to yt-dlp_linux, so the parser moves on and returns kB from the second line. In
  // "slashes only give a slash", the name reduces to "/" rather than to an empty string, so the
  // asset "/" matches.
  const Case cases[] = {
      {"names compared whole", std::string(kA) + "  yt-dlp_linux.zip\n" + kB + "  yt-dlp_linux\n", "yt-dlp_linux", kB},
      {"upper-case digest is lowered", upper + "  yt-dlp_linux\n", "yt-dlp_linux", std::string(64, 'c')},
      {"leading ./ is dropped", std::string(kA) + "  ./deno-x86_64-unknown-linux-gnu.zip\n",
       "deno-x86_64-unknown-linux-gnu.zip", kA},
      {"folder is dropped", std::string(kA) + "  dist/sub/yt-dlp_linux\n", "yt-dlp_linux", kA},
      {"trailing slash is dropped", std::string(kA) + "  dist/yt-dlp_linux/\n", "yt-dlp_linux", kA},
      {"binary-mode star does not match", std::string(kA) + " *yt-dlp_linux\n", "yt-dlp_linux", std::nullopt},
      {"carriage returns and blanks ignored", std::string("\t ") + kA + " \t yt-dlp_linux \r\n", "yt-dlp_linux", kA},
      {"first match wins", std::string(kA) + "  yt-dlp_linux\n" + kB + "  yt-dlp_linux\n", "yt-dlp_linux", kA},
      {"one-field lines skipped", std::string("yt-dlp_linux\n") + kB + "  yt-dlp_linux", "yt-dlp_linux", kB},
      {"case-sensitive name", std::string(kA) + "  YT-DLP_LINUX\n", "yt-dlp_linux", std::nullopt},
      {"extra fields ignored", std::string(kA) + "  yt-dlp_linux  extra\n", "yt-dlp_linux", kA},
      {"absent", std::string(kA) + "  yt-dlp_musllinux\n", "yt-dlp_linux", std::nullopt},
      {"empty file", "", "yt-dlp_linux", std::nullopt},
      {"slashes only give a slash", std::string(kA) + "  ///\n", "/", kA},
  };
  // The case name is streamed after each expectation so a failure says which row broke.
  for (const auto& c : cases) {
    EXPECT_EQ(parseChecksum(c.data, c.asset), c.want) << c.name;
  }
}

// Output that is empty or only blank yields "done". Only colour codes ending in "m" are stripped;
// the ESC[K case shows that other escape sequences pass through untouched.
TEST(LastLineTest, LastNonBlankLineWithoutColours) {
  const std::pair<std::string, std::string> cases[] = {
      {"first\nsecond\n\n  \n", "second"},
      {"", "done"},
      {" \n\t\n", "done"},
      {"\x1b[0;32mUpdated yt-dlp to 2025.01.15\x1b[0m", "Updated yt-dlp to 2025.01.15"},
      {"a\n\x1b[1m\x1b[0m\n", "a"},
      {"  padded line  \r\n", "padded line"},
      {"keep \x1b[Kother escapes", "keep \x1b[Kother escapes"},
      {"single", "single"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(lastLine(in), want) << in;
}

TEST(Sha256Test, KnownDigests) {
  // A hasher with no Update calls must still give the digest of empty input.
  internal::Sha256 empty;
  EXPECT_EQ(empty.HexDigest(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  internal::Sha256 abc;
  // Feeding "abc" in two pieces checks that Update accumulates across calls rather than
  // restarting.
  abc.Update("a");
  abc.Update("bc");
  EXPECT_EQ(abc.HexDigest(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Order matters: the glibc build comes before the musl build, and the installer tries candidates
// in this order. An unknown architecture gives an empty list, which the installer reports as "no
// release build".
TEST(CandidatesTest, PerArchitectureInTrialOrder) {
  const auto amd64 = internal::CandidatesFor("amd64");
  EXPECT_EQ(amd64.ytdlp, (std::vector<std::string>{"yt-dlp_linux", "yt-dlp_musllinux"}));
  EXPECT_EQ(amd64.deno, (std::vector<std::string>{"deno-x86_64-unknown-linux-gnu.zip"}));
  const auto arm64 = internal::CandidatesFor("arm64");
  EXPECT_EQ(arm64.ytdlp, (std::vector<std::string>{"yt-dlp_linux_aarch64", "yt-dlp_musllinux_aarch64"}));
  EXPECT_EQ(arm64.deno, (std::vector<std::string>{"deno-aarch64-unknown-linux-gnu.zip"}));
  EXPECT_TRUE(internal::CandidatesFor("riscv64").ytdlp.empty());
}

// The byte counts are 1 MiB for a checksum file and 512 MiB for an asset or an extracted binary;
// changing a default breaks this test on purpose.
TEST(LimitsTest, ProgramDefaults) {
  const Limits limits;
  EXPECT_EQ(limits.checksum_bytes, 1048576);
  EXPECT_EQ(limits.asset_bytes, 536870912);
  EXPECT_EQ(limits.binary_bytes, 536870912);
  EXPECT_EQ(limits.low_speed_bytes, 1024);
  EXPECT_EQ(limits.low_speed_time, std::chrono::seconds(60));
  EXPECT_EQ(limits.trial_run_timeout, std::chrono::seconds(60));
  EXPECT_EQ(limits.orphan_age, std::chrono::hours(1));
}

}  // namespace
}  // namespace framestash::tools
