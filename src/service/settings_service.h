// SettingsService: the typed front of the settings table.
//
// Thread safety: no state of its own; any thread. Concurrent writers of one
// key: the last write wins, except SetCookiesIfUnchanged, which never
// overwrites a value written after the one it expects. Errors: the
// repository's, unchanged.
#pragma once

#include <string>
#include <string_view>

#include "models/settings.h"
#include "repository/settings_repository.h"
#include "util/error.h"
#include "util/time_text.h"

namespace framestash::service {

class SettingsService {
 public:
  explicit SettingsService(repository::SettingsRepository& repo) : repo_(repo) {}

  util::Result<models::Settings> GetAll();
  util::Result<std::string> GetCookies();
  util::Result<std::string> GetSessionSecret();

  // Stores the text as typed; validation is the caller's.
  util::Status SetRefreshInterval(std::string_view text);
  util::Status SetAutoRefreshLibrary(bool on);
  util::Status SetAutoRefreshDownloads(bool on);
  // An empty text clears the cookies.
  util::Status SetCookies(std::string_view text);
  // The write-back of cookies that yt-dlp refreshed during a run: stores
  // `refreshed` only when the saved cookies still equal `previous`, the text
  // the run started with (compared byte for byte in one conditional
  // statement). True when stored; false when the cookies were changed in the
  // meantime (the user saved new ones, or another run's refreshed cookies
  // were written first), in which case those are kept.
  util::Result<bool> SetCookiesIfUnchanged(std::string_view previous, std::string_view refreshed);
  util::Status SetToolAutoUpdate(bool on);
  util::Status SetJSRuntimeEnabled(bool on);
  // Stored as RFC 3339 with the local offset and whole seconds.
  util::Status SetToolsCheckedAt(util::TimePoint t);
  util::Status SetSessionSecret(std::string_view text);

 private:
  repository::SettingsRepository& repo_;
};

}  // namespace framestash::service
