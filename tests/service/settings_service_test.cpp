/*
 * Tests SettingsService against a SettingsRepository on a temporary database. Each setter writes
 * one key in its stored text form, and GetAll parses the keys back, using defaults for unreadable
 * text. SetCookiesIfUnchanged stores cookies only while the stored value still equals the expected
 * one. The concurrent tests release their threads together on an atomic flag, so a user's save and
 * one or more write-backs race for the same key.
 */
#include "service/settings_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_database.h"

namespace framestash::service {
namespace {

class SettingsServiceTest : public ::testing::Test {
 protected:
  // The time zone is fixed once for the whole suite, so the offset in the stored timestamp is the
  // same on every machine.
  static void SetUpTestSuite() {
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
  }

  framestash::testing::TempDatabase tdb;
  repository::SettingsRepository repo{tdb.db()};
  SettingsService svc{repo};
};

TEST_F(SettingsServiceTest, SettersWriteTheirKeysInTheirForms) {
  // A whole-second point plus 900 ms; the stored text keeps only whole seconds, so it reads back
  // without the fraction.
  const util::TimePoint checked{std::chrono::seconds(1772330400) + std::chrono::milliseconds(900)};
  ASSERT_TRUE(svc.SetRefreshInterval("abc").ok());
  ASSERT_TRUE(svc.SetAutoRefreshLibrary(true).ok());
  ASSERT_TRUE(svc.SetAutoRefreshDownloads(false).ok());
  ASSERT_TRUE(svc.SetCookies("# Netscape HTTP Cookie File\n").ok());
  ASSERT_TRUE(svc.SetToolAutoUpdate(true).ok());
  ASSERT_TRUE(svc.SetJSRuntimeEnabled(true).ok());
  ASSERT_TRUE(svc.SetToolsCheckedAt(checked).ok());
  ASSERT_TRUE(svc.SetSessionSecret(std::string(64, 'a')).ok());

  const struct {
    const char* key;
    std::string value;
  } stored[] = {
      {"refresh_interval", "abc"},
      {"auto_refresh_library", "1"},
      {"auto_refresh_downloads", "0"},
      {"cookies", "# Netscape HTTP Cookie File\n"},
      {"tool_auto_update", "1"},
      {"js_runtime_enabled", "1"},
      {"tools_checked_at", "2026-03-01T03:00:00+01:00"},
      {"session_secret", std::string(64, 'a')},
  };
  // Booleans are stored as 1 and 0, the time as local time with its offset, and every other value
  // verbatim.
  for (const auto& s : stored) EXPECT_EQ(*repo.Get(s.key), s.value) << s.key;

  auto all = svc.GetAll();
  ASSERT_TRUE(all.ok());
  // The stored text abc is not a number, so GetAll falls back to the default interval of 5.
  EXPECT_EQ(all->RefreshInterval, 5) << "unparsable text keeps the default";
  EXPECT_TRUE(all->AutoRefreshLibrary);
  EXPECT_FALSE(all->AutoRefreshDownloads);
  EXPECT_TRUE(all->ToolAutoUpdate);
  EXPECT_TRUE(all->JSRuntimeEnabled);
  EXPECT_EQ(all->ToolsCheckedAt, util::TimePoint(std::chrono::seconds(1772330400))) << "whole seconds";
  EXPECT_EQ(*svc.GetCookies(), "# Netscape HTTP Cookie File\n");
  EXPECT_EQ(*svc.GetSessionSecret(), std::string(64, 'a'));

  ASSERT_TRUE(svc.SetCookies("").ok());
  EXPECT_EQ(*svc.GetCookies(), "");
  ASSERT_TRUE(svc.SetAutoRefreshLibrary(false).ok());
  EXPECT_FALSE(svc.GetAll()->AutoRefreshLibrary);
}

TEST_F(SettingsServiceTest, RefreshedCookiesNeverOverwriteALaterSave) {
  ASSERT_TRUE(svc.SetCookies("run start").ok());
  // The stored cookies still equal the text the run started with, so the write happens; the
  // returned bool reports whether it did.
  auto applied = svc.SetCookiesIfUnchanged("run start", "rotated by yt-dlp");
  ASSERT_TRUE(applied.ok());
  EXPECT_TRUE(*applied);
  EXPECT_EQ(*svc.GetCookies(), "rotated by yt-dlp");

  // The user saves new cookies while a run that started with the old ones is
  // still going: its write-back is refused.
  ASSERT_TRUE(svc.SetCookies("run start").ok());
  ASSERT_TRUE(svc.SetCookies("saved by the user").ok());
  // The stored value is now the user's rather than run start, so the comparison fails and the
  // result is ok holding false.
  applied = svc.SetCookiesIfUnchanged("run start", "rotated by yt-dlp");
  ASSERT_TRUE(applied.ok());
  EXPECT_FALSE(*applied);
  EXPECT_EQ(*svc.GetCookies(), "saved by the user");
}

// The user's save and a run's write-back racing on other threads: whichever
// reaches the database first, the user's cookies are what remains.
TEST_F(SettingsServiceTest, UserSaveWinsARaceWithTheWriteBack) {
  constexpr int kRounds = 50;
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_TRUE(svc.SetCookies("run start").ok());
    const std::string user = "user " + std::to_string(round);
    std::atomic<bool> go{false};
    util::Result<bool> applied = false;
    std::thread run([&] {
      while (!go) std::this_thread::yield();
      applied = svc.SetCookiesIfUnchanged("run start", "rotated " + std::to_string(round));
    });
    std::thread page([&] {
      while (!go) std::this_thread::yield();
      ASSERT_TRUE(svc.SetCookies(user).ok());
    });
    go = true;
    run.join();
    page.join();
    ASSERT_TRUE(applied.ok());
    // Either order leaves the user's cookies. If the write-back runs first, the user's save
    // overwrites it. If the save runs first, the stored cookies no longer match run start.
    EXPECT_EQ(*svc.GetCookies(), user) << "round " << round;
  }
}

// Two runs that started with the same cookies finish together: exactly one
// write-back is stored, the other finds the cookies changed.
TEST_F(SettingsServiceTest, ConcurrentWriteBacksStoreOne) {
  ASSERT_TRUE(svc.SetCookies("run start").ok());
  std::atomic<bool> go{false};
  std::atomic<int> applied{0};
  std::vector<std::thread> runs;
  for (int i = 0; i < 4; ++i) {
    runs.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      auto r = svc.SetCookiesIfUnchanged("run start", "rotated " + std::to_string(i));
      // Only an ok result holding true counts. After the first write the stored value changes, so
      // the other three comparisons fail.
      if (r.ok() && *r) ++applied;
    });
  }
  go = true;
  for (auto& t : runs) t.join();
  EXPECT_EQ(applied, 1);
  EXPECT_EQ(svc.GetCookies()->rfind("rotated ", 0), 0u);
}

}  // namespace
}  // namespace framestash::service
