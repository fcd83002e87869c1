/*
 * Passes each settings read and write straight to the settings repository under its fixed key and
 * returns the repository's result unchanged. Boolean settings are stored as the text "1" or "0",
 * and the tools-checked time as RFC 3339 text. Only the cookie write-back uses the repository's
 * CompareAndSet instead of Set.
 */
#include "service/settings_service.h"

namespace framestash::service {
namespace {

// True is stored as "1" and false as "0"; anything that reads these keys back must use the same
// mapping.
std::string_view flagText(bool on) { return on ? "1" : "0"; }

}  // namespace

using repository::kKeyAutoRefreshDownloads;
using repository::kKeyAutoRefreshLibrary;
using repository::kKeyCookies;
using repository::kKeyJSRuntimeEnabled;
using repository::kKeyRefreshInterval;
using repository::kKeySessionSecret;
using repository::kKeyToolAutoUpdate;
using repository::kKeyToolsCheckedAt;

util::Result<models::Settings> SettingsService::GetAll() { return repo_.GetAll(); }

util::Result<std::string> SettingsService::GetCookies() { return repo_.Get(kKeyCookies); }

util::Result<std::string> SettingsService::GetSessionSecret() { return repo_.Get(kKeySessionSecret); }

util::Status SettingsService::SetRefreshInterval(std::string_view text) { return repo_.Set(kKeyRefreshInterval, text); }

util::Status SettingsService::SetAutoRefreshLibrary(bool on) { return repo_.Set(kKeyAutoRefreshLibrary, flagText(on)); }

util::Status SettingsService::SetAutoRefreshDownloads(bool on) {
  return repo_.Set(kKeyAutoRefreshDownloads, flagText(on));
}

util::Status SettingsService::SetCookies(std::string_view text) { return repo_.Set(kKeyCookies, text); }

// The repository writes `refreshed` only when the saved value equals `previous`; the bool reports
// whether it wrote.
util::Result<bool> SettingsService::SetCookiesIfUnchanged(std::string_view previous, std::string_view refreshed) {
  return repo_.CompareAndSet(kKeyCookies, previous, refreshed);
}

util::Status SettingsService::SetToolAutoUpdate(bool on) { return repo_.Set(kKeyToolAutoUpdate, flagText(on)); }

util::Status SettingsService::SetJSRuntimeEnabled(bool on) { return repo_.Set(kKeyJSRuntimeEnabled, flagText(on)); }

util::Status SettingsService::SetToolsCheckedAt(util::TimePoint t) {
  // The key holds formatted text, not a number, so readers must parse RFC 3339.
  return repo_.Set(kKeyToolsCheckedAt, util::FormatRFC3339(t));
}

util::Status SettingsService::SetSessionSecret(std::string_view text) { return repo_.Set(kKeySessionSecret, text); }

}  // namespace framestash::service
