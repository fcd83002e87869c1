/*
 * Tests SettingsRepository, which keeps text values by key in the settings table. GetAll parses
 * the known keys into typed fields and falls back to defaults for missing or unreadable values,
 * while Get, Set and CompareAndSet work on a single raw key. The tests cover the defaults, the
 * parsing rules for integers, flags and timestamps, NULL values, and the exact-match rule of
 * compare-and-set.
 */
#include "repository/settings_repository.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/temp_database.h"

namespace framestash::repository {
namespace {

class SettingsRepositoryTest : public ::testing::Test {
 protected:
  framestash::testing::TempDatabase tdb;
  SettingsRepository repo{tdb.db()};
};

// With no rows stored, the interval is 5, auto-refresh for downloads is on, the other flags are
// off, and there is no tools check time.
TEST_F(SettingsRepositoryTest, FreshDatabaseReadsTheDefaults) {
  auto s = repo.GetAll();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->RefreshInterval, 5);
  EXPECT_FALSE(s->AutoRefreshLibrary);
  EXPECT_TRUE(s->AutoRefreshDownloads);
  EXPECT_EQ(s->Cookies, "");
  EXPECT_FALSE(s->ToolAutoUpdate);
  EXPECT_FALSE(s->JSRuntimeEnabled);
  EXPECT_FALSE(s->ToolsCheckedAt);
}

// The interval accepts digits with an optional sign, so 0 and negative values are kept. Any other
// text falls back to 5, including empty text, a leading space, a unit suffix, or a value past the
// int64 maximum.
TEST_F(SettingsRepositoryTest, ReadRules) {
  const struct {
    const char* value;
    std::int64_t interval;
  } intervals[] = {{"abc", 5}, {"0", 0},   {"-3", -3},
                   {"+7", 7},  {"12", 12}, {"", 5},
                   {" 4", 5},  {"4s", 5},  {"99999999999999999999", 5}};
  for (const auto& c : intervals) {
    ASSERT_TRUE(repo.Set(kKeyRefreshInterval, c.value).ok());
    EXPECT_EQ(repo.GetAll()->RefreshInterval, c.interval) << '"' << c.value << '"';
  }

  const struct {
    const char* value;
    bool on;
  } flags[] = {{"1", true}, {"true", true}, {"TRUE", false}, {"yes", false}, {"0", false}, {"", false}};
  for (const auto& c : flags) {
    SCOPED_TRACE(c.value);
    ASSERT_TRUE(repo.Set(kKeyAutoRefreshDownloads, c.value).ok());
    ASSERT_TRUE(repo.Set(kKeyAutoRefreshLibrary, c.value).ok());
    ASSERT_TRUE(repo.Set(kKeyToolAutoUpdate, c.value).ok());
    ASSERT_TRUE(repo.Set(kKeyJSRuntimeEnabled, c.value).ok());
    auto s = repo.GetAll();
    EXPECT_EQ(s->AutoRefreshDownloads, c.on);
    EXPECT_EQ(s->AutoRefreshLibrary, c.on);
    EXPECT_EQ(s->ToolAutoUpdate, c.on);
    EXPECT_EQ(s->JSRuntimeEnabled, c.on);
  }

  // The stored timestamp carries its offset, which is applied before comparing as Unix seconds.
  // Text that cannot be parsed reads as absent rather than failing GetAll.
  ASSERT_TRUE(repo.Set(kKeyToolsCheckedAt, "2026-03-01T03:00:00+01:00").ok());
  auto s = repo.GetAll();
  ASSERT_TRUE(s->ToolsCheckedAt);
  EXPECT_EQ(std::chrono::system_clock::to_time_t(*s->ToolsCheckedAt), 1772330400);
  ASSERT_TRUE(repo.Set(kKeyToolsCheckedAt, "last tuesday").ok());
  EXPECT_FALSE(repo.GetAll()->ToolsCheckedAt);

  // Cookie text is kept byte for byte, including tabs and line feeds.
  ASSERT_TRUE(repo.Set(kKeyCookies, "# Netscape HTTP Cookie File\n.x.com\tTRUE\t/\tFALSE\t0\ta\tb\n").ok());
  EXPECT_EQ(repo.GetAll()->Cookies, "# Netscape HTTP Cookie File\n.x.com\tTRUE\t/\tFALSE\t0\ta\tb\n");

  // Unknown keys are stored, and GetAll ignores them.
  ASSERT_TRUE(repo.Set("unknown_key", "1").ok());
  EXPECT_TRUE(repo.GetAll().ok());
}

TEST_F(SettingsRepositoryTest, GetSetAndNullValues) {
  // Reading a key that was never written gives an empty string, not an error.
  auto missing = repo.Get(kKeySessionSecret);
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(*missing, "");

  ASSERT_TRUE(repo.Set(kKeySessionSecret, "abc").ok());
  // Set overwrites any earlier value for the key.
  ASSERT_TRUE(repo.Set(kKeySessionSecret, "def").ok());
  EXPECT_EQ(*repo.Get(kKeySessionSecret), "def");

  // A NULL value fails both the single-key read and the whole GetAll.
  tdb.Exec("INSERT INTO settings (key, value) VALUES ('cookies', NULL)");
  EXPECT_FALSE(repo.Get(kKeyCookies).ok());
  EXPECT_FALSE(repo.GetAll().ok()) << "a NULL value fails the whole read";
}

// CompareAndSet writes the new value only when the stored text equals the expected text exactly,
// so case and a trailing line feed matter. A key that was never written counts as empty, and a
// mismatch returns false rather than an error.
TEST_F(SettingsRepositoryTest, CompareAndSetWritesOnlyOverTheExpectedValue) {
  const struct {
    const char* name;
    std::optional<std::string> stored;  // absent: the key was never written
    std::string expected;
    bool applied;
  } cases[] = {
      {"unchanged", "old cookies", "old cookies", true},
      {"changed meanwhile", "user cookies", "old cookies", false},
      {"differs only in case", "Old cookies", "old cookies", false},
      {"differs only by a line feed", "old cookies\n", "old cookies", false},
      {"cleared meanwhile", "", "old cookies", false},
      {"stored empty, expected empty", "", "", true},
      {"absent counts as empty", std::nullopt, "", true},
      {"absent is not the old text", std::nullopt, "old cookies", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the key first makes the absent cases truly absent and keeps each case independent.
    tdb.Exec("DELETE FROM settings WHERE key = 'cookies'");
    if (c.stored) {
      ASSERT_TRUE(repo.Set(kKeyCookies, *c.stored).ok());
    }
    auto applied = repo.CompareAndSet(kKeyCookies, c.expected, "refreshed");
    ASSERT_TRUE(applied.ok()) << applied.error().Text();
    EXPECT_EQ(*applied, c.applied);
    // When the write is not applied, the stored value is left unchanged.
    EXPECT_EQ(*repo.Get(kKeyCookies), c.applied ? "refreshed" : c.stored.value_or(""));
  }
  EXPECT_EQ(repo.GetAll()->RefreshInterval, 5) << "other keys are untouched";

  // A NULL stored value makes CompareAndSet report false, whereas Get fails outright on the same
  // value.
  tdb.Exec("UPDATE settings SET value = NULL WHERE key = 'cookies'");
  auto on_null = repo.CompareAndSet(kKeyCookies, "x", "y");
  ASSERT_TRUE(on_null.ok());
  EXPECT_FALSE(*on_null);
}

}  // namespace
}  // namespace framestash::repository
