#include "service/settings_service.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "support/temp_database.h"

namespace framestash::service {
namespace {

class SettingsServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
  }

  framestash::testing::TempDatabase tdb;
  repository::SettingsRepository repo{tdb.db()};
  SettingsService svc{repo};
};

TEST_F(SettingsServiceTest, SettersWriteTheirKeysInTheirForms) {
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
  for (const auto& s : stored) EXPECT_EQ(*repo.Get(s.key), s.value) << s.key;

  auto all = svc.GetAll();
  ASSERT_TRUE(all.ok());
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

}  // namespace
}  // namespace framestash::service
