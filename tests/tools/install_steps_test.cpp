/*
 * Exercises each install step on its own inside a fresh temporary directory: extracting one binary
 * from a zip under a size cap, the trial run that proves a binary executes here, removal of
 * orphaned downloads, the installed check, and tryCandidate. tryCandidate combines these steps: it
 * downloads one asset, verifies its digest, runs the given placement step and the trial run, and
 * on any failure leaves the directory as it was. Helpers such as WriteFile, MakeZip, FakeTool and
 * ReleaseServer build the files and the HTTP release host these steps consume.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <thread>

#include "support/release_server.h"
#include "tool_fixture.h"
#include "tools/internal/release.h"
#include "tools/tools.h"
#include "util/fd.h"
#include "util/fs.h"

namespace framestash::tools {
namespace {

using framestash::testing::ReleaseServer;
using framestash::testing::Response;
using namespace tools::testing;
using Clock = std::chrono::steady_clock;

class InstallStepsTest : public ::testing::Test {
 protected:
  // A new temporary directory per test keeps the file listings that the tests compare free of
  // other tests' leftovers.
  void SetUp() override {
    auto dir = util::TempDir::Create(::testing::TempDir(), "steps-");
    ASSERT_TRUE(dir.ok()) << dir.error();
    dir_ = std::make_unique<util::TempDir>(std::move(*dir));
  }
  std::string path(const std::string& name) const { return dir_->path() + "/" + name; }

  std::unique_ptr<util::TempDir> dir_;
};

TEST_F(InstallStepsTest, ExtractBinaryTakesTheFirstEntryWithTheBaseName) {
  const std::string zip = path("deno.zip");
  // Both "bin/deno" and "deno" have the base name deno; "bin/deno" comes first in the archive, so
  // its contents ("first") must be the ones extracted.
  WriteFile(zip, MakeZip({{"README", "readme"}, {"bin/deno", "first"}, {"deno", "second"}}));
  const std::string target = path("deno.tmp");
  ASSERT_TRUE(internal::extractBinary(zip, "deno", target, 1000).ok());
  EXPECT_EQ(ReadFile(target), "first");
  // The extracted file is made executable at 0755 whatever mode the archive stored.
  EXPECT_EQ(ModeOf(target), 0755u);
}

TEST_F(InstallStepsTest, ExtractBinaryFailures) {
  // "denoX" shows the base name must match whole, not as a prefix.
  WriteFile(path("no-deno.zip"), MakeZip({{"README", "readme"}, {"denoX", "x"}}));
  // With a cap of 1000, 1001 bytes fails and exactly 1000 succeeds, so the cap is inclusive.
  WriteFile(path("big.zip"), MakeZip({{"deno", std::string(1001, 'x')}}));
  WriteFile(path("exact.zip"), MakeZip({{"deno", std::string(1000, 'x')}}));
  WriteFile(path("garbage.zip"), "this is not an archive");
  struct Case {
    std::string zip;
    std::string want;  // empty: success
  };
  const Case cases[] = {
      {"no-deno.zip", "deno not found in no-deno.zip"},
      {"big.zip", "deno in archive is larger than 1000 bytes"},
      {"exact.zip", ""},
      {"garbage.zip", "open garbage.zip: Not a zip archive"},
      {"missing.zip", "open missing.zip: open " + path("missing.zip") + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    const std::string target = path("deno.tmp");
    util::Status s = internal::extractBinary(path(c.zip), "deno", target, 1000);
    if (c.want.empty()) {
      EXPECT_TRUE(s.ok()) << c.zip << ": " << s.error();
      EXPECT_EQ(ReadFile(target).size(), 1000u);
      // The target is removed after a success so later failing rows can check that nothing was
      // left at that path.
      std::filesystem::remove(target);
    } else {
      ASSERT_FALSE(s.ok()) << c.zip;
      EXPECT_EQ(s.error().Text(), c.want);
      // Every failure, including a too-large entry, must leave no partial target behind.
      EXPECT_FALSE(Exists(target)) << c.zip;
    }
  }
}

TEST_F(InstallStepsTest, TrialRun) {
  WriteFile(path("good"), FakeTool("2025.01.01"), 0755);
  // Prints a plausible version but exits 1; the error quotes the last stderr line.
  WriteFile(path("exit1"), Script("echo 'yt-dlp 2025.01.01'\necho 'but something is off' >&2\nexit 1\n"), 0755);
  WriteFile(path("broken"), BrokenTool(), 0755);
  WriteFile(path("slow"), Script("sleep 300\n"), 0755);
  WriteFile(path("noexec"), FakeTool("1"), 0644);
  // When a failed run printed nothing, the message ends in "done", because that is what the
  // last-line helper returns for empty output (see LastLineTest).
  const std::pair<std::string, std::string> cases[] = {
      {"good", ""},
      {"exit1", "does not run on this system: exit status 1: but something is off"},
      {"broken",
       "does not run on this system: exit status 127: "
       "Error loading shared library libc.so.6: No such file or directory"},
      {"slow", "does not run on this system: signal: killed: done"},
      {"noexec", "does not run on this system: exec: \"" + path("noexec") + "\": Permission denied: done"},
  };
  for (const auto& [name, want] : cases) {
    // Only the slow tool is meant to run out of time; the others get room
    // for a busy machine.
    const auto limit = name == "slow" ? std::chrono::milliseconds(300) : std::chrono::milliseconds(60'000);
    const auto start = Clock::now();
    // Each tool gets a fresh background context, so only the limit can stop it.
    util::Status s = internal::trialRun(util::Context::Background(), path(name), limit);
    // Proves the 300 ms limit killed the slow script instead of waiting out its 300 s sleep.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(60)) << name;  // not the slow tool's 300 s
    if (want.empty()) {
      EXPECT_TRUE(s.ok()) << name << ": " << s.error();
    } else {
      ASSERT_FALSE(s.ok()) << name;
      EXPECT_EQ(s.error().Text(), want) << name;
    }
  }
}

// A binary that another process still holds open for writing cannot be
// executed (ETXTBSY); that passes within moments, so the trial run retries.
TEST_F(InstallStepsTest, TrialRunWaitsOutABusyBinary) {
  // The writer descriptor is opened before the trial run starts, so the first exec attempt meets a
  // busy binary.
  WriteFile(path("fresh"), FakeTool("1"), 0755);
  util::UniqueFd writer(::open(path("fresh").c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(writer.valid());
  // Closes the writer after 150 ms; trialRun succeeds only if it keeps retrying past that point.
  // The jthread joins when the test ends.
  std::jthread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    writer.Reset();
  });
  util::Status s = internal::trialRun(util::Context::Background(), path("fresh"), std::chrono::seconds(60));
  EXPECT_TRUE(s.ok()) << s.error();
}

TEST_F(InstallStepsTest, CleanTempsRemovesOnlyOldDownloads) {
  // Writes a file and back-dates both access and modification times by the given age.
  const auto age = [&](const std::string& name, std::chrono::minutes minutes) {
    WriteFile(path(name), "x");
    const std::time_t t = std::time(nullptr) - std::chrono::duration_cast<std::chrono::seconds>(minutes).count();
    utimbuf times{t, t};
    ASSERT_EQ(::utime(path(name).c_str(), &times), 0);
  };
  // With a one-hour cutoff, 59 minutes is kept and 61 removed. "yt-dlp" and "old-download-x" are
  // old but do not start with "download-", so they stay.
  age("download-young", std::chrono::minutes(59));
  age("download-old", std::chrono::minutes(61));
  age("yt-dlp", std::chrono::minutes(600));
  age("old-download-x", std::chrono::minutes(600));
  // A name that cannot be removed is logged and the others still go.
  std::filesystem::create_directory(path("download-dir"));
  // Creating the inner file changes the directory's own modification time, so the directory is
  // back-dated only after this step.
  age("download-dir/inside", std::chrono::minutes(600));
  const std::time_t old = std::time(nullptr) - 7200;
  utimbuf times{old, old};
  ASSERT_EQ(::utime(path("download-dir").c_str(), &times), 0);
  LogCapture logs;
  // The directory's removal fails because it is not empty; the expected listing shows the old file
  // was still removed and only the warning records the directory.
  internal::cleanTemps(dir_->path(), std::chrono::hours(1));
  EXPECT_EQ(ListDir(dir_->path()),
            (std::vector<std::string>{"download-dir", "download-young", "old-download-x", "yt-dlp"}));
  EXPECT_NE(logs.Text().find("level=WARN msg=\"failed to remove an orphaned download\" path=" + path("download-dir") +
                             " err=\"remove " + path("download-dir") + ": Directory not empty\"\n"),
            std::string::npos)
      << logs.Text();
}

TEST_F(InstallStepsTest, Installed) {
  // Mode 0610 counts as installed: any execute bit is enough.
  WriteFile(path("exec"), "x", 0755);
  WriteFile(path("group-exec"), "x", 0610);
  WriteFile(path("plain"), "x", 0644);
  std::filesystem::create_directory(path("dir"));
  // A symlink counts through its target, so the dangling link is not installed, and neither is a
  // directory.
  std::filesystem::create_symlink(path("exec"), path("link"));
  std::filesystem::create_symlink(path("gone"), path("dangling"));
  const std::pair<std::string, bool> cases[] = {
      {"exec", true}, {"group-exec", true}, {"plain", false},   {"dir", false},
      {"link", true}, {"dangling", false},  {"missing", false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(Installed(path(name)), want) << name;
}

// Adds a local release host to the temp directory, so tryCandidate can download from it and place
// files next to the test's own.
class TryCandidateTest : public InstallStepsTest {
 protected:
  internal::ReleaseClient client() const {
    Limits limits;
    // A short trial-run limit, since the binaries here are fake tools that finish at once.
    limits.trial_run_timeout = std::chrono::seconds(5);
    return internal::ReleaseClient(server_.BaseURL(), dir_->path(), limits);
  }
  ReleaseServer server_;
};

TEST_F(TryCandidateTest, PlacesAVerifiedWorkingBinary) {
  const std::string body = FakeTool("2025.02.02");
  server_.ServeAsset("yt-dlp/yt-dlp", "yt-dlp_linux", Body(body));
  // An older binary already sits at the target; success must replace it whole.
  WriteFile(path("yt-dlp"), FakeTool("old"), 0755);
  util::Status s = client().tryCandidate(util::Context::Background(), "yt-dlp/yt-dlp", "yt-dlp_linux", Sha256Hex(body),
                                         path("yt-dlp"), internal::placeBinary);
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(ReadFile(path("yt-dlp")), body);
  EXPECT_EQ(ModeOf(path("yt-dlp")), 0755u);
  // The temporary download must be gone after placement, leaving only the installed file.
  EXPECT_EQ(ListDir(dir_->path()), std::vector<std::string>{"yt-dlp"});
}

TEST_F(TryCandidateTest, FailedTrialRunLeavesThePreviousBinary) {
  // The download matches its digest but exits 1, so it fails only at the trial run.
  const std::string body = Script("echo 'yt-dlp 2025.02.02'\nexit 1\n");
  server_.ServeAsset("yt-dlp/yt-dlp", "yt-dlp_linux", Body(body));
  const std::string previous = FakeTool("old");
  WriteFile(path("yt-dlp"), previous, 0755);
  util::Status s = client().tryCandidate(util::Context::Background(), "yt-dlp/yt-dlp", "yt-dlp_linux", Sha256Hex(body),
                                         path("yt-dlp"), internal::placeBinary);
  ASSERT_FALSE(s.ok());
  // The asset name is prefixed to the step's error, and the quoted line is the script's last
  // output.
  EXPECT_EQ(s.error().Text(), "yt-dlp_linux: does not run on this system: exit status 1: yt-dlp 2025.02.02");
  EXPECT_EQ(ReadFile(path("yt-dlp")), previous);
  EXPECT_EQ(ListDir(dir_->path()), std::vector<std::string>{"yt-dlp"});
}

TEST_F(TryCandidateTest, FailedPlacementRemovesTheDownload) {
  const std::string zip = MakeZip({{"README", "no binary here"}});
  const std::string asset = "deno-x86_64-unknown-linux-gnu.zip";
  server_.ServeAsset("denoland/deno", asset, Body(zip));
  // The placement step here extracts from the zip; it fails because the archive has no deno entry.
  const auto extract = [](const std::string& source, const std::string& target) {
    return internal::extractBinary(source, "deno", target, 1000);
  };
  util::Status s =
      client().tryCandidate(util::Context::Background(), "denoland/deno", asset, Sha256Hex(zip), path("deno"), extract);
  ASSERT_FALSE(s.ok());
  // The error names the temporary file, whose random suffix follows "download-", so only the
  // prefix is compared.
  EXPECT_TRUE(s.error().Text().starts_with(asset + ": deno not found in download-")) << s.error();
  // The failed download is removed and, as there was no previous binary, the directory ends empty.
  EXPECT_TRUE(ListDir(dir_->path()).empty());
}

}  // namespace
}  // namespace framestash::tools
