/*
 * Tests how New() builds a Config from FRAMESTASH_* environment variables: the defaults, the
 * standard-error warnings for bad numbers, the accepted boolean words, the paths derived from the
 * data and bin directories, and the managed-tool rule, plus IsHTTPS and SetupLogging. The fixture
 * empties the FRAMESTASH_* part of the environment before each test and restores it afterwards, so
 * results do not depend on the shell that runs the tests. Tests that check warnings go through
 * NewCapturing, which compares the whole of standard error, so an extra or reordered message fails
 * them as well.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

// The fixture walks the process environment through this POSIX variable to find every FRAMESTASH_*
// entry.
extern char** environ;

namespace framestash::config {
namespace {

// Clears every FRAMESTASH_* variable, sets the given ones, and restores the
// environment afterwards.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Entries are only collected here and unset in the next loop, because unsetenv changes the
    // array this loop is walking.
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      // rfind at position 0 is a prefix test; the value is everything after the first '=', so a
      // value that itself holds '=' is kept whole.
      if (entry.rfind("FRAMESTASH_", 0) == 0)
        saved_[entry.substr(0, entry.find('='))] = entry.substr(entry.find('=') + 1);
    }
    for (const auto& [k, v] : saved_) ::unsetenv(k.c_str());
  }
  void TearDown() override {
    // Keys set by the test are removed before the saved ones are written back, so a key that was
    // both saved and overwritten ends with its saved value.
    for (const auto& k : set_) ::unsetenv(k.c_str());
    for (const auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
  }
  void Set(const std::string& k, const std::string& v) {
    ::setenv(k.c_str(), v.c_str(), 1);
    // Recorded so that TearDown removes it; setting the same key twice records it twice, which is
    // harmless.
    set_.push_back(k);
  }
  // Runs New() and returns what it wrote to standard error.
  std::string NewCapturing(Config* out) {
    ::testing::internal::CaptureStderr();
    *out = New();
    return ::testing::internal::GetCapturedStderr();
  }

 private:
  std::map<std::string, std::string> saved_;
  std::vector<std::string> set_;
};

TEST_F(ConfigTest, DefaultsWithNothingSet) {
  Config c;
  // An empty capture means that with nothing set, New prints no warning at all.
  EXPECT_EQ(NewCapturing(&c), "");
  EXPECT_EQ(c.Port, 8080);
  EXPECT_EQ(c.Workers, 2);
  EXPECT_EQ(c.SchedulerInterval, 60);
  // DataDir keeps its leading './', while the paths built from it come out cleaned: './data'
  // joined with 'bin' gives 'data/bin'.
  EXPECT_EQ(c.DataDir, "./data");
  EXPECT_EQ(c.DBPath, "data/framestash.db");
  EXPECT_EQ(c.LibraryDir, "data/library");
  EXPECT_EQ(c.TempDir, "data/temp");
  EXPECT_EQ(c.BinDir, "data/bin");
  EXPECT_EQ(c.YTDLPPath, "data/bin/yt-dlp");
  EXPECT_TRUE(c.YTDLPManaged);
  EXPECT_EQ(c.DenoPath, "data/bin/deno");
  EXPECT_TRUE(c.DenoManaged);
  EXPECT_EQ(c.FFmpegPath, "ffmpeg");
  EXPECT_EQ(c.FFprobePath, "ffprobe");
  EXPECT_EQ(c.LogLevel, "info");
  EXPECT_EQ(c.LogFormat, "text");
  EXPECT_FALSE(c.UpdateExternalTools);
  EXPECT_EQ(c.BaseURL, "");
  EXPECT_EQ(c.Username, "");
  EXPECT_EQ(c.PasswordHash, "");
  EXPECT_EQ(c.ReleaseBaseURL, "https://github.com");
}

TEST_F(ConfigTest, InvalidNumbersFallBackToDefaultsInTableOrder) {
  Set("FRAMESTASH_WORKERS", "0");
  Set("FRAMESTASH_PORT", "abc");
  Set("FRAMESTASH_SCHEDULER_INTERVAL", " 5");
  Config c;
  // The warnings follow a fixed order of variables, PORT then WORKERS then SCHEDULER_INTERVAL, not
  // the order they were set in; a leading space is a syntax error rather than being trimmed.
  EXPECT_EQ(NewCapturing(&c),
            "invalid FRAMESTASH_PORT: parsing \"abc\": invalid syntax, using default 8080\n"
            "invalid FRAMESTASH_WORKERS: 0 is below the minimum 1, using default 2\n"
            "invalid FRAMESTASH_SCHEDULER_INTERVAL: parsing \" 5\": invalid syntax, using default 60\n");
  EXPECT_EQ(c.Port, 8080);
  EXPECT_EQ(c.Workers, 2);
  EXPECT_EQ(c.SchedulerInterval, 60);
}

TEST_F(ConfigTest, NumbersAcceptSignsAndHaveNoMaximum) {
  Set("FRAMESTASH_PORT", "+70000");
  Set("FRAMESTASH_WORKERS", "-3");
  Config c;
  // A leading '+' parses and the port has no upper bound, so 70000 is kept; only the minimum of
  // WORKERS is checked and reported.
  EXPECT_EQ(NewCapturing(&c), "invalid FRAMESTASH_WORKERS: -3 is below the minimum 1, using default 2\n");
  EXPECT_EQ(c.Port, 70000);
}

TEST_F(ConfigTest, ToolPathsAndTheManagedRule) {
  Set("FRAMESTASH_BIN_DIR", "/opt/fs-bin");
  Set("FRAMESTASH_YTDLP_PATH", "/usr/bin/yt-dlp");
  Config c = New();
  EXPECT_EQ(c.YTDLPPath, "/usr/bin/yt-dlp");
  // An explicitly given path marks that tool as unmanaged and so not updatable, while the other
  // tool's path is still derived from BIN_DIR and stays managed.
  EXPECT_FALSE(c.YTDLPManaged);
  EXPECT_FALSE(c.CanUpdateYTDLP());
  EXPECT_EQ(c.DenoPath, "/opt/fs-bin/deno");
  EXPECT_TRUE(c.DenoManaged);
  EXPECT_TRUE(c.CanUpdateDeno());

  Set("FRAMESTASH_UPDATE_EXTERNAL_TOOLS", "true");
  // Setting FRAMESTASH_UPDATE_EXTERNAL_TOOLS makes even the unmanaged tool updatable.
  EXPECT_TRUE(New().CanUpdateYTDLP());
}

TEST_F(ConfigTest, BooleanWords) {
  // Only these spellings count as true; 'yes', 'on' and a mixed case such as 'tRUE' read as false.
  const std::pair<const char*, bool> cases[] = {
      {"1", true},    {"t", true},    {"T", true},   {"TRUE", true},  {"true", true},
      {"True", true}, {"yes", false}, {"on", false}, {"tRUE", false}, {"0", false},
  };
  for (const auto& [word, want] : cases) {
    Set("FRAMESTASH_UPDATE_EXTERNAL_TOOLS", word);
    EXPECT_EQ(New().UpdateExternalTools, want) << word;
  }
}

TEST_F(ConfigTest, DataDirKeptAsGivenButJoinsAreClean) {
  Set("FRAMESTASH_DATA_DIR", "/srv//fs/./data/");
  Config c = New();
  // The given text is stored unchanged, but doubled slashes, './' and the trailing slash vanish
  // from the joined paths.
  EXPECT_EQ(c.DataDir, "/srv//fs/./data/");
  EXPECT_EQ(c.DBPath, "/srv/fs/data/framestash.db");
  EXPECT_EQ(c.BinDir, "/srv/fs/data/bin");
}

TEST_F(ConfigTest, IsHTTPSIsACaseSensitivePrefixTest) {
  Config c;
  for (const auto& [url, want] : std::initializer_list<std::pair<const char*, bool>>{
           {"https://media.example", true}, {"HTTPS://media.example", false}, {"http://x", false}, {"", false}}) {
    c.BaseURL = url;
    // The test is a case-sensitive prefix check: an upper-case scheme, plain http and an empty URL
    // all give false.
    EXPECT_EQ(c.IsHTTPS(), want) << url;
  }
}

TEST_F(ConfigTest, UnknownLogLevelIsReportedAndGivesInfo) {
  Config c;
  c.LogLevel = "verbose";
  c.LogFormat = "JSON";
  ::testing::internal::CaptureStderr();
  // The format 'JSON' in upper case produces no message, since the captured text holds only the
  // level warning.
  c.SetupLogging();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "invalid FRAMESTASH_LOG_LEVEL \"verbose\": unknown level name \"verbose\", using info\n");
}

}  // namespace
}  // namespace framestash::config
