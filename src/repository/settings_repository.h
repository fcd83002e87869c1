// SettingsRepository: the settings key/value table and its typed reading.
//
// Thread safety: keeps no state of its own; may be called from any thread.
// Errors: the database layer's errors unchanged.
#pragma once

#include <string>
#include <string_view>

#include "database/database.h"
#include "models/settings.h"
#include "util/error.h"

namespace framestash::repository {

// The keys of the settings table.
inline constexpr std::string_view kKeyRefreshInterval = "refresh_interval";
inline constexpr std::string_view kKeyAutoRefreshLibrary = "auto_refresh_library";
inline constexpr std::string_view kKeyAutoRefreshDownloads = "auto_refresh_downloads";
inline constexpr std::string_view kKeyCookies = "cookies";
inline constexpr std::string_view kKeyToolAutoUpdate = "tool_auto_update";
inline constexpr std::string_view kKeyToolsCheckedAt = "tools_checked_at";
inline constexpr std::string_view kKeyJSRuntimeEnabled = "js_runtime_enabled";
inline constexpr std::string_view kKeySessionSecret = "session_secret";

class SettingsRepository {
 public:
  explicit SettingsRepository(database::Database& db) : db_(db) {}

  // Every row read into a Settings record: a missing key keeps its default,
  // an unreadable refresh interval or check time is skipped, unknown keys are
  // ignored. A NULL value fails the whole call.
  util::Result<models::Settings> GetAll();

  // The stored text; a key that was never written gives empty text.
  util::Result<std::string> Get(std::string_view key);

  // Inserts or replaces the value of `key`.
  util::Status Set(std::string_view key, std::string_view value);

  // Stores `value` under `key` only when the stored value is still exactly
  // `expected` (byte for byte; a key that was never written counts as empty
  // text). One conditional statement, so a write by anyone else between the
  // caller's read and this call is never overwritten. True when it stored,
  // false when the stored value had changed (not an error).
  util::Result<bool> CompareAndSet(std::string_view key, std::string_view expected, std::string_view value);

 private:
  database::Database& db_;
};

}  // namespace framestash::repository
